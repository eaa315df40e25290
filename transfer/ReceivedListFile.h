#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Pauses.h"

#include "transfer/Limits.h"
#include "transfer/ReceivedList.h"

namespace wf {

// "received.wfr" for the length of one receive: the list read from the file, each identifier
// of a stored message appended to the file at once, and the whole list written back at the end,
// only when it changed. The file is never held between two of these calls.
class ReceivedListFile {
 public:
  // waitMilliseconds: how long an append waits for another holder of the file.
  ReceivedListFile(std::string path, Pauses& pauses, int waitMilliseconds);

  // Reads the file when anything stands at its name (a missing file is an empty list); false
  // when it cannot be read, and then the list is not to be used.
  bool Load();
  // The file was longer than the size bound when read: the write-back keeps only what the
  // server still lists, given here.
  bool Prunes() const { return readSize_ > kReceivedListLimit; }
  void SetListed(const std::vector<std::string>& identifiers);

  bool Holds(std::string_view identifier) const { return list_.Holds(identifier); }
  // Adds the identifier and appends its line to the file, whole or not at all; false when it
  // could not be written.
  bool Append(std::string_view identifier);
  // Adds the identifiers and appends their lines to the file by one write, forced onto the disk
  // once: all of them or none. False when they could not be written.
  bool Append(const std::vector<std::string_view>& identifiers);

  // Writes the whole list in place of the file; the identifiers appended this run reached the
  // file one by one already, so a failure here loses nothing. A list that comes out as the
  // file's bytes as read leaves the file as it was. False when it could not be written.
  bool WriteBack();
  // Loaded and not yet written back: a receive that stops on a failure still owes the
  // write-back.
  bool Pending() const { return loaded_ && !writtenBack_; }

 private:
  std::string path_;
  Pauses& pauses_;
  int waitMilliseconds_;
  ReceivedList list_;
  ReceivedList listed_;    // what the server lists, read for a list past the size bound
  std::string readBytes_;  // the file as read
  long long readSize_ = 0;
  bool endsLine_ = true;  // the next line may be appended as it is (else it needs an LF first)
  bool appended_ = false;
  bool loaded_ = false;
  bool writtenBack_ = false;
};

}  // namespace wf
