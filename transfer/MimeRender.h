#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/WfMessage.h"

#include "transfer/Attachments.h"
#include "transfer/Clients.h"
#include "transfer/Limits.h"

namespace wf {

void EnsureGMimeInit();

// Follows a message's bytes as they arrive, line by line, through its header and the headers of
// its parts (after each boundary a multipart declares, and at the start of an inner message),
// and tells when they pass a bound, before any of it is parsed. It errs on the side of counting:
// a line that might be a boundary or a header line is taken for one. Memory: the line at hand
// (at most a header's bound) and the boundaries.
class HeaderScan {
 public:
  // False once the bytes so far pass a bound; Why() then says which, as in "a header of more
  // than 10000 lines". Later bytes are not looked at.
  bool Feed(std::string_view bytes);
  bool Over() const { return !why_.empty(); }
  const std::string& Why() const { return why_; }

 private:
  void EndLine();
  void HeaderLine(std::string_view line);
  void BodyLine(std::string_view line);
  void StartBlock(bool whole, bool digestPart);
  void EndField();
  void EndBlock();
  void Refuse(std::string why);

  bool inHeader_ = true;
  bool countAll_ = true;  // the message's own header: every line counts
  bool digestPart_ = false;
  std::string line_;  // the line at hand, up to what its test needs
  long long lineBytes_ = 0;
  bool lineBlankTail_ = true;  // past what line_ keeps, only blanks
  long long blockLines_ = 0;
  long long blockBytes_ = 0;
  long long allLines_ = 0;
  long long allBytes_ = 0;
  long long parts_ = 0;
  long long containers_ = 0;
  bool inContentType_ = false;
  std::string contentType_;
  std::vector<std::string> contentTypes_;             // of the header at hand
  std::unordered_map<std::string, bool> boundaries_;  // "--" and the boundary: of a digest
  std::string why_;
};

// What a downloaded message becomes: header lines unfolded and decoded to UTF-8, the sender
// and subject likewise, the HTML part (the plain-text part instead when there is no HTML part,
// or only a blank one) as body in UTF-8 with CR LF line ends, and every attachment written into
// attachFolder under a safe, new name, at most kMaxAttachments of them. A message that cannot be
// parsed keeps its raw text as body. An empty attachFolder stores no attachment. Throws
// MessageTooLarge, before parsing, for headers past the bounds of HeaderScan. names: the
// receive's (see AttachmentNames); none, one for this message alone. Throws TransferFailure with
// kCancelledText once cancel is set, checked before the parse, between parts and while an
// attachment is copied; the attachments written for the message by then are removed.
ReceivedMail RenderMail(std::string_view raw, const std::string& attachFolder,
                        AttachmentNames* names = nullptr, const CancelToken& cancel = {});
// The same for a message downloaded into the file at path, which is read as needed rather than
// held in memory: the body is the one copy of its text, and attachments go from the file to
// theirs in pieces. Throws TransferFailure when the file cannot be read, or with kCancelledText
// once cancel is set, checked between parts and while one is copied, or when a read of the
// file fails; the attachments written for the message by then are removed.
ReceivedMail RenderMailFile(const std::string& path, const std::string& attachFolder,
                            const CancelToken& cancel = {}, AttachmentNames* names = nullptr);

// The value of the first header line called name, without the blanks after its colon. A header
// is known by its whole name, in any case, so that "Topic:" is no recipient and "Date:Mon" keeps
// its first letter. False, value untouched, when no line has that name.
bool HeaderValue(const std::vector<std::string>& lines, std::string_view name, std::string& value);

// The record of a received message: identifier, sender, the "To" and "Date" header values,
// subject, and the body, whose text it shares.
TWfMessage ReceivedMessage(const ReceivedMail& mail, const std::string& identifier);

// Decoded text to UTF-8: valid UTF-8 stays, anything else is read as ISO-8859-1.
std::string ToUtf8(std::string_view text);

}  // namespace wf
