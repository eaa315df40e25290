#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/FileLayer.h"
#include "platform/Notifier.h"

namespace wf {

inline constexpr const char* kMessageFileName = "message.wfmg";

// One message of a folder file.
class TWfMessage {
 public:
  // The six texts in record-line order: identifier, From, To, Subject, date, body.
  explicit TWfMessage(const std::array<std::string, 6>& lines);

  std::string from;
  std::string to;
  std::string subject;
  std::string date;
  std::string body;
  std::string messageId;
  bool sent = false;  // set by a sending run once the message went out; never written
};

// The bytes of one record: begin marker line, five header lines, body, end marker, three LF.
// A line feed inside a header text is written as a blank and a byte 0x01 inside the body as
// U+FFFD, so that no text can end a record early or forge another.
std::string RecordText(std::string_view identifier, std::string_view from, std::string_view to,
                       std::string_view subject, std::string_view date, std::string_view body);

// Writes the message's record at the file's current position with one write. On failure shows
// "Unable write data to message file  " and returns false; the caller closes the file.
bool WriteMessageRecord(const TWfMessage& message, File& file, Notifier& notifier);

// Where record n lies in the data: rows 1 to 8 are the bytes start + 1 .. end - 1; start is the
// LF before the begin line (-1 when the record begins the data), end is the LF after the end
// marker line (the data's size when none follows).
struct RecordSpan {
  long long start = -1;
  long long end = 0;
};

// Reads the records in file order and hands each message to deliver. Stops at the first record
// without its end marker, after showing "The message file is corrupted  ", and returns false.
bool ParseMessageFile(std::string_view data, Notifier& notifier,
                      const std::function<void(std::unique_ptr<TWfMessage>)>& deliver);

// The span of record n (1 or more), found by the same scanner as ParseMessageFile, so that grid
// row n and record n are the same record. False when the data holds no record n.
bool LocateMessageRecord(std::string_view data, int n, RecordSpan& span);

}  // namespace wf
