#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/Clients.h"

namespace wf {

// Whether the last reply to EHLO among a connection's reply lines (greeting, EHLO before and
// after STARTTLS, login) lists the keyword (upper case): only what the server said last counts.
bool LastEhloOffers(const std::string& lines, std::string_view keyword);

// The message text as the DATA phase sends it: every line that starts with a dot gets one more,
// a bare CR or LF becomes CR LF, and the text ends with CR LF and the line ".".
std::string DataPhaseText(std::string_view text);

class CurlSession;

// A command loop over the logged-in connection that libcurl hands over after CURLOPT_CONNECT_ONLY
// (the session's Send and Receive): every wait is the session's, cut into slices that a cancel
// ends, and a server silent for the session's time-out, or one that takes longer than three
// time-outs and a second for each slowest rate's bytes for one exchange, is given up.
class SmtpWire {
 public:
  explicit SmtpWire(CurlSession& session);

  struct Reply {
    int code = 0;
    std::string lines;  // as received, CR LF included
  };
  // Writes all of bytes. Throws TransferFailure.
  void Send(std::string_view bytes);
  // Reads the next reply, of one or more lines. Throws TransferFailure, also for a reply past
  // kMaxResponseBytes or one that is not SMTP.
  Reply Read();
  // Starts the clock of one exchange (a group of commands and their replies).
  void StartExchange();

 private:
  // Waits until the socket can be read (forWrite false) or written; throws on cancel, silence
  // or the exchange's bound.
  void Wait(bool forWrite);
  [[noreturn]] void Lost();

  CurlSession& session_;
  std::string buffer_;   // received and not yet handed out
  long long moved_ = 0;  // bytes sent and received in this exchange
  long long exchangeStartMs_ = 0;
  long long lastProgressMs_ = 0;
};

}  // namespace wf
