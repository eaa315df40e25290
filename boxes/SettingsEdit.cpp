#include "boxes/SettingsEdit.h"

#include <optional>
#include <vector>

#include "platform/FileLayer.h"

namespace wf {
namespace {

// The span of box's record in data, or none.
std::optional<SettingsSpan> FindRecord(std::string_view data, int ordinal, const TMailBox& box) {
  const std::vector<SettingsEntry> entries = ParseSettings(data);
  const std::vector<SettingsSpan> spans = SettingsRecordSpans(data);
  std::vector<size_t> matches;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (TMailBox(entries[i].record, entries[i].flag) == box) matches.push_back(i);
  }
  for (size_t i : matches) {
    if (static_cast<int>(i) == ordinal) return spans[i];
  }
  // Elsewhere only when it cannot be mistaken for another box's record.
  if (matches.size() == 1) return spans[matches.front()];
  return std::nullopt;
}

// replacement: the bytes to put in place of the record; empty takes it out. Gives the failure's
// message, empty on success.
std::string RewriteRecord(const std::string& path, int ordinal, const TMailBox& box,
                          const std::string& replacement) {
  const auto pathLock = LockPath(path);
  // Held until the new file is in place, so that no other open of the client's can add a record
  // that the rewrite would then drop.
  File file = File::Open(path, OpenMode::Read);
  std::string data;
  if (!file.IsOpen() || !file.ReadAll(data)) return "Unable to open the configuration file  ";
  const std::optional<SettingsSpan> span = FindRecord(data, ordinal, box);
  if (!span) return "Unable to find the box in the configuration file  ";
  std::string rewritten;
  rewritten.reserve(data.size() + replacement.size());
  rewritten.append(data, 0, span->begin);
  rewritten.append(replacement);
  rewritten.append(data, span->end, std::string::npos);
  if (ReplaceFileAtomically(path, rewritten) != ReplaceResult::Ok) {
    return "Unable to write the configuration file  ";
  }
  return std::string();
}

// The file and its lock are let go before the report, which waits for the user.
bool Reported(const std::string& failure, Notifier& notifier) {
  if (failure.empty()) return true;
  ShowError(notifier, failure);
  return false;
}

}  // namespace

bool ReplaceSettingsRecord(const std::string& path, int ordinal, const TMailBox& box,
                           const TMailBox& replacement, Notifier& notifier) {
  const std::string record = SettingsRecordText(replacement);
  if (record.empty()) {
    ShowError(notifier, "Unable to protect the password  ");
    return false;
  }
  // A value that would not read back as typed (an empty field, a line feed) would shift the
  // fields of this record and of every record after it.
  const std::vector<SettingsEntry> readBack = ParseSettings(record);
  if (readBack.size() != 1 || !(TMailBox(readBack[0].record, readBack[0].flag) == replacement)) {
    ShowError(notifier, "Internal error  ");
    return false;
  }
  return Reported(RewriteRecord(path, ordinal, box, record), notifier);
}

bool RemoveSettingsRecord(const std::string& path, int ordinal, const TMailBox& box,
                          Notifier& notifier) {
  return Reported(RewriteRecord(path, ordinal, box, std::string()), notifier);
}

}  // namespace wf
