/*
 * Scans message folder files from a chosen offset and looks records up among those near the end.
 * ScanFolderFrom finds the first record boundary and passes whole records to a visitor;
 * ReadFolderTail collects their identifiers and digests through it, and LastRecords answers
 * lookups from that list. The remaining functions build a folder path and open files for the
 * transfer routine.
 */
#include <algorithm>
#include <utility>

#include "store/AttachmentList.h"

#include "transfer/GetMessThread.h"

namespace wf {
// The send journal keeps these across runs; the attachment list keys records by the same.
uint64_t RecordDigest(const ScannedRecord& record) { return RecordKey(record); }

// Gives the digest of the first record in the text: the visitor returns false to end the scan
// there. Text without a record gives 0.
uint64_t RecordDigest(std::string_view recordText) {
  uint64_t digest = 0;
  ScanMessageRecords(recordText, [&digest](const ScannedRecord& record) {
    digest = RecordDigest(record);
    return false;
  });
  return digest;
}

// A missing file counts as success with no records; false means it could not be opened, measured
// or read.
bool ScanFolderFrom(const std::string& path, const std::function<long long(long long)>& from,
                    const std::function<bool(const ScannedRecord&)>& visit, int waitMilliseconds) {
  if (!FileExists(path)) return true;
  File file = File::Open(path, OpenMode::Read, waitMilliseconds);
  long long size = 0;
  if (!file.IsOpen() || !file.Size(size)) return false;
  // With 1000 bytes, a tail of 300 starts at 700; a tail of 4000 gives -3000, clamped to 0, so the
  // whole file is scanned.
  long long start = std::clamp(from(size), 0LL, size);
  if (start > 0) {
    // The first end marker from there on ends a record: the next one begins after its line.
    FileWindow window(file, start);
    long long keep = start;
    long long after = -1;
    while (after < 0 && window.More(keep)) {
      const std::string_view bytes(window.data(), window.size());
      const size_t skip = static_cast<size_t>(keep - window.offset());
      const size_t mark = bytes.find(kEndMarker, skip);
      if (mark == std::string_view::npos) {
        // A marker may straddle the window's end, so its length in bytes is kept for the next
        // search; max stops keep from moving back.
        keep = std::max(keep, window.end() - static_cast<long long>(kEndMarker.size()));
        continue;
      }
      const size_t lineEnd = bytes.find('\n', mark);
      if (lineEnd != std::string_view::npos)
        after = window.offset() + static_cast<long long>(lineEnd);
      else
        keep = window.offset() + static_cast<long long>(mark);  // the line goes on past the window
    }
    if (window.failed()) return false;
    if (after < 0) return true;  // no whole record from there on
    start = after;
  }
  FileWindow window(file, start);
  // A visitor that stops the scan early still counts as success.
  return ScanMessageRecords(window, visit) != ScanEnd::Unreadable;
}

bool ReadFolderTail(const std::string& path, long long tailBytes, std::vector<TailRecord>& tail,
                    int waitMilliseconds) {
  tail.clear();
  return ScanFolderFrom(
      path, [tailBytes](long long size) { return size - tailBytes; },
      [&tail](const ScannedRecord& record) {
        tail.push_back({std::string(record.lines[RecordLine::MessageId]), RecordDigest(record)});
        return true;
      },
      waitMilliseconds);
}

LastRecords::LastRecords(std::string path, long long tailBytes, int waitMilliseconds)
    : path_(std::move(path)), tailBytes_(tailBytes), waitMilliseconds_(waitMilliseconds) {}

// The file is read on the first call only, so records added to it later are not seen by this
// object.
const std::vector<TailRecord>& LastRecords::Records() {
  if (!records_) {
    records_.emplace();
    // Unreadable: nothing is found there, and at worst a message is stored again.
    ReadFolderTail(path_, tailBytes_, *records_, waitMilliseconds_);
  }
  return *records_;
}

bool LastRecords::HoldIdentifier(const std::string& identifier) {
  const auto& records = Records();
  return !identifier.empty() &&
         std::any_of(records.begin(), records.end(),
                     [&identifier](const TailRecord& r) { return r.identifier == identifier; });
}

// Both parts must match. Unlike HoldIdentifier, an empty identifier can match here, if the digest
// agrees too.
bool LastRecords::Hold(const std::string& identifier, uint64_t digest) {
  const auto& records = Records();
  return std::any_of(records.begin(), records.end(), [&](const TailRecord& r) {
    return r.identifier == identifier && r.digest == digest;
  });
}

std::string TransferFolder(const TMailBox& box, const char* name) {
  return box.GetBoxFolder() + name + kPathSeparator;
}

File TGetMessThread::OpenMessageFile(const std::string& path, int waitMilliseconds) {
  bool existed = false;
  File file = OpenToAppend(path, existed, waitMilliseconds);
  if (!file.IsOpen())
    ShowError(notifier_,
              existed ? "Unable to open message file  " : "Unable to create message file  ");
  return file;
}

// A missing file and a failed open look alike to the caller: a default File and size 0, with no
// message shown.
File TGetMessThread::OpenFileToRead(const std::string& path, long long& size,
                                    int waitMilliseconds) {
  size = 0;
  if (!FileExists(path)) return File();
  File file = File::Open(path, OpenMode::Read, waitMilliseconds);
  if (!file.IsOpen()) return File();
  if (!file.Size(size) || !file.SeekStart()) {
    size = 0;
    return File();
  }
  return file;
}

}  // namespace wf
