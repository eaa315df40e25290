#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transfer/GetMessThread.h"

namespace wf {

// "sent.wfj" beside the Outbox: a line for each message the server took during a send, by the
// digest of its Outbox record and the length of the Sent file before its copy was added, so that
// a send killed midway does not send it again. The file is held only for one read or append.
class SentJournal {
 public:
  // waitMilliseconds: how long an append waits for another holder of the file.
  SentJournal(std::string path, int waitMilliseconds);

  // The message a line names: messages[index], taken while Sent was sentBefore bytes long.
  struct Taken {
    size_t index = 0;
    long long sentBefore = 0;
  };
  // Reads the journal's whole lines (a line cut by a kill, or anything else, is passed over) and
  // flags sent each message they name, each record once for each line; records[i] is where
  // messages[i] lay. Gives how many were flagged; last: the last of them, the only one that may
  // lack its Sent copy (the kill came between the two).
  size_t MarkTaken(const std::vector<OutboxRecord>& records,
                   const std::vector<std::unique_ptr<TWfMessage>>& messages,
                   std::optional<Taken>& last);
  // Notes a message the server took. A line that cannot be written costs nothing unless the send
  // is killed, so a failure is not told.
  void Note(uint64_t digest, long long sentBefore);
  // Once the Outbox no longer holds what the journal names.
  void Remove();

 private:
  std::string path_;
  int waitMilliseconds_;
  bool endsLine_ = true;  // the next line may be appended as it is (else it needs an LF first)
};

// Whether the Sent file holds the copy of message that was added when it was sentBefore bytes
// long: a record that ends past that point with the message's texts and the identifier "-1".
bool SentCopyFiled(const std::string& sentPath, long long sentBefore, const TWfMessage& message,
                   int waitMilliseconds);

}  // namespace wf
