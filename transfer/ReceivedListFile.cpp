#include "transfer/ReceivedListFile.h"

#include <utility>

#include "platform/FileLayer.h"

namespace wf {

ReceivedListFile::ReceivedListFile(std::string path, Pauses& pauses, int waitMilliseconds)
    : path_(std::move(path)), pauses_(pauses), waitMilliseconds_(waitMilliseconds) {}

bool ReceivedListFile::Load() {
  if (FileExists(path_) || DirectoryExists(path_)) {
    std::string data;
    long long size = 0;
    {
      // A folder at its name, or a file that cannot be opened or read, is told by the caller.
      File file = FileExists(path_) ? File::Open(path_, OpenMode::Read) : File();
      if (!file.IsOpen() || !file.Size(size) || !file.SeekStart() || !file.ReadAll(data))
        return false;
    }
    readSize_ = size;
    list_.Load(data);
    readBytes_ = std::move(data);
    endsLine_ = readBytes_.empty() || readBytes_.back() == '\n';
  }
  loaded_ = true;
  return true;
}

void ReceivedListFile::SetListed(const std::vector<std::string>& identifiers) {
  std::string lines;  // one block, not a string for each
  for (const auto& id : identifiers) (lines += id) += '\n';
  listed_.Load(lines);
}

bool ReceivedListFile::Append(std::string_view identifier) {
  return Append(std::vector<std::string_view>{identifier});
}

bool ReceivedListFile::Append(const std::vector<std::string_view>& identifiers) {
  if (identifiers.empty()) return true;
  std::string lines = endsLine_ ? std::string() : std::string("\n");
  for (std::string_view identifier : identifiers) (lines += identifier) += '\n';
  if (AppendToFile(path_, lines, waitMilliseconds_) != AppendResult::Ok) return false;
  for (std::string_view identifier : identifiers) list_.Add(identifier);
  endsLine_ = true;
  appended_ = true;
  return true;
}

bool ReceivedListFile::WriteBack() {
  writtenBack_ = true;
  const bool prune = Prunes() && !listed_.Entries().empty();
  const std::string text = list_.Text(prune ? &listed_ : nullptr);
  if (FileExists(path_)) pauses_.Pause(200);
  // A recheck that found nothing new leaves the file as it was, without a rewrite and flush.
  const bool unchanged = !appended_ && text == readBytes_ && FileExists(path_);
  return unchanged || ReplaceFileAtomically(path_, text) == ReplaceResult::Ok;
}

}  // namespace wf
