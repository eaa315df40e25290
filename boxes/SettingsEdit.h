#pragma once

#include <string>

#include "platform/Notifier.h"

#include "boxes/MailBox.h"

namespace wf {

// Changes one box's record in the settings file at path with one atomic rewrite of the file;
// every other byte stays as it was. The record is the one that reads back as box: the
// ordinal-th record (from 0) when it does, else the only one that does. Every failure is
// reported, and leaves the file as it was.

// Puts the record of replacement in place of box's.
bool ReplaceSettingsRecord(const std::string& path, int ordinal, const TMailBox& box,
                           const TMailBox& replacement, Notifier& notifier);
// Takes box's record out.
bool RemoveSettingsRecord(const std::string& path, int ordinal, const TMailBox& box,
                          Notifier& notifier);

}  // namespace wf
