#pragma once

#include <string>
#include <vector>

#include "transfer/Clients.h"

namespace wf {

// The mail as it goes on the wire, CR LF line ends: From "name <address>", To, Subject, Date,
// Message-ID, MIME-Version and a text/plain body ("us-ascii" when the text is pure ASCII,
// UTF-8 quoted-printable otherwise). CR and LF are taken out of every header value first.
std::string ComposeMail(const OutgoingMail& mail);

// The envelope recipients of a typed To text: its addresses separated by commas or
// semicolons, each the part between angle brackets when it has one.
std::vector<std::string> EnvelopeRecipients(const std::string& to);

// The text without CR and LF.
std::string WithoutLineBreaks(const std::string& text);

}  // namespace wf
