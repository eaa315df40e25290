/*
 * Keeps a text file of messages the server took, so that a later send can flag them sent and tell
 * which lack a copy in the Sent file. MarkTaken pairs the file's lines with Outbox records by
 * digest, Note appends a line, and CopiesNotFiled looks for the copies of what MarkTaken gave.
 * MarkTaken runs before Note, because its read also sets endsLine_, which decides how Note
 * appends.
 */
#include "transfer/SentJournal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace wf {
namespace {

struct JournalEntry {
  uint64_t digest = 0;
  long long sentBefore = 0;
};

// Digest 0x2a with length 500 gives "000000000000002a 500" and an LF. The zero padding puts the
// space at index 16, where ReadJournal looks for it.
std::string JournalLine(uint64_t digest, long long sentBefore) {
  char line[64];
  std::snprintf(line, sizeof line, "%016" PRIx64 " %lld\n", digest, sentBefore);
  return line;
}

// The whole lines of the journal. endsLine: the next line may be appended as it is.
std::vector<JournalEntry> ReadJournal(const std::string& path, bool& endsLine) {
  std::vector<JournalEntry> entries;
  std::string data;
  endsLine = true;
  if (!FileExists(path) || !ReadWholeFile(path, data)) return entries;
  endsLine = data.empty() || data.back() == '\n';
  size_t at = 0;
  while (true) {
    const size_t end = data.find('\n', at);
    // What follows the last LF is dropped here, and endsLine is then already false.
    if (end == std::string::npos) break;
    const std::string line = data.substr(at, end - at);
    at = end + 1;
    unsigned long long digest = 0;
    long long sentBefore = -1;
    int used = 0;
    // sscanf does not count %n in its result, so 2 means both numbers were read. Comparing used
    // with the length refuses trailing text: "000000000000002a 500x" has 21 characters but only 20
    // are used.
    if (line.size() > 17 && line[16] == ' ' &&
        std::sscanf(line.c_str(), "%16llx %lld%n", &digest, &sentBefore, &used) == 2 &&
        used == static_cast<int>(line.size()) && sentBefore >= 0)
      entries.push_back({digest, sentBefore});
  }
  return entries;
}

}  // namespace

SentJournal::SentJournal(std::string path, int waitMilliseconds)
    : path_(std::move(path)), waitMilliseconds_(waitMilliseconds) {}

size_t SentJournal::MarkTaken(const std::vector<OutboxRecord>& records,
                              const std::vector<std::unique_ptr<TWfMessage>>& messages,
                              std::vector<Taken>& taken) {
  std::unordered_map<uint64_t, std::deque<size_t>> byDigest;
  // Equal records queue up in file order. If records 0 and 3 share a digest, one line flags 0, a
  // second flags 3 and a third finds the queue empty and is passed over.
  for (size_t i = 0; i < records.size(); ++i) byDigest[records[i].digest].push_back(i);
  taken.clear();
  for (const JournalEntry& entry : ReadJournal(path_, endsLine_)) {
    auto it = byDigest.find(entry.digest);
    if (it == byDigest.end() || it->second.empty()) continue;
    const size_t i = it->second.front();
    it->second.pop_front();
    messages[i]->sent = true;
    taken.push_back(Taken{i, entry.sentBefore});
  }
  return taken.size();
}

void SentJournal::Note(uint64_t digest, long long sentBefore) {
  const std::string line = JournalLine(digest, sentBefore);
  // The leading LF keeps this line from running on into an unfinished one. After a failed append
  // endsLine_ stays as it was, so the next call tries the LF again.
  if (AppendToFile(path_, endsLine_ ? line : "\n" + line, waitMilliseconds_) == AppendResult::Ok)
    endsLine_ = true;
}

void SentJournal::Remove() { RemoveFile(path_); }

namespace {

// The texts a Sent copy keeps from its Outbox record, as one key.
uint64_t CopyKey(std::string_view from, std::string_view to, std::string_view subject,
                 std::string_view body) {
  const std::hash<std::string_view> hash;
  // std::hash may differ between runs of the program, so this key is good only in memory, unlike
  // the digest in the journal.
  uint64_t key = BodyHash(body);
  for (std::string_view text : {from, to, subject})
    key = (key ^ hash(text)) * 0x100000001B3ULL + text.size();
  return key;
}

}  // namespace

std::vector<size_t> CopiesNotFiled(const std::string& sentPath,
                                   const std::vector<SentJournal::Taken>& taken,
                                   const std::vector<std::unique_ptr<TWfMessage>>& messages,
                                   int waitMilliseconds) {
  if (taken.empty()) return {};
  std::vector<bool> filed(taken.size(), false);
  std::unordered_map<uint64_t, std::vector<size_t>> byKey;  // each key's entries, in order
  // The lowest length noted, so that one scan covers every entry.
  long long from = taken.front().sentBefore;
  for (size_t t = 0; t < taken.size(); ++t) {
    const TWfMessage& message = *messages[taken[t].index];
    byKey[CopyKey(message.from, message.to, message.subject, message.body.view())].push_back(t);
    from = std::min(from, taken[t].sentBefore);
  }
  // From somewhat before the first point, so that the record ending there anchors the scan.
  constexpr long long kBefore = 64 * 1024;
  ScanFolderFrom(
      sentPath, [from](long long) { return from - kBefore; },
      [&](const ScannedRecord& record) {
        const auto& lines = record.lines;
        if (lines[RecordLine::MessageId] != "-1") return true;
        auto it = byKey.find(CopyKey(lines[RecordLine::From], lines[RecordLine::To],
                                     lines[RecordLine::Subject], lines[RecordLine::Body]));
        if (it == byKey.end()) return true;
        for (size_t t : it->second) {
          const TWfMessage& message = *messages[taken[t].index];
          // The key only narrows the search; the texts decide. With two equal messages noted at
          // 500, a record ending at 500 counts for neither, one ending at 900 files the first, and
          // the break leaves the second for another record.
          if (!filed[t] && record.span.end > taken[t].sentBefore &&
              lines[RecordLine::From] == message.from && lines[RecordLine::To] == message.to &&
              lines[RecordLine::Subject] == message.subject &&
              lines[RecordLine::Body] == message.body.view()) {
            filed[t] = true;
            break;
          }
        }
        return true;
      },
      waitMilliseconds);
  std::vector<size_t> missing;
  for (size_t t = 0; t < taken.size(); ++t)
    if (!filed[t]) missing.push_back(t);
  return missing;
}

}  // namespace wf
