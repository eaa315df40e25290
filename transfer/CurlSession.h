#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "transfer/CertificatePins.h"
#include "transfer/Clients.h"
#include "transfer/Limits.h"

namespace wf {

// One easy handle on a private multi handle: the connection (and a POP3 login) lives on across
// transfers, and every wait is cut into short slices so that a cancel ends it at once.
class CurlSession {
 public:
  // caFile: a CA bundle trusted instead of the system's; empty for the system's (tests only).
  // timeoutMs: how long a silent server is waited for (whole seconds; lowered by tests only).
  // slowestRate: the lowest average a transfer may keep, in bytes a second (raised by tests).
  explicit CurlSession(CancelToken cancel, std::string caFile = {},
                       long timeoutMs = kServerTimeoutMs, long long slowestRate = kSlowestRate);
  ~CurlSession();
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  CURL* Easy() { return easy_; }
  // Sets the common options again: time-outs, TLS, cancel hook, URL. With tlsRequired nothing
  // after the greeting goes out unless the connection is encrypted; without it STARTTLS is used
  // when the server offers it. A server whose key the user chose to trust (TrustKey) is checked
  // by that key alone: any other is refused in the handshake, before anything of a login.
  void Prepare(CURLU* url, bool tlsRequired);
  // Runs the transfer set on the handle. Throws TransferFailure with the reason in words a
  // user understands (CertificateRefused for a certificate refused), and the server's own reply
  // (the last of replies, the response lines the caller gathered) where it says why it refused.
  void Perform(const std::string* replies = nullptr);
  // What curl said of the last Perform (CURLE_OK when it went through).
  CURLcode LastResult() const { return result_; }
  // True when the last Perform was ended for going slower than the slowest rate allows, which
  // its failure's text gives as "The server was too slow (under 1 KB a second)".
  bool TooSlow() const { return tooSlow_; }
  // The slowest rate in words: "1 KB a second".
  std::string SlowestRateText() const;
  // True when the last transfer had to open a new connection.
  bool OpenedConnection();
  void Reset();  // closes every connection
  // Runs the connect phase set with CURLOPT_CONNECT_ONLY (the greeting, the
  // handshakes and the login) as Perform runs a transfer, and keeps the connection it made for
  // curl_easy_send and curl_easy_recv until Reset. Throws as Perform does.
  void PerformConnectOnly(const std::string* replies = nullptr);

  // Waits for the kept connection to take or give bytes in slices of a tenth of a second, so
  // that a cancel ends the wait; false when the wait of waitMs passed. Throws on a cancel.
  bool WaitForSocket(bool toWrite, long waitMs);
  // curl_easy_send and curl_easy_recv on the kept connection.
  CURLcode Send(const char* data, size_t size, size_t& sent);
  CURLcode Receive(char* data, size_t size, size_t& received);
  bool Cancelled() const { return cancel_->load(); }
  long TimeoutMs() const { return timeoutMs_; }
  long long SlowestRate() const { return slowestRate_; }

 private:
  void Create();
  void Destroy();
  std::string Reason(CURLcode result, const std::string& replies) const;
  std::string CertificateReason() const;
  CancelToken cancel_;
  std::string caFile_;
  long timeoutMs_;
  long long slowestRate_;
  std::string host_;  // of the last Prepare, without brackets
  std::string scheme_;
  int port_ = 0;
  // The trust file read for the server of the last Prepare (once for each server): the key
  // pinned for it, and whether the file could not be used.
  std::string pinnedFor_;
  std::string pin_;
  PinState pinState_ = PinState::None;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  CURLcode result_ = CURLE_OK;
  bool tooSlow_ = false;
  bool keepAttached_ = false;  // the handle stays on the multi handle, which keeps its connection
};

void EnsureCurlInit();

// Builds scheme://host:port/path with curl's URL parser, so that no outside text can change
// the parts of the URL. Throws TransferFailure.
CURLU* BuildUrl(const char* scheme, const ServerAddress& address, const std::string& path);

// Text gathered up to a bound, through CollectBounded as curl's header or write callback; past
// the bound the transfer is stopped and over is set.
struct Bounded {
  explicit Bounded(size_t bound) : limit(bound) {}
  std::string text;
  size_t limit;
  bool over = false;
};
size_t CollectBounded(char* data, size_t size, size_t count, void* target);

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A host that is this machine by its very spelling, whatever a name server says: 127.0.0.0/8,
// ::1, or "localhost" (which curl resolves to loopback itself, without asking anyone).
bool IsLoopbackHost(const std::string& host);

// No CR, LF or other control byte: such a text could end a protocol command early.
bool HoldsControl(const std::string& text);

// Hands each line of response lines to visit, without its CR LF (a last line without LF too).
void ForEachLine(std::string_view lines, const std::function<void(std::string_view)>& visit);

// The server's last reply among response lines, on one line and bounded: a POP3 line, or an
// SMTP reply of one or more lines as its code and texts. Empty when there is none.
std::string LastReply(const std::string& lines);

}  // namespace wf
