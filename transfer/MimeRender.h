#pragma once

#include <string>
#include <string_view>

#include "transfer/Clients.h"

namespace wf {

void EnsureGMimeInit();

// What a downloaded message becomes: header lines unfolded and decoded to UTF-8, the sender
// and subject likewise, the HTML part (else the plain-text part) as body lines in UTF-8, and
// every attachment written into attachFolder under a safe, new name. A message that cannot be
// parsed keeps its raw text as body. An empty attachFolder stores no attachment.
ReceivedMail RenderMail(std::string_view raw, const std::string& attachFolder);

// The name an attachment is stored under: the last path component of what the message
// proposes, without control bytes or leading dots; "attachment" when nothing is left.
std::string SafeAttachmentName(std::string_view proposed);

// Decoded text to UTF-8: valid UTF-8 stays, anything else is read as ISO-8859-1.
std::string ToUtf8(std::string_view text);

}  // namespace wf
