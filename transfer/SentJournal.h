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
  // messages[i] lay. Gives how many were flagged, and in taken each of them in the journal's
  // order: any of them may lack its Sent copy, since a send files them all at its end.
  size_t MarkTaken(const std::vector<OutboxRecord>& records,
                   const std::vector<std::unique_ptr<TWfMessage>>& messages,
                   std::vector<Taken>& taken);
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

// Which of taken lack their copy in the Sent file (indexes into taken, in order): a copy is a
// record that ends past its sentBefore with the message's texts and the identifier "-1", and each
// record stands for one message only, so that two copies of one text count as two.
std::vector<size_t> CopiesNotFiled(const std::string& sentPath,
                                   const std::vector<SentJournal::Taken>& taken,
                                   const std::vector<std::unique_ptr<TWfMessage>>& messages,
                                   int waitMilliseconds);

}  // namespace wf
