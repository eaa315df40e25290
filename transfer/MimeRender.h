#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/WfMessage.h"

#include "transfer/Clients.h"

namespace wf {

void EnsureGMimeInit();

// What a downloaded message becomes: header lines unfolded and decoded to UTF-8, the sender
// and subject likewise, the HTML part (the plain-text part instead when there is no HTML part,
// or only a blank one) as body in UTF-8 with CR LF line ends, and every attachment written into
// attachFolder under a safe, new name, at most kMaxAttachments of them. A message that cannot be
// parsed keeps its raw text as body. An empty attachFolder stores no attachment.
ReceivedMail RenderMail(std::string_view raw, const std::string& attachFolder);
// The same for a message downloaded into the file at path, which is read as needed rather than
// held in memory: the body is the one copy of its text, and attachments go from the file to
// theirs in pieces. Throws TransferFailure when the file cannot be read, or with kCancelledText
// once cancel is set, checked between parts and while one is copied; the attachments written
// for the message by then are removed.
ReceivedMail RenderMailFile(const std::string& path, const std::string& attachFolder,
                            const CancelToken& cancel = {});

// Attachments stored per message; the parts after them are counted in attachmentsLeftOut and not
// written, and the message is stored all the same.
inline constexpr size_t kMaxAttachments = 1000;

// The value of the first header line called name, without the blanks after its colon. A header
// is known by its whole name, in any case, so that "Topic:" is no recipient and "Date:Mon" keeps
// its first letter. False, value untouched, when no line has that name.
bool HeaderValue(const std::vector<std::string>& lines, std::string_view name, std::string& value);

// The record of a received message: identifier, sender, the "To" and "Date" header values,
// subject, and the body, whose text it shares.
TWfMessage ReceivedMessage(const ReceivedMail& mail, const std::string& identifier);

// The name an attachment is stored under: the last path component of what the message
// proposes, without control characters, invisible format characters (such as the right-to-left
// override that would show "invoice\u202Etxt.exe" as "invoiceexe.txt") or leading dots;
// "attachment" when nothing is left.
std::string SafeAttachmentName(std::string_view proposed);

// Decoded text to UTF-8: valid UTF-8 stays, anything else is read as ISO-8859-1.
std::string ToUtf8(std::string_view text);

}  // namespace wf
