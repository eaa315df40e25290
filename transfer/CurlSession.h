#pragma once

#include <string>

#include <curl/curl.h>

#include "transfer/Clients.h"

namespace wf {

// One easy handle on a private multi handle: the connection (and a POP3 login) lives on across
// transfers, and every wait is cut into short slices so that a cancel ends it at once.
class CurlSession {
 public:
  // caFile: a CA bundle trusted instead of the system's; empty for the system's (tests only).
  explicit CurlSession(CancelToken cancel, std::string caFile = {});
  ~CurlSession();
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  CURL* Easy() { return easy_; }
  // Sets the common options again: time-outs, TLS, cancel hook, URL. With tlsRequired nothing
  // after the greeting goes out unless the connection is encrypted; without it STARTTLS is used
  // when the server offers it.
  void Prepare(CURLU* url, bool tlsRequired);
  // Runs the transfer set on the handle. Throws TransferFailure.
  void Perform();
  // What curl said of the last Perform (CURLE_OK when it went through).
  CURLcode LastResult() const { return result_; }
  // True when the last transfer had to open a new connection.
  bool OpenedConnection();
  void Reset();  // closes every connection

 private:
  void Create();
  void Destroy();
  CancelToken cancel_;
  std::string caFile_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  CURLcode result_ = CURLE_OK;
};

void EnsureCurlInit();

// Builds scheme://host:port/path with curl's URL parser, so that no outside text can change
// the parts of the URL. Throws TransferFailure.
CURLU* BuildUrl(const char* scheme, const ServerAddress& address, const std::string& path);

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A host that is this machine by its very spelling, whatever a name server says: 127.0.0.0/8,
// ::1, or "localhost" (which curl resolves to loopback itself, without asking anyone).
bool IsLoopbackHost(const std::string& host);

// No CR, LF or other control byte: such a text could end a protocol command early.
bool HoldsControl(const std::string& text);

}  // namespace wf
