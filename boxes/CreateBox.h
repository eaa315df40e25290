#pragma once

#include <string>
#include <vector>

#include "boxes/MailBox.h"

namespace wf {

// The box dialog's input checks, in the order the dialog runs them. Each gives the plain
// message to show, or an empty text when the values pass.

// The first empty input among name, e-mail address, password, POP3 server, SMTP server and
// path. Blanks count as characters.
std::string FirstMissingInputMessage(const SettingsRecord& record);

// A line feed in any value would split the box's record in the settings file.
std::string LineBreakInputMessage(const SettingsRecord& record);

// Every check in its order: the message of the first that fails, or an empty text.
std::string InputProblem(const SettingsRecord& record);

// The five folders of a box (Inbox, Outbox, Sent, Trash, Drafts) that boxFolder lacks, in that
// order; all five when boxFolder is no folder.
std::vector<std::string> MissingBoxFolders(const std::string& boxFolder);

// Splits a box folder (with or without final separators) into the folder it lies in, ending with
// the separator, and its own name; the name is empty for the root.
void SplitBoxFolder(const std::string& boxFolder, std::string& path, std::string& name);

// The refusals of a folder opened as a box; boxFolder is shown without its final separator.
std::string NotABoxFolderMessage(const std::string& boxFolder,
                                 const std::vector<std::string>& missing);
std::string AlreadyABoxMessage(const std::string& boxFolder, const std::string& boxName);

}  // namespace wf
