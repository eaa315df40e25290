// Every reader of a message file must see the same records, inside the data, holding exactly the
// texts that the listing shows: in memory, and through a file window small enough that records
// straddle its refills. Grid row r (the listing's row) and record r (the one a delete, move or
// copy finds) are the same record; a listed message written again must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "platform/FileLayer.h"

#include "store/MessageList.h"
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

// The input as a folder file, made anew for each input.
const std::string& FolderFile() {
  static const std::string path = "/tmp/fuzz_scanner." + std::to_string(::getpid()) + ".wfmg";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  bool complete = false;
  int boxes = 0;
  const auto messages = Parse(data, complete, boxes);
  Check(boxes == (complete ? 0 : 1), "one report exactly when the file is damaged");

  // The listing, as the folder view makes it: through a file window of a size the input picks.
  constexpr size_t kCapacities[] = {1, 2, 3, 16, 64, 4096, wf::FileWindow::kCapacity};
  const size_t capacity = kCapacities[size % (sizeof kCapacities / sizeof kCapacities[0])];
  {
    wf::File file = wf::File::Open(FolderFile(), wf::OpenMode::Create);
    Check(file.IsOpen() && file.Write(data) && file.Close(), "input written");
  }
  wf::File file = wf::File::Open(FolderFile(), wf::OpenMode::Read);
  Check(file.IsOpen(), "input opened");
  wf::RemoveFile(FolderFile());  // read through the open file only, and left nowhere
  wf::MessageList grid;
  {
    wf::FileWindow window(file, 0, capacity);
    const wf::ScanEnd end = wf::ScanMessageRecords(window, [&](const wf::ScannedRecord& record) {
      grid.Add(record);
      return true;
    });
    Check((end == wf::ScanEnd::Complete) == complete, "the listing ends as the parse does");
  }
  Check(grid.size() == messages.size(), "one grid row per message");

  long long previousEnd = -2;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = *messages[i];
    const wf::ListedMessage row = grid[i];
    Check(row.messageId == m.messageId && row.from == m.from && row.to == m.to &&
              row.subject == m.subject && row.date == m.date &&
              row.bodyHash == wf::BodyHash(m.body),
          "grid row r shows message r");

    // Record r as a delete finds it, through a window of its own.
    wf::RecordSpan span;
    bool shows = false;
    wf::FileWindow window(file, 0, capacity);
    Check(wf::LocateMessageRecord(window, static_cast<int>(i) + 1,
                                  [&](const wf::ScannedRecord& record) {
                                    span = record.span;
                                    shows = grid.Shows(i, record);
                                  }),
          "record located");
    Check(shows, "record r is the message on grid row r");
    wf::RecordSpan inMemory;
    Check(wf::LocateMessageRecord(data, static_cast<int>(i) + 1, inMemory) &&
              inMemory.start == span.start && inMemory.end == span.end,
          "the same span from memory and from the file");
    Check(row.span.start == span.start && row.span.end == span.end, "the row keeps its span");
    Check(span.start >= -1 && span.start < span.end, "span ordered");
    Check(span.end <= static_cast<long long>(size), "span inside the data");
    Check(span.start >= previousEnd, "spans in file order, apart");
    Check(span.end == static_cast<long long>(size) || data[span.end] == '\n', "end on an LF");
    Check(span.start == -1 || data[span.start] == '\n', "start on an LF");
    previousEnd = span.end;

    const std::string head = "beginofmessagewf\n" + m.messageId + "\n" + m.from + "\n" + m.to +
                             "\n" + m.subject + "\n" + m.date + "\n" + m.body.str() + "\x01";
    const std::string_view inside = data.substr(span.start + 1, span.end - span.start - 1);
    Check(inside.substr(0, head.size()) == head, "texts are the bytes inside the span");
    Check(inside.find("endofmessagewf", head.size()) != std::string_view::npos, "end marker");

    const std::string again = wf::RecordText(m);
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

  // An append after the tail is cut: nothing whole is lost, and the new record stands on its own
  // wherever the reader reaches it.
  wf::RecordTail tail;
  Check(wf::FindRecordTail(file, tail), "tail found");
  Check(tail.keep >= 0 && tail.keep <= static_cast<long long>(size), "tail inside the data");
  Check(!complete || tail.keep == static_cast<long long>(size), "a sound file loses nothing");
  Check(messages.empty() || tail.keep > previousEnd - 1, "no whole record is cut");
  std::string appended(data.substr(0, static_cast<size_t>(tail.keep)));
  if (tail.closeLine) appended += '\n';
  appended += wf::RecordText("id", "from", "to", "appended", "date", "body");
  bool appendedComplete = false;
  int appendedBoxes = 0;
  const auto after = Parse(appended, appendedComplete, appendedBoxes);
  Check(after.size() >= messages.size(), "every record read before is read after");
  for (size_t i = 0; i < messages.size(); ++i)
    Check(after[i]->subject == messages[i]->subject && after[i]->body == messages[i]->body,
          "the records before stay as they were");
  Check(!complete || (appendedComplete && after.size() == messages.size() + 1),
        "after a sound file, the new record is one more");
  if (appendedComplete && after.size() > messages.size())
    Check(after.size() == messages.size() + 1 && after.back()->subject == "appended" &&
              after.back()->body == "body",
          "the new record stands whole as the last one");
  return 0;
}
