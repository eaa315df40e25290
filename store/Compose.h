#pragma once

#include <string>
#include <string_view>

#include "platform/FileLayer.h"
#include "platform/Notifier.h"

namespace wf {

class TBoxesManager;

// "Write a new message" needs a box to write into: false, after telling the user, when there
// is none.
bool CanWriteMessage(const TBoxesManager& boxes, Notifier& notifier);

// The Outbox message file of a box folder (which ends with the separator).
std::string OutboxMessageFile(const std::string& boxFolder);

// Line breaks of an editor's text as the message file keeps them: every LF that has no CR
// before it gets one.
std::string BodyWithCrLf(std::string_view text);

// Appends text at the end of a message file held open for writing, with one write, and flushes
// it. When that fails the file is put back as it was (removed when created is true, since the
// caller made it for this text), so that no half record is left for the readers to trip on.
bool AppendToMessageFile(File& file, std::string_view text, bool created);

// Appends one record ("message id", today's date) to the box's Outbox message file. Reports
// every failure itself and returns false; a failed write leaves the file as it was.
bool SaveMessage(const std::string& boxFolder, std::string_view from, std::string_view to,
                 std::string_view subject, std::string_view body, Notifier& notifier);

}  // namespace wf
