#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/FileLayer.h"
#include "platform/Notifier.h"

#include "store/FolderFiles.h"

namespace wf {

// What ends a record's end line. The writers keep the byte 0x01 out of bodies, so finding it
// finds the end of a record.
inline constexpr std::string_view kEndMarker =
    "\x01"
    "endofmessagewf"
    "\x01";

// The six texts of a record in the order of its lines: five header lines, then the body.
namespace RecordLine {
enum : size_t { MessageId, From, To, Subject, Date, Body };
}
inline constexpr size_t kRecordLineCount = RecordLine::Body + 1;
inline constexpr size_t kHeaderLineCount = RecordLine::Body;
using RecordLines = std::array<std::string, kRecordLineCount>;

// A message's body text. Copies share the bytes, which are never changed; assigning a new text
// replaces them.
class MessageBody {
 public:
  MessageBody() = default;
  explicit MessageBody(std::string text);  // takes the text as its own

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
  // The six texts in record-line order (RecordLine).
  explicit TWfMessage(const RecordLines& lines);
  explicit TWfMessage(RecordLines&& lines);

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
// The message's record, its texts in record-line order.
std::string RecordText(const TWfMessage& message);

// Where record n lies in the data: rows 1 to 8 are the bytes start + 1 .. end - 1; start is the
// LF before the begin line (-1 when the record begins the data), end is the LF after the end
// marker line (the data's size when none follows).
struct RecordSpan {
  long long start = -1;
  long long end = 0;
};

// One record as the scanner found it: its span and its six texts (by RecordLine), which point
// into the scanned bytes and hold only during the visit.
struct ScannedRecord {
  RecordSpan span;
  std::array<std::string_view, kRecordLineCount> lines;
};

// Unreadable: a read of the file failed part way.
enum class ScanEnd { Complete, Corrupted, Stopped, Unreadable };

// The one reader of message files. Visits the records in file order until the bytes end, a
// record is damaged (a begin line that is not the marker alone, a header line or the end
// marker missing), or visit returns false. Runs of LF before, between and after records are
// passed over; the begin line and each header line end at exactly one LF. The window keeps
// only the record being read: a file of any size goes through it, and a record larger than the
// window makes it grow.
ScanEnd ScanMessageRecords(ByteWindow& data,
                           const std::function<bool(const ScannedRecord&)>& visit);
inline ScanEnd ScanMessageRecords(std::string_view data,
                                  const std::function<bool(const ScannedRecord&)>& visit) {
  MemoryWindow window(data);
  return ScanMessageRecords(window, visit);
}

// Reads the records in file order and hands each message to deliver. Stops at the first damaged
// record, after showing "The message file is corrupted  ", and returns false. The messages' bodies
// are copies of the data's.
bool ParseMessageFile(std::string_view data, Notifier& notifier,
                      const std::function<void(std::unique_ptr<TWfMessage>)>& deliver);

// Record n (1 or more), found by the same scanner as the listing, so that grid row n and record
// n are the same record: found sees it while it is in the window. False when the bytes hold no
// record n (or could not be read).
bool LocateMessageRecord(ByteWindow& data, int n,
                         const std::function<void(const ScannedRecord&)>& found);
bool LocateMessageRecord(std::string_view data, int n, RecordSpan& span);

// Where a folder file's whole records end, found from its end without reading the rest: keep is
// how many bytes stay (what followed, other than line feeds, is a record whose write was cut
// short, since every whole one ends on an end marker line), and closeLine says that the kept
// bytes end on an end marker line with no line feed after it. False when a read failed.
struct RecordTail {
  long long keep = 0;
  bool closeLine = false;
};
bool FindRecordTail(const File& file, RecordTail& tail);

// The one append of a record to a folder file, held open for writing (created: made for it, so
// empty): the file is first cut back to its last whole record, so that a record torn by a crash
// cannot take the new one in as its body, then the pieces are appended by AppendOrTakeBack.
bool AppendRecord(File& file, std::initializer_list<WritePiece> pieces, bool created);

// Appends a record's text to the folder file at path (made when missing) through AppendRecord,
// waiting up to waitMilliseconds for another holder; the file is let go before this returns.
AppendResult AppendRecordToFile(const std::string& path, std::string_view record,
                                int waitMilliseconds = 0);

// Appends several records' texts to the folder file at path (made when missing) in one hold of
// it: the torn record at its end is cut first, as AppendRecord does, then each record goes by a
// write of its own and all are forced onto the disk once (AppendEachOrTakeBack), so that one
// that fails is taken back alone and a failed flush takes back them all. stayed[i] tells whether
// records[i] is in the file; Ok when all are. The file is let go before this returns.
AppendResult AppendRecordsToFile(const std::string& path,
                                 const std::vector<std::string_view>& records,
                                 std::vector<bool>& stayed, int waitMilliseconds = 0);

// A cheap 64-bit digest of a body, so that a listing can tell a changed body without keeping it.
// The same on every machine: the send journal keeps digests over it across runs.
uint64_t BodyHash(std::string_view body);

namespace testing {
// BodyHash as a machine without SSE2 computes it.
uint64_t PortableBodyHash(std::string_view body);
}  // namespace testing

}  // namespace wf
