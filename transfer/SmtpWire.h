#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "transfer/Clients.h"

namespace wf {

// Whether the last reply to EHLO among a connection's reply lines (greeting, EHLO before and
// after STARTTLS, login) lists the keyword (upper case): only what the server said last counts.
bool LastEhloOffers(const std::string& lines, std::string_view keyword);

// The message text as the DATA phase sends it: every line that starts with a dot gets one more,
// a bare CR or LF becomes CR LF, and the text ends with CR LF and the line ".".
std::string DataPhaseText(std::string_view text);

// A command loop over the logged-in connection that libcurl hands over after CURLOPT_CONNECT_ONLY
// (curl_easy_send and curl_easy_recv): every wait is cut into slices of a tenth of a second so
// that a cancel ends it, and a server silent for timeoutMs, or one that takes longer than three
// time-outs and a second for each slowestRate bytes for one exchange, is given up.
class SmtpWire {
 public:
  SmtpWire(CURL* easy, CancelToken cancel, long timeoutMs, long long slowestRate);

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

  CURL* easy_;
  CancelToken cancel_;
  long timeoutMs_;
  long long slowestRate_;
  std::string buffer_;   // received and not yet handed out
  long long moved_ = 0;  // bytes sent and received in this exchange
  long long exchangeStartMs_ = 0;
  long long lastProgressMs_ = 0;
};

}  // namespace wf
