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
  // Sets the common options again: time-outs, TLS when offered, cancel hook, URL.
  void Prepare(CURLU* url);
  // Runs the transfer set on the handle. Throws TransferFailure.
  void Perform();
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
};

void EnsureCurlInit();

// Builds scheme://host:port/path with curl's URL parser, so that no outside text can change
// the parts of the URL. Throws TransferFailure.
CURLU* BuildUrl(const char* scheme, const ServerAddress& address, const std::string& path);

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// No CR, LF or other control byte: such a text could end a protocol command early.
bool HoldsControl(const std::string& text);

}  // namespace wf
