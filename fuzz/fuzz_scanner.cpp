// Both readers of a message file must see the same records, inside the data, holding exactly
// the texts that the listing shows; and a listed message written again must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/WfMessage.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "scanner check failed: %s\n", what);
  std::abort();
}

std::vector<std::unique_ptr<wf::TWfMessage>> Parse(std::string_view data, bool& complete,
                                                   int& boxes) {
  std::vector<std::unique_ptr<wf::TWfMessage>> messages;
  wf::SilentNotifier notifier;
  complete = wf::ParseMessageFile(
      data, notifier, [&](std::unique_ptr<wf::TWfMessage> m) { messages.push_back(std::move(m)); });
  boxes = notifier.notices;
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  bool complete = false;
  int boxes = 0;
  const auto messages = Parse(data, complete, boxes);
  Check(boxes == (complete ? 0 : 1), "one report exactly when the file is damaged");

  long long previousEnd = -2;
  for (size_t i = 0; i < messages.size(); ++i) {
    wf::RecordSpan span;
    Check(wf::LocateMessageRecord(data, static_cast<int>(i) + 1, span), "record located");
    Check(span.start >= -1 && span.start < span.end, "span ordered");
    Check(span.end <= static_cast<long long>(size), "span inside the data");
    Check(span.start >= previousEnd, "spans in file order, apart");
    Check(span.end == static_cast<long long>(size) || data[span.end] == '\n', "end on an LF");
    Check(span.start == -1 || data[span.start] == '\n', "start on an LF");
    previousEnd = span.end;

    const auto& m = *messages[i];
    const std::string head = "beginofmessagewf\n" + m.messageId + "\n" + m.from + "\n" + m.to +
                             "\n" + m.subject + "\n" + m.date + "\n" + m.body.str() + "\x01";
    const std::string_view inside = data.substr(span.start + 1, span.end - span.start - 1);
    Check(inside.substr(0, head.size()) == head, "texts are the bytes inside the span");
    Check(inside.find("endofmessagewf", head.size()) != std::string_view::npos, "end marker");

    const std::string again = wf::RecordText(m.messageId, m.from, m.to, m.subject, m.date, m.body);
    bool againComplete = false;
    int againBoxes = 0;
    const auto reread = Parse(again, againComplete, againBoxes);
    Check(againComplete && reread.size() == 1, "a written record reads as one record");
    const auto& r = *reread[0];
    Check(r.messageId == m.messageId && r.from == m.from && r.to == m.to &&
              r.subject == m.subject && r.date == m.date && r.body == m.body,
          "a written record reads back the same");
  }
  wf::RecordSpan span;
  Check(!wf::LocateMessageRecord(data, static_cast<int>(messages.size()) + 1, span),
        "no record beyond the listed ones");
  return 0;
}
