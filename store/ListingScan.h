#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/FileLayer.h"

#include "store/MessageList.h"
#include "store/WfMessage.h"

namespace wf {

// The reading of a listed folder's file on a thread of its own, which hands the rows over in
// batches: the first screen's worth at once, then whatever came in the last few milliseconds, up
// to a bound that keeps the memory of the batches on their way small beside the list's.
// Only the batches cross between the threads; the listing's own list stays on its thread.
class ListingScan {
 public:
  // The first batch: enough rows to fill a screen, shown as soon as they are read.
  static constexpr size_t kFirstRows = 64;
  static constexpr size_t kMostRows = 4096;

  // Reads file (open, at any position) from its start. wake is called on the reading thread
  // after each batch and once at the end. started: the file clock when the listing began.
  ListingScan(File file, long long started, std::function<void()> wake);
  // Stops the reading and waits for its thread.
  ~ListingScan();
  ListingScan(const ListingScan&) = delete;
  ListingScan& operator=(const ListingScan&) = delete;

  // Puts the rows read since the last call at the end of list. False once the reading has ended
  // and every row is in list; then it rethrows what escaped the reading, if anything did.
  bool TakeInto(MessageList& list);
  // Blocks until TakeInto has more to give.
  void WaitForMore();
  // The reading stops at its next record and ends as Stopped. Any thread.
  void Stop() { stop_.store(true, std::memory_order_relaxed); }

  // Once TakeInto returned false: how the reading ended, and, when it read the whole file, the
  // file's stamp and whether nothing can have written it since the listing began.
  ScanEnd end() const { return end_; }
  const FileStamp& stamp() const { return stamp_; }
  bool stampSure() const { return stampSure_; }

 private:
  void Run();
  void Publish(MessageList& batch, bool ended);

  File file_;
  const long long started_;
  const std::function<void()> wake_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable more_;
  // Under mutex_ until ended_, then the listing's alone.
  std::vector<MessageList> ready_;
  bool ended_ = false;
  ScanEnd end_ = ScanEnd::Complete;
  FileStamp stamp_;
  bool stampSure_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: starts once everything above is made
};

}  // namespace wf
