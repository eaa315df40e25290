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

}  // namespace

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

bool TMailBox::CreateOnDisk(Notifier& notifier) const {
  // Built first, so that a password that cannot be sealed leaves nothing half made.
  const std::string record = FitsSettingsFile(*this) ? SettingsRecordText(*this) : std::string();
  if (record.empty()) {
    ShowError(notifier, "Internal error  ");
    return false;
  }
  // Path ends with the separator, so this is the box folder without its final one.
  const std::string boxFolder = Path + Name;
  if (DirectoryExists(boxFolder)) {
    notifier.MessageBox(
        "Error", "Directory " + boxFolder + " already exists!" + " Please use another path. ",
        NoticeIcon::Information);
    return false;
  }

  bool existed = false;
  File settings = OpenToAppend(kSettingsFileName, existed);
  if (!settings.IsOpen()) {
    ShowError(notifier, existed ? "Unable to open the configuration file  "
                                : "Unable to create the configuration file  ");
    return false;
  }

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

  // A record only partly written would merge with the next one: it is taken back. A settings
  // file made here stays, empty, as the folders made before it do.
  const bool written = AppendOrTakeBack(settings, record, false);
  settings.Close();
  if (!written) ShowError(notifier, "Internal error  ");
  return written;
}

}  // namespace wf
