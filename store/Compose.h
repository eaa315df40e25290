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

// Whether a typed To names anyone: something other than blanks and the separators of a list.
bool NamesRecipient(std::string_view to);

// How many whole records the box's Outbox holds (0 when it has no message file or cannot be read:
// the send tells what is wrong with it), waiting up to waitMilliseconds for another holder. The
// file is let go before this returns.
int CountOutboxMessages(const std::string& boxFolder, int waitMilliseconds);

// How long a save waits for the Outbox while a send reads or replaces it, or a listing reads it.
inline constexpr int kOutboxWaitMilliseconds = 2000;

// Appends one record ("message id", today's date) to the box's Outbox message file, waiting up
// to waitMilliseconds for another holder of it. Reports every failure itself, once the file is
// let go, and returns false; a failed write leaves the file as it was.
bool SaveMessage(const std::string& boxFolder, std::string_view from, std::string_view to,
                 std::string_view subject, std::string_view body, Notifier& notifier,
                 int waitMilliseconds = kOutboxWaitMilliseconds);

}  // namespace wf
