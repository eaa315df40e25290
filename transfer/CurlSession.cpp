#include "transfer/CurlSession.h"

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>

namespace wf {
namespace {

int OnProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<std::atomic<bool>*>(clientp);
  return cancel->load() ? 1 : 0;
}

bool IsPortText(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

bool IsHostByte(unsigned char c) {
  // Letters, digits, '-', '.', '_' and the bytes of international names; nothing that could
  // start a port, a path, a query, credentials or a new protocol line.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c >= 0x80;
}

bool IsV6Byte(unsigned char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
}

bool AllOf(const std::string& text, bool (*test)(unsigned char)) {
  for (unsigned char c : text)
    if (!test(c)) return false;
  return !text.empty();
}

}  // namespace

void EnsureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsLoopbackHost(const std::string& host) {
  static constexpr std::string_view kLocalhost = "localhost";
  if (host.size() == kLocalhost.size()) {
    bool same = true;
    for (size_t i = 0; i < host.size() && same; ++i) same = (host[i] | 0x20) == kLocalhost[i];
    if (same) return true;
  }
  // inet_pton takes only the full dotted form: "127.1" or "0x7f.0.0.1" count as names.
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool HoldsControl(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool ParseServerAddress(const std::string& text, int defaultPort, ServerAddress& address,
                        std::string& error) {
  error = "The server name is not valid";
  address = {};
  address.port = defaultPort;
  if (text.empty() || HoldsControl(text)) return false;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) return false;
    address.host = text.substr(1, close - 1);
    std::string rest = text.substr(close + 1);
    if (!AllOf(address.host, IsV6Byte)) return false;
    if (!rest.empty() && (rest[0] != ':' || !IsPortText(rest.substr(1), address.port)))
      return false;
    return true;
  }
  auto colon = text.find(':');
  if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
    // More than one colon and no brackets: a bare IPv6 address without a port.
    address.host = text;
    return AllOf(text, IsV6Byte);
  }
  address.host = text.substr(0, colon);
  if (!AllOf(address.host, IsHostByte)) return false;
  if (colon != std::string::npos && !IsPortText(text.substr(colon + 1), address.port)) return false;
  return true;
}

CURLU* BuildUrl(const char* scheme, const ServerAddress& address, const std::string& path) {
  CURLU* url = curl_url();
  if (!url) throw TransferFailure("Out of memory");
  bool v6 = address.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + address.host + "]" : address.host;
  std::string port = std::to_string(address.port);
  if (curl_url_set(url, CURLUPART_SCHEME, scheme, 0) != CURLUE_OK ||
      curl_url_set(url, CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url, CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url, CURLUPART_PATH, path.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    curl_url_cleanup(url);
    throw TransferFailure("The server name is not valid");
  }
  return url;
}

CurlSession::CurlSession(CancelToken cancel, std::string caFile)
    : cancel_(std::move(cancel)), caFile_(std::move(caFile)) {
  EnsureCurlInit();
  if (!cancel_) cancel_ = std::make_shared<std::atomic<bool>>(false);
  Create();
}

CurlSession::~CurlSession() { Destroy(); }

void CurlSession::Create() {
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) {
    Destroy();
    throw TransferFailure("Out of memory");
  }
}

void CurlSession::Destroy() {
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);  // closes the cached connection (QUIT)
  easy_ = nullptr;
  multi_ = nullptr;
}

void CurlSession::Reset() {
  Destroy();
  Create();
}

void CurlSession::Prepare(CURLU* url, bool tlsRequired) {
  curl_easy_setopt(easy_, CURLOPT_CURLU, url);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, kServerTimeoutMs);
  curl_easy_setopt(easy_, CURLOPT_SERVER_RESPONSE_TIMEOUT, kServerTimeoutMs / 1000);
  // A server that stays silent this long in the middle of a transfer has gone.
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, kServerTimeoutMs / 1000);
  // Required: curl ends the dialogue before the login when the server has no STARTTLS, refuses
  // it, or answers CAPA with an error.
  curl_easy_setopt(easy_, CURLOPT_USE_SSL,
                   static_cast<long>(tlsRequired ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, cancel_.get());
}

void CurlSession::Perform() {
  result_ = CURLE_OK;
  if (cancel_->load()) throw TransferFailure(kCancelledText);
  error_[0] = '\0';
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw TransferFailure("Out of memory");
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (cancel_->load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Short slices: a cancel is seen within a tenth of a second whatever curl waits for.
    curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi_, easy_);
  result_ = result;
  if (result == CURLE_ABORTED_BY_CALLBACK || cancel_->load()) throw TransferFailure(kCancelledText);
  if (result == CURLE_USE_SSL_FAILED) throw TransferFailure(kNoEncryptionText);
  // curl's own bound on the response lines of one command.
  static constexpr std::string_view kCurlTooLarge = "Too large response headers";
  if (std::string_view(error_).substr(0, kCurlTooLarge.size()) == kCurlTooLarge)
    throw TransferFailure(kOverlongAnswerText);
  if (result != CURLE_OK)
    throw TransferFailure(error_[0] ? std::string(error_) : curl_easy_strerror(result));
}

bool CurlSession::OpenedConnection() {
  long connects = 0;
  curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects);
  return connects > 0;
}

}  // namespace wf
