#include "store/ListingScan.h"

#include <chrono>
#include <utility>

namespace wf {
namespace {

using Clock = std::chrono::steady_clock;
// Each batch costs the window a moment to show: a few dozen batches for the largest folder keep
// the rows coming without the window spending its time on them.
constexpr auto kBatchTime = std::chrono::milliseconds(20);
// The clock is read once per so many rows.
constexpr size_t kClockEvery = 64;

}  // namespace

ListingScan::ListingScan(File file, long long started, std::function<void()> wake)
    : file_(std::move(file)), started_(started), wake_(std::move(wake)) {
  thread_ = std::thread([this] { Run(); });
}

ListingScan::~ListingScan() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void ListingScan::Run() {
  MessageList batch;
  bool published = false;
  auto last = Clock::now();
  ScanEnd end = ScanEnd::Unreadable;
  try {
    FileWindow bytes(file_, 0);
    end = ScanMessageRecords(bytes, [&](const ScannedRecord& record) {
      if (stop_.load(std::memory_order_relaxed)) return false;
      batch.Add(record);
      const size_t rows = batch.size();
      if (!published ? rows >= kFirstRows
                     : rows >= kMostRows ||
                           (rows % kClockEvery == 0 && Clock::now() - last >= kBatchTime)) {
        Publish(batch, false);
        published = true;
        last = Clock::now();
      }
      return true;
    });
    // A change in the tick the listing began in could carry the same stamp: only an older one
    // proves the file untouched. A stamp in whole milliseconds comes from a file system that
    // keeps coarse times (FAT keeps two seconds), where the step is wider.
    if (end == ScanEnd::Complete && file_.Stamp(stamp_)) {
      const long long step = stamp_.changed % 1'000'000 == 0 ? 2'000'000'000LL : 0;
      stampSure_ = stamp_.changed + step < started_;
    }
  } catch (...) {
    failure_ = std::current_exception();
  }
  file_.Close();
  end_ = end;
  Publish(batch, true);
}

void ListingScan::Publish(MessageList& batch, bool ended) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!batch.empty()) ready_.push_back(std::move(batch));
    ended_ = ended;
  }
  batch = MessageList();
  more_.notify_all();
  if (wake_) wake_();
}

bool ListingScan::TakeInto(MessageList& list) {
  std::vector<MessageList> ready;
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready.swap(ready_);
    ended = ended_;
  }
  for (const MessageList& batch : ready) list.Append(batch);
  if (ended && failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return !ended;
}

void ListingScan::WaitForMore() {
  std::unique_lock<std::mutex> lock(mutex_);
  more_.wait(lock, [this] { return ended_ || !ready_.empty(); });
}

}  // namespace wf
