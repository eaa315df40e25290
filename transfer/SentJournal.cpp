#include "transfer/SentJournal.h"

#include <cinttypes>
#include <cstdio>
#include <deque>
#include <unordered_map>
#include <utility>

namespace wf {
namespace {

struct JournalEntry {
  uint64_t digest = 0;
  long long sentBefore = 0;
};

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
    if (end == std::string::npos) break;
    const std::string line = data.substr(at, end - at);
    at = end + 1;
    unsigned long long digest = 0;
    long long sentBefore = -1;
    int used = 0;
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
                              std::optional<Taken>& last) {
  std::unordered_map<uint64_t, std::deque<size_t>> byDigest;
  for (size_t i = 0; i < records.size(); ++i) byDigest[records[i].digest].push_back(i);
  size_t taken = 0;
  last.reset();
  for (const JournalEntry& entry : ReadJournal(path_, endsLine_)) {
    auto it = byDigest.find(entry.digest);
    if (it == byDigest.end() || it->second.empty()) continue;
    const size_t i = it->second.front();
    it->second.pop_front();
    messages[i]->sent = true;
    ++taken;
    last = Taken{i, entry.sentBefore};
  }
  return taken;
}

void SentJournal::Note(uint64_t digest, long long sentBefore) {
  const std::string line = JournalLine(digest, sentBefore);
  if (AppendToFile(path_, endsLine_ ? line : "\n" + line, waitMilliseconds_) == AppendResult::Ok)
    endsLine_ = true;
}

void SentJournal::Remove() { RemoveFile(path_); }

bool SentCopyFiled(const std::string& sentPath, long long sentBefore, const TWfMessage& message,
                   int waitMilliseconds) {
  bool found = false;
  // From somewhat before the point, so that the record ending there anchors the scan.
  constexpr long long kBefore = 64 * 1024;
  ScanFolderFrom(
      sentPath, [sentBefore](long long) { return sentBefore - kBefore; },
      [&](const ScannedRecord& record) {
        const auto& lines = record.lines;
        found = record.span.end > sentBefore && lines[RecordLine::MessageId] == "-1" &&
                lines[RecordLine::From] == message.from && lines[RecordLine::To] == message.to &&
                lines[RecordLine::Subject] == message.subject &&
                lines[RecordLine::Body] == message.body.view();
        return !found;
      },
      waitMilliseconds);
  return found;
}

}  // namespace wf
