#include "boxes/MailBox.h"

#include <utility>

#include "platform/FileLayer.h"

#include "boxes/PasswordProtection.h"

namespace wf {
namespace {

constexpr char kLineFeed = '\n';

// A record whose path field is empty (a damaged file) has no last character to test; it is
// given the working folder, where a relative path would lead too.
std::string PathOrWorkingFolder(const std::string& path) {
  if (!path.empty()) return path;
  std::string current = GetCurrentDir();
  return current.empty() ? std::string(".") : current;
}

}  // namespace

TMailBox::TMailBox(const SettingsRecord& record, bool deleteFromServer)
    : Name(record[SettingsField::Name]),
      Email(record[SettingsField::Email]),
      Password(record[SettingsField::Password]),
      PopServer(record[SettingsField::PopServer]),
      SmtpServer(record[SettingsField::SmtpServer]),
      Path(PathOrWorkingFolder(record[SettingsField::Path])),
      DeleteFromServer(deleteFromServer) {
  if (Path.back() != kPathSeparator) Path.push_back(kPathSeparator);
}

std::string TMailBox::GetBoxFolder() const { return Path + Name + kPathSeparator; }

std::string SettingsRecordText(const TMailBox& box) {
  const std::string password = ProtectPassword(box.GetPassword());
  if (password.empty()) return std::string();
  std::string text;
  for (const std::string* field :
       {&box.GetName(), &box.GetEmail(), &password, &box.GetPopServer(), &box.GetSmtpServer()}) {
    text += *field;
    text += kLineFeed;
  }
  text += box.GetDeleteFromServer() ? "y" : "n";
  text += kLineFeed;
  text += box.GetPath();
  text += "\n\n\n";
  return text;
}

namespace {

// One pass over the records: onRecord gets each record's seven fields as stored, and its span.
template <class OnRecord>
void ScanSettings(std::string_view data, OnRecord onRecord) {
  size_t pos = 0;
  auto skipLineFeeds = [&] {
    while (pos < data.size() && data[pos] == kLineFeed) ++pos;
  };
  skipLineFeeds();
  while (pos < data.size()) {
    const size_t begin = pos;
    SettingsRecord record{};
    for (std::string& field : record) {
      if (pos >= data.size()) break;  // a record cut short keeps its remaining fields empty
      size_t end = data.find(kLineFeed, pos);
      if (end == std::string_view::npos) end = data.size();
      field.assign(data.substr(pos, end - pos));
      pos = end;
      skipLineFeeds();
    }
    onRecord(std::move(record), SettingsSpan{begin, pos});
  }
}

}  // namespace

std::vector<SettingsEntry> ParseSettings(std::string_view data) {
  std::vector<SettingsEntry> entries;
  ScanSettings(data, [&](SettingsRecord record, SettingsSpan) {
    SettingsEntry entry{std::move(record), false};
    entry.flag = entry.record[SettingsField::DeleteFlag] == "y";
    std::string& password = entry.record[SettingsField::Password];
    password = UnprotectPassword(password);
    entries.push_back(std::move(entry));
  });
  return entries;
}

std::vector<SettingsSpan> SettingsRecordSpans(std::string_view data) {
  std::vector<SettingsSpan> spans;
  ScanSettings(data, [&](SettingsRecord, SettingsSpan span) { spans.push_back(span); });
  return spans;
}

SettingsReadResult ReadSettingsFile(std::vector<SettingsEntry>& entries, const std::string& path) {
  entries.clear();
  if (!FileExists(path)) {
    // Something that is not a file standing in its place cannot be read either.
    return DirectoryExists(path) ? SettingsReadResult::Unreadable : SettingsReadResult::Missing;
  }
  std::string data;
  {
    File file = File::Open(path, OpenMode::Read);
    if (!file.IsOpen() || !file.ReadAll(data)) return SettingsReadResult::Unreadable;
  }
  entries = ParseSettings(data);
  return SettingsReadResult::Read;
}

std::string SettingsFilePath(const std::string& workingFolder) {
  return FileInFolder(workingFolder, kSettingsFileName);
}

}  // namespace wf
