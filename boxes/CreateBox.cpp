#include "boxes/CreateBox.h"

#include <utility>

#include "platform/FileLayer.h"

#include "boxes/FolderTree.h"

namespace wf {
namespace {

bool HoldsLineFeed(const std::string& text) { return text.find('\n') != std::string::npos; }

// Every stored field but the protected password must be non-empty and free of line feeds, or
// the record would read back with its fields shifted.
bool FitsSettingsFile(const TMailBox& box) {
  for (const std::string* field : {&box.GetName(), &box.GetEmail(), &box.GetPopServer(),
                                   &box.GetSmtpServer(), &box.GetPath()}) {
    if (field->empty() || HoldsLineFeed(*field)) return false;
  }
  return true;
}

// A box folder as a message shows it: without its final separators (the root stays).
std::string ShownFolder(std::string folder) {
  while (folder.size() > 1 && folder.back() == kPathSeparator) folder.pop_back();
  return folder;
}

// Adds the box's record (built beforehand) at the end of the settings file of the current
// folder. A record only partly written would merge with the next one: it is taken back. A
// settings file made here stays, empty, as the folders made before it do.
bool AppendRecord(File& settings, const std::string& record, Notifier& notifier) {
  const bool written = AppendOrTakeBack(settings, record, false);
  settings.Close();
  if (!written) ShowError(notifier, "Internal error  ");
  return written;
}

File OpenSettings(Notifier& notifier) {
  bool existed = false;
  File settings = OpenToAppend(kSettingsFileName, existed);
  if (!settings.IsOpen()) {
    ShowError(notifier, existed ? "Unable to open the configuration file  "
                                : "Unable to create the configuration file  ");
  }
  return settings;
}

// The record of a box that fits the settings file; empty, reported, when it does not or when
// its password cannot be sealed.
std::string CheckedRecord(const TMailBox& box, Notifier& notifier) {
  std::string record = FitsSettingsFile(box) ? SettingsRecordText(box) : std::string();
  if (record.empty()) ShowError(notifier, "Internal error  ");
  return record;
}

}  // namespace

std::vector<std::string> MissingBoxFolders(const std::string& boxFolder) {
  std::vector<std::string> missing;
  for (const char* folder : kFolderNames) {
    if (!DirectoryExists(FileInFolder(boxFolder, folder))) missing.emplace_back(folder);
  }
  return missing;
}

void SplitBoxFolder(const std::string& boxFolder, std::string& path, std::string& name) {
  const std::string folder = ShownFolder(boxFolder);
  const size_t last = folder.rfind(kPathSeparator);
  if (last == std::string::npos) {
    path.clear();
    name = folder;
  } else {
    path = folder.substr(0, last + 1);
    name = folder.substr(last + 1);
  }
}

std::string NotABoxFolderMessage(const std::string& boxFolder,
                                 const std::vector<std::string>& missing) {
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) list += i + 1 == missing.size() ? " and " : ", ";
    list += missing[i];
  }
  return "The folder " + ShownFolder(boxFolder) + " is not a box folder: it lacks " + list + ".";
}

std::string AlreadyABoxMessage(const std::string& boxFolder, const std::string& boxName) {
  return "The folder " + ShownFolder(boxFolder) + " is already open as the box " + boxName + ".";
}

std::string FirstMissingInputMessage(const SettingsRecord& record) {
  static const std::pair<size_t, const char*> kChecks[] = {
      {SettingsField::Name, "Please introduce name of the box"},
      {SettingsField::Email, "Please introduce e-mail address"},
      {SettingsField::Password, "Please introduce password"},
      {SettingsField::PopServer, "Please introduce POP-server"},
      {SettingsField::SmtpServer, "Please introduce SMTP-server"},
      {SettingsField::Path, "Please introduce path to the box folder"},
  };
  for (const auto& [field, message] : kChecks) {
    if (record[field].empty()) return message;
  }
  return std::string();
}

std::string LineBreakInputMessage(const SettingsRecord& record) {
  for (const std::string& field : record) {
    if (HoldsLineFeed(field)) return "Please remove the line break from the box settings";
  }
  return std::string();
}

std::string InputProblem(const SettingsRecord& record) {
  std::string problem = FirstMissingInputMessage(record);
  if (problem.empty()) problem = LineBreakInputMessage(record);
  return problem;
}

bool TMailBox::CreateOnDisk(Notifier& notifier, bool* folderExists) const {
  if (folderExists != nullptr) *folderExists = false;
  // Built first, so that a password that cannot be sealed leaves nothing half made.
  const std::string record = CheckedRecord(*this, notifier);
  if (record.empty()) return false;
  // Path ends with the separator, so this is the box folder without its final one.
  const std::string boxFolder = Path + Name;
  if (DirectoryExists(boxFolder)) {
    if (folderExists != nullptr) *folderExists = true;
    notifier.MessageBox(
        "Error", "Directory " + boxFolder + " already exists!" + " Please use another path. ",
        NoticeIcon::Information);
    return false;
  }

  File settings = OpenSettings(notifier);
  if (!settings.IsOpen()) return false;

  // The settings file is let go before each report, which waits for the user.
  if (!ForceDirectories(boxFolder)) {
    settings.Close();
    ShowError(notifier, "Can't create directory!  ");
    return false;
  }
  for (const char* folder : kFolderNames) {
    if (!CreateDir(boxFolder + kPathSeparator + folder)) {
      settings.Close();
      ShowError(notifier, "Internal error  ");
      return false;
    }
  }

  return AppendRecord(settings, record, notifier);
}

bool TMailBox::OpenOnDisk(Notifier& notifier) const {
  const std::string record = CheckedRecord(*this, notifier);
  if (record.empty()) return false;
  const std::string boxFolder = Path + Name;
  const std::vector<std::string> missing = MissingBoxFolders(boxFolder);
  if (!missing.empty()) {
    ShowError(notifier, NotABoxFolderMessage(boxFolder, missing));
    return false;
  }
  File settings = OpenSettings(notifier);
  if (!settings.IsOpen()) return false;
  return AppendRecord(settings, record, notifier);
}

}  // namespace wf
