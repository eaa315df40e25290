#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Notifier.h"

namespace wf {

// A box's seven texts in settings-file order: name, e-mail address, password, POP3 server,
// SMTP server, flag text ("y": delete from the server, or "n"), path.
namespace SettingsField {
enum : size_t { Name, Email, Password, PopServer, SmtpServer, DeleteFlag, Path };
}
inline constexpr size_t kSettingsFieldCount = SettingsField::Path + 1;
using SettingsRecord = std::array<std::string, kSettingsFieldCount>;

inline constexpr const char* kSettingsFileName = "config.wfcf";

// The settings of one box. Its values change only when the boxes manager replaces them
// ("Properties of the box...").
class TMailBox {
 public:
  // The flag text (SettingsField::DeleteFlag) is not kept: the flag comes as deleteFromServer.
  // A path that does not end with the separator gets one.
  TMailBox(const SettingsRecord& record, bool deleteFromServer);

  const std::string& GetName() const { return Name; }
  const std::string& GetEmail() const { return Email; }
  const std::string& GetPassword() const { return Password; }
  const std::string& GetPopServer() const { return PopServer; }
  const std::string& GetSmtpServer() const { return SmtpServer; }
  const std::string& GetPath() const { return Path; }
  bool GetDeleteFromServer() const { return DeleteFromServer; }

  // Path + Name + separator.
  std::string GetBoxFolder() const;

  // Makes the box folder with its five folders and appends the box's record to the settings
  // file of the current folder; reports every failure itself. folderExists, when given, tells
  // whether the refusal was that the box folder is there already.
  bool CreateOnDisk(Notifier& notifier, bool* folderExists = nullptr) const;
  // Takes the box folder that is already on disk, with its five folders, as this box: appends the
  // box's record to the settings file of the current folder and leaves the folder and all in it as
  // they are. A folder without its five folders is refused. Reports every failure itself.
  bool OpenOnDisk(Notifier& notifier) const;

  bool operator==(const TMailBox&) const = default;

 private:
  std::string Name;
  std::string Email;
  std::string Password;
  std::string PopServer;
  std::string SmtpServer;
  std::string Path;
  bool DeleteFromServer;
};

// The bytes of a box's settings record (the password field protected).
std::string SettingsRecordText(const TMailBox& box);

struct SettingsEntry {
  SettingsRecord record;  // the password already unprotected
  bool flag;
};

// Splits settings-file bytes into records.
std::vector<SettingsEntry> ParseSettings(std::string_view data);

// Where one record lies in settings-file bytes: from the first byte of its name to the end of
// the line feeds after its last field (the next record's name, or the end of the data).
struct SettingsSpan {
  size_t begin;
  size_t end;
};

// The records of ParseSettings, in the same order, as spans of data.
std::vector<SettingsSpan> SettingsRecordSpans(std::string_view data);

enum class SettingsReadResult { Missing, Read, Unreadable };

// Reads the settings file (by default "config.wfcf" of the current folder).
SettingsReadResult ReadSettingsFile(std::vector<SettingsEntry>& entries,
                                    const std::string& path = kSettingsFileName);

// The settings file that start-up reads: "config.wfcf" in the working folder.
std::string SettingsFilePath(const std::string& workingFolder);

}  // namespace wf
