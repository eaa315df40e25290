#include "store/WfMessage.h"

#include <utility>

namespace wf {
namespace {

constexpr std::string_view kBeginMarker = "beginofmessagewf";
constexpr std::string_view kEndMarkerText = "endofmessagewf";
constexpr std::string_view kEndMarker =
    "\x01"
    "endofmessagewf"
    "\x01";
constexpr std::string_view kTrailer = "\n\n\n";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A header text is one line: an LF inside it would move every later field.
void AppendHeaderLine(std::string& out, std::string_view text) {
  const size_t from = out.size();
  out.append(text);
  for (size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\n') out[i] = ' ';
  }
  out.push_back('\n');
}

// The body ends at the first 0x01: one inside it would end the record early.
void AppendBody(std::string& out, std::string_view body) {
  size_t p = 0;
  while (p < body.size()) {
    size_t mark = body.find('\x01', p);
    if (mark == std::string_view::npos) mark = body.size();
    out.append(body.substr(p, mark - p));
    if (mark < body.size()) out.append(kReplacement);
    p = mark + 1;
  }
}

// Tells the user when the scan stopped at a damaged record, and then returns false.
bool ReportScanEnd(ScanEnd end, Notifier& notifier) {
  if (end == ScanEnd::Corrupted) {
    ShowError(notifier, "The message file is corrupted  ");
    return false;
  }
  return true;
}

// The record's five header texts as the message's own strings; the body is left to the caller.
std::unique_ptr<TWfMessage> HeadersOf(const ScannedRecord& record) {
  std::array<std::string, 6> lines;
  for (size_t i = 0; i < 5; ++i) lines[i].assign(record.lines[i]);
  return std::make_unique<TWfMessage>(std::move(lines));
}

}  // namespace

MessageBody::MessageBody(std::string text) {
  if (text.empty()) return;  // nothing to hold
  auto own = std::make_shared<const std::string>(std::move(text));
  text_ = *own;
  bytes_ = std::move(own);
}

TWfMessage::TWfMessage(const std::array<std::string, 6>& lines)
    : from(lines[1]),
      to(lines[2]),
      subject(lines[3]),
      date(lines[4]),
      body(lines[5]),
      messageId(lines[0]) {}

TWfMessage::TWfMessage(std::array<std::string, 6>&& lines)
    : from(std::move(lines[1])),
      to(std::move(lines[2])),
      subject(std::move(lines[3])),
      date(std::move(lines[4])),
      body(std::move(lines[5])),
      messageId(std::move(lines[0])) {}

std::string RecordText(std::string_view identifier, std::string_view from, std::string_view to,
                       std::string_view subject, std::string_view date, std::string_view body) {
  std::string out;
  out.reserve(kBeginMarker.size() + identifier.size() + from.size() + to.size() + subject.size() +
              date.size() + body.size() + kEndMarker.size() + 9);
  out.append(kBeginMarker);
  out.push_back('\n');
  for (auto text : {identifier, from, to, subject, date}) AppendHeaderLine(out, text);
  AppendBody(out, body);
  out.append(kEndMarker);
  out.append(kTrailer);
  return out;
}

bool WriteMessageRecord(const TWfMessage& message, File& file, Notifier& notifier) {
  const std::string record = RecordText(message.messageId, message.from, message.to,
                                        message.subject, message.date, message.body);
  if (!file.Write(record)) {
    ShowError(notifier, "Unable write data to message file  ");
    return false;
  }
  return true;
}

ScanEnd ScanMessageRecords(std::string_view data,
                           const std::function<bool(const ScannedRecord&)>& visit) {
  constexpr auto npos = std::string_view::npos;
  const size_t size = data.size();
  size_t p = 0;
  ScannedRecord record;
  while (true) {
    while (p < size && data[p] == '\n') ++p;
    if (p >= size) return ScanEnd::Complete;

    const size_t begin = p;
    size_t lineEnd = data.find('\n', p);
    if (lineEnd == npos || data.substr(p, lineEnd - p) != kBeginMarker) return ScanEnd::Corrupted;
    p = lineEnd + 1;

    for (size_t field = 0; field < 5; ++field) {
      lineEnd = data.find('\n', p);
      if (lineEnd == npos) return ScanEnd::Corrupted;
      record.lines[field] = data.substr(p, lineEnd - p);
      p = lineEnd + 1;
    }

    const size_t mark = data.find('\x01', p);
    if (mark == npos) return ScanEnd::Corrupted;
    record.lines[5] = data.substr(p, mark - p);
    lineEnd = data.find('\n', mark);
    if (lineEnd == npos) lineEnd = size;
    if (data.substr(mark, lineEnd - mark).find(kEndMarkerText) == npos) return ScanEnd::Corrupted;

    record.span.start = begin == 0 ? -1 : static_cast<long long>(begin) - 1;
    record.span.end = static_cast<long long>(lineEnd);
    if (!visit(record)) return ScanEnd::Stopped;
    p = lineEnd;
  }
}

bool ParseMessageFile(std::string_view data, Notifier& notifier,
                      const std::function<void(std::unique_ptr<TWfMessage>)>& deliver) {
  const ScanEnd end = ScanMessageRecords(data, [&](const ScannedRecord& record) {
    auto message = HeadersOf(record);
    message->body = std::string(record.lines[5]);
    deliver(std::move(message));
    return true;
  });
  return ReportScanEnd(end, notifier);
}

bool ParseMessageFile(std::shared_ptr<const FileBytes> data, Notifier& notifier,
                      const std::function<void(std::unique_ptr<TWfMessage>)>& deliver) {
  const ScanEnd end = ScanMessageRecords(*data, [&](const ScannedRecord& record) {
    auto message = HeadersOf(record);
    message->body = MessageBody(data, record.lines[5]);
    deliver(std::move(message));
    return true;
  });
  return ReportScanEnd(end, notifier);
}

bool LocateMessageRecord(std::string_view data, int n, RecordSpan& span) {
  if (n < 1) return false;
  int seen = 0;
  bool found = false;
  ScanMessageRecords(data, [&](const ScannedRecord& record) {
    if (++seen < n) return true;
    span = record.span;
    found = true;
    return false;
  });
  return found;
}

}  // namespace wf
