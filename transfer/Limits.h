#pragma once

#include <cstddef>
#include <cstdint>

// Every bound the transfer puts on what a server sends, in one place, each with its reason.
// A value here is what the code checks against; a text that names a bound is made from it.

namespace wf {

// ---- Time ----

// How long a silent server is waited for (whole seconds count; lowered by tests only).
inline constexpr long kServerTimeoutMs = 60000;
// A transfer may take kGraceTimeouts time-outs for its dialogue, and one second more for each
// kSlowestRate bytes it moves.
inline constexpr long kGraceTimeouts = 3;
// The slowest average a transfer may keep, in bytes a second: far below any real link (a modem
// moves 5 KB a second), so a server that sends a byte now and then is ended within a time its
// bytes bound, while a 25 MB message on the slowest link still has seven hours.
inline constexpr long long kSlowestRate = 1024;

// ---- Answers ----

// The reply lines of one POP3 command or one SMTP message's dialogue (greeting, capabilities,
// answers), which curl hands to the header callback: a sound server sends a few hundred bytes,
// so this is far past any of them and still no burden when a server sends without end.
inline constexpr size_t kMaxResponseBytes = 64 * 1024;
// What a failure's text quotes of the server's refusal: enough for what a server says of one;
// a longer reply is cut.
inline constexpr size_t kMaxReplyBytes = 300;
// What TOP n 0 may send: the header of one message.
inline constexpr size_t kMaxTopBytes = 1024 * 1024;
// A UIDL line is a number and an identifier of at most 70 bytes.
inline constexpr size_t kMaxListLineBytes = 1024;
// The whole UIDL list: room for about half a million messages.
inline constexpr long long kMaxListBytes = 32LL << 20;
static_assert(kMaxListBytes < UINT32_MAX);

// ---- Messages ----

// The largest message a receive takes: well above what mail servers accept for delivery
// (commonly 25 to 50 MB), and small enough that the message and its parsed text fit in the
// memory of any desktop. A larger one stays on the server.
inline constexpr long long kMaxMessageBytes = 100LL << 20;

// Bounds on the headers of a message and of its parts. The parser keeps every header field, and
// the parse of one field (a Subject's words, an address list) grows to many times its bytes, so
// an 88 MB header of short lines took gigabytes. Real headers have a few hundred lines and rarely
// pass 100 KB (where Postfix stops a header; Exchange stops at 256 KB); a part's header has a
// handful of lines; a message has tens of parts, a digest a few hundred.
inline constexpr long long kMaxHeaderLines = 10000;         // one header, folded lines counted
inline constexpr long long kMaxHeaderBytes = 256LL << 10;   // one header
inline constexpr long long kMaxAllHeaderLines = 100000;     // every header of the message
inline constexpr long long kMaxAllHeaderBytes = 4LL << 20;  // every header of the message
inline constexpr long long kMaxParts = 10000;               // part headers after the message's
inline constexpr long long kMaxContainers = 1000;           // multiparts and inner messages
inline constexpr size_t kMaxBoundaryBytes = 1000;           // a part boundary (70 in practice)
// A header value longer than this is cut: nothing legitimate comes near it, and every copy made
// while decoding one stays bounded.
inline constexpr size_t kHeaderValueLimit = 1 << 20;

// Attachments stored per message; the parts after them are counted in attachmentsLeftOut and not
// written, and the message is stored all the same.
inline constexpr size_t kMaxAttachments = 1000;
// The names one receive's memo of next numbers keeps before it starts again: a receive of many
// differently named attachments holds no more, and a name not in the memo is only slower found.
inline constexpr size_t kMemoLimit = 10000;

// ---- Files of the box ----

// How far back from its end a folder file is read for the records stored last (the Inbox, for a
// message the received list lacks that a receive which could not list it stored): those records
// are the file's last ones, and the read stays short whatever the Inbox's size.
inline constexpr long long kFolderTailBytes = 4LL << 20;
// The received list's size rule: one read past this many bytes keeps, when written back, only
// the entries the server still lists, so that the list does not grow for ever.
inline constexpr long long kReceivedListLimit = 32768;

}  // namespace wf
