#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/FileLayer.h"
#include "platform/Notifier.h"

namespace wf {

inline constexpr const char* kMessageFileName = "message.wfmg";

// A message's body text: either its own, or a span of a folder file's bytes as read, which it
// keeps alive. A listing so refers to the bodies instead of copying each one. Copies share the
// bytes, which are never changed; assigning a new text replaces them.
class MessageBody {
 public:
  MessageBody() = default;
  explicit MessageBody(std::string text);  // takes the text as its own
  MessageBody(std::shared_ptr<const void> bytes, std::string_view text)
      : bytes_(std::move(bytes)), text_(text) {}

  MessageBody& operator=(std::string text) { return *this = MessageBody(std::move(text)); }

  operator std::string_view() const { return text_; }
  std::string_view view() const { return text_; }
  std::string str() const { return std::string(text_); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const MessageBody& a, const MessageBody& b) { return a.text_ == b.text_; }
  friend bool operator==(const MessageBody& a, std::string_view b) { return a.text_ == b; }

 private:
  std::shared_ptr<const void> bytes_;  // whatever holds the bytes text_ points into
  std::string_view text_;
};

// Data that holds no record at all: what is left of a folder file once its last record is gone.
inline bool OnlyLineFeeds(std::string_view data) {
  return data.find_first_not_of('\n') == std::string_view::npos;
}

// One message of a folder file.
class TWfMessage {
 public:
  // The six texts in record-line order: identifier, From, To, Subject, date, body.
  explicit TWfMessage(const std::array<std::string, 6>& lines);
  explicit TWfMessage(std::array<std::string, 6>&& lines);

  std::string from;
  std::string to;
  std::string subject;
  std::string date;
  MessageBody body;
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

// One record as the scanner found it: its span and its six texts (identifier, From, To,
// Subject, date, body), which point into the scanned data.
struct ScannedRecord {
  RecordSpan span;
  std::array<std::string_view, 6> lines;
};

enum class ScanEnd { Complete, Corrupted, Stopped };

// The one reader of message files. Visits the records in file order until the data ends, a
// record is damaged (a begin line that is not the marker alone, a header line or the end
// marker missing), or visit returns false. Runs of LF before, between and after records are
// passed over; the begin line and each header line end at exactly one LF.
ScanEnd ScanMessageRecords(std::string_view data,
                           const std::function<bool(const ScannedRecord&)>& visit);

// Reads the records in file order and hands each message to deliver. Stops at the first damaged
// record, after showing "The message file is corrupted  ", and returns false. The messages' bodies
// are copies of the data's.
bool ParseMessageFile(std::string_view data, Notifier& notifier,
                      const std::function<void(std::unique_ptr<TWfMessage>)>& deliver);
// The same, but each body refers into data, which stays alive while a message refers to it.
bool ParseMessageFile(std::shared_ptr<const FileBytes> data, Notifier& notifier,
                      const std::function<void(std::unique_ptr<TWfMessage>)>& deliver);

// The span of record n (1 or more), found by the same scanner as ParseMessageFile, so that grid
// row n and record n are the same record. False when the data holds no record n.
bool LocateMessageRecord(std::string_view data, int n, RecordSpan& span);

}  // namespace wf
