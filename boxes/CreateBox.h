#pragma once

#include <string>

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

}  // namespace wf
