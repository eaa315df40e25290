/*
 * Runs mail transfers through a curl easy handle driven by a multi handle, and words a failure for
 * the user. Server text goes through ParseServerAddress and BuildUrl into a URL; Prepare sets the
 * handle up from it, and Perform then runs the transfer and throws on failure. Prepare also leaves
 * the host, port, scheme and pin state that the error texts read, so it has to come before
 * Perform. After PerformConnectOnly the connection stays open for raw traffic with WaitForSocket,
 * Send and Receive. A cancel flag shared with the caller is looked at between short waits.
 */
#include "transfer/CurlSession.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <vector>

#include "transfer/CertificatePins.h"

namespace wf {
namespace {

// A nonzero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Perform
// reports as a cancel. clientp is the raw pointer Prepare takes from cancel_, so the flag has to
// live as long as the handle uses it.
int OnProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<std::atomic<bool>*>(clientp);
  return cancel->load() ? 1 : 0;
}

// port is written on success alone. The limit of five characters keeps value at 99999 or less, so
// the sum cannot overflow before the range test. "00025" gives 25, while "0", "70000" and "+25"
// are refused.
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

// Empty text fails, which is how ":25" and "[]" are refused for want of a host. The bytes are read
// as unsigned, or the test for 0x80 and above in IsHostByte would miss them where char is signed.
bool AllOf(const std::string& text, bool (*test)(unsigned char)) {
  for (unsigned char c : text)
    if (!test(c)) return false;
  return !text.empty();
}

bool StartsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "250-" or "250 ": a line of an SMTP reply.
bool IsSmtpLine(std::string_view line) {
  // The length is tested first, so the three digits and line[3] are known to exist. A bare "250"
  // without a separator does not count.
  return line.size() >= 4 &&
         std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) &&
         (line[3] == '-' || line[3] == ' ');
}

// Control bytes become spaces, so a server's words cannot break the message into several lines.
std::string OnOneLine(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() <= kMaxReplyBytes) return out;
  // out[cut] is the first byte to be dropped. If it is a continuation byte, the cut would split a
  // character, so it moves back to the lead byte and the whole character goes. The dots come on
  // top, so the result can be three bytes longer than kMaxReplyBytes.
  size_t cut = kMaxReplyBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8
  return out.substr(0, cut) + "...";
}

// The words for a failed verification: which name, and why.
std::string CertificateProblem(std::string_view said) {
  // Works on the wording curl leaves in the error buffer. Text that fits no pattern gives an empty
  // result, and CertificateReason then leaves out the brackets.
  if (Contains(said, "subject name") || Contains(said, "does not match"))
    return "it was issued for other names";
  static constexpr std::string_view kProblem = "SSL certificate problem: ";
  if (!StartsWith(said, kProblem)) return {};
  std::string_view problem = said.substr(kProblem.size());
  // These are prefixes: "self-signed certificate" also covers "self-signed certificate in
  // certificate chain". OpenSSL releases differ on the hyphen, hence both spellings.
  for (std::string_view untrusted :
       {"unable to get local issuer certificate", "unable to get issuer certificate",
        "self-signed certificate", "self signed certificate", "unable to verify the first"})
    if (StartsWith(problem, untrusted)) return "no authority this machine trusts vouches for it";
  if (StartsWith(problem, "certificate has expired")) return "it has expired";
  if (StartsWith(problem, "certificate is not yet valid")) return "it is not valid yet";
  return std::string(problem);
}

}  // namespace

// Has the shape of a curl write callback. A chunk that does not fit is refused whole, not trimmed:
// with a limit of 10 and 8 bytes held, a chunk of 3 sets over and adds nothing. Returning less
// than n makes curl stop the transfer, and over tells that the limit was the cause. The
// subtraction relies on text never being longer than limit, or it would wrap.
size_t CollectBounded(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<Bounded*>(target);
  const size_t n = size * count;
  if (n > sink->limit - sink->text.size()) {
    sink->over = true;
    return 0;
  }
  sink->text.append(data, n);
  return n;
}

// Empty lines are visited too, but a newline at the very end adds no extra one: "a\r\n\nb" gives
// "a", "" and "b". The views point into the caller's text and must not outlive it.
void ForEachLine(std::string_view lines, const std::function<void(std::string_view)>& visit) {
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
  }
}

// Falls back to the last line that is not empty when nothing was refused. Take "250 ok", "550-No
// such", "550 user here", "221 Bye": the search from the end passes 221 and stops at "550 user
// here", the walk back adds the line before it, and the result is "550 No such user here".
std::string LastReply(const std::string& lines) {
  std::vector<std::string_view> all;
  ForEachLine(lines, [&all](std::string_view line) {
    if (!line.empty()) all.push_back(line);
  });
  if (all.empty()) return {};
  // The last refusal, not the farewell to QUIT that curl may send after it.
  auto refuses = [](std::string_view line) {
    // The space marks the final line of an SMTP reply. Stopping there, and not at a "550-" line,
    // lets the walk back below gather the reply whole.
    return StartsWith(line, "-ERR") ||
           (IsSmtpLine(line) && line[3] == ' ' && (line[0] == '4' || line[0] == '5'));
  };
  size_t lastIndex = all.size() - 1;
  for (size_t i = all.size(); i-- > 0;)
    if (refuses(all[i])) {
      lastIndex = i;
      break;
    }
  std::string_view last = all[lastIndex];
  if (!IsSmtpLine(last)) return OnOneLine(last);
  // The lines of one reply: "550-first" ... "550 last", given as "550 first ... last".
  size_t first = lastIndex;
  // A line with another code, or with a space after the code, belongs to an earlier reply and ends
  // the walk. Two refusals in a row with the same code are thus kept apart.
  while (first > 0 && IsSmtpLine(all[first - 1]) &&
         all[first - 1].substr(0, 3) == last.substr(0, 3) && all[first - 1][3] == '-')
    --first;
  std::string text(last.substr(0, 3));
  // Once text is over the limit OnOneLine will cut it anyway, so a very long reply is not copied
  // in full.
  for (size_t i = first; i <= lastIndex && text.size() <= kMaxReplyBytes; ++i)
    text.append(" ").append(all[i].substr(4));
  return OnOneLine(text);
}

// The server text is parsed again just to show it in one form: "mail.example.org" with default
// port 995 appears as "mail.example.org:995". Text that does not parse is left out of the message.
// An IPv6 host gets brackets, so its last group cannot be taken for the port.
std::string FailureText(const std::string& boxName, const std::string& serverText, int defaultPort,
                        const std::string& reason) {
  std::string text = "Box \"" + boxName + "\"";
  ServerAddress address;
  std::string error;
  if (ParseServerAddress(serverText, defaultPort, address, error)) {
    const bool v6 = address.host.find(':') != std::string::npos;
    text +=
        ", " + (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
  }
  return text + ": " + reason;
}

// Must run before curl handles are made. call_once also makes a second thread wait until the first
// has finished the setup.
void EnsureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsLoopbackHost(const std::string& host) {
  static constexpr std::string_view kLocalhost = "localhost";
  if (host.size() == kLocalhost.size()) {
    bool same = true;
    // Setting bit 0x20 folds ASCII capitals to small letters. All the letters of the name have
    // that bit, so nothing but their two cases can match.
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

// Walks the full length of the string, so an embedded NUL is found as well as CR and LF. Bytes
// from 0x80 up pass, since international names use them.
bool HoldsControl(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Takes "host", "host:port", "[v6]", "[v6]:port" and a bare IPv6 address. Go by the return value
// alone: error is filled at the start for all the failing paths and stays filled on success, and
// address may hold a partial result after a failure.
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
    // What follows the bracket must be nothing or ":port", so "[::1]:993" passes while "[::1]993"
    // and "[::1]:" fail.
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
  // Without a colon the count is npos and the whole text is the host. With one, a port is
  // required: "host:" is refused because IsPortText rejects empty text.
  address.host = text.substr(0, colon);
  if (!AllOf(address.host, IsHostByte)) return false;
  if (colon != std::string::npos && !IsPortText(text.substr(colon + 1), address.port)) return false;
  return true;
}

// The caller owns the returned handle and frees it with curl_url_cleanup.
CURLU* BuildUrl(const char* scheme, const ServerAddress& address, const std::string& path) {
  CURLU* url = curl_url();
  if (!url) throw TransferFailure("Out of memory");
  bool v6 = address.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + address.host + "]" : address.host;
  std::string port = std::to_string(address.port);
  // Setting the parts one by one keeps the host from running into the port or path, as it could in
  // a pasted string. The path is encoded on the way in, so a space becomes %20. On failure the
  // handle is freed here, since the caller never receives it.
  if (curl_url_set(url, CURLUPART_SCHEME, scheme, 0) != CURLUE_OK ||
      curl_url_set(url, CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url, CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url, CURLUPART_PATH, path.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    curl_url_cleanup(url);
    throw TransferFailure("The server name is not valid");
  }
  return url;
}

// The rate is raised to at least 1 because Perform divides by it. A null token is replaced by a
// private flag, so later code can read cancel_ without a null test.
CurlSession::CurlSession(CancelToken cancel, std::string caFile, long timeoutMs,
                         long long slowestRate)
    : cancel_(std::move(cancel)),
      caFile_(std::move(caFile)),
      timeoutMs_(timeoutMs),
      slowestRate_(std::max(1LL, slowestRate)) {
  EnsureCurlInit();
  if (!cancel_) cancel_ = std::make_shared<std::atomic<bool>>(false);
  Create();
}

CurlSession::~CurlSession() { Destroy(); }

void CurlSession::Create() {
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  // A constructor that throws does not run the destructor, so whichever handle was made has to be
  // freed here.
  if (!multi_ || !easy_) {
    Destroy();
    throw TransferFailure("Out of memory");
  }
}

// The pointers are cleared so that a second call does nothing, as when Create fails inside Reset
// and the destructor runs later.
void CurlSession::Destroy() {
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);  // closes the cached connection (QUIT)
  easy_ = nullptr;
  multi_ = nullptr;
}

// Drops the connection and the options, which live in the easy handle, so Prepare must run again
// before the next Perform. The pin found for the current server is kept.
void CurlSession::Reset() {
  Destroy();
  Create();
}

// The handle keeps a pointer to url, which must stay alive until the transfer is over.
void CurlSession::Prepare(CURLU* url, bool tlsRequired) {
  host_.clear();
  char* host = nullptr;
  if (curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    host_ = host;
    // curl gives an IPv6 host in brackets; the pin lookup and the messages use the bare address.
    if (host_.size() > 2 && host_.front() == '[') host_ = host_.substr(1, host_.size() - 2);
  }
  curl_free(host);
  char* scheme = nullptr;
  scheme_ = curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK ? scheme : "";
  curl_free(scheme);
  char* port = nullptr;
  // With CURLU_DEFAULT_PORT a URL that names no port yields the default of its scheme. Zero stands
  // for a port that could not be found.
  port_ = curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK
              ? std::atoi(port)
              : 0;
  curl_free(port);
  const std::string server = host_ + " " + std::to_string(port_);
  // The lookup is repeated only when host or port changes. pinnedFor_ is set after FindPin
  // returns, so a lookup that throws is tried again next time.
  if (server != pinnedFor_) {
    pinState_ = FindPin(host_, port_, pin_);
    pinnedFor_ = server;
  }
  // A timeout under a second would divide to 0, and curl takes a low-speed time of 0 as no limit
  // at all.
  const long seconds = std::max(1L, timeoutMs_ / 1000);
  curl_easy_setopt(easy_, CURLOPT_CURLU, url);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  // Keeps curl from using signals for its timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs_);
  curl_easy_setopt(easy_, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
  // A server that stays silent this long in the middle of a transfer has gone.
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, seconds);
  // Required: curl ends the dialogue before the login when the server has no STARTTLS, refuses
  // it, or answers CAPA with an error.
  curl_easy_setopt(easy_, CURLOPT_USE_SSL,
                   static_cast<long>(tlsRequired ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  // A trusted key is the whole check: the user chose it for a certificate no authority vouches
  // for, or that names another host. Only this host and port, and only with the pin set.
  const bool pinned = !pin_.empty();
  // Options stay on the handle between transfers, so all three are set in both cases. Otherwise
  // the checks switched off for a pinned server would stay off for the next one, and the old key
  // would still be demanded.
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, pinned ? 0L : 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, pinned ? 0L : 2L);
  curl_easy_setopt(easy_, CURLOPT_PINNEDPUBLICKEY, pinned ? pin_.c_str() : nullptr);
  if (!caFile_.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, caFile_.c_str());
  // curl calls the progress function only when this option is 0, and a cancel during curl's own
  // work depends on that function.
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, cancel_.get());
}

// Returns only on success; other outcomes throw. replies may be null and is read after the
// transfer has ended, so it can be the text a callback fills meanwhile.
void CurlSession::Perform(const std::string* replies) {
  result_ = CURLE_OK;
  if (cancel_->load()) throw TransferFailure(kCancelledText);
  // curl does not promise to write the buffer on each failure, so words from an earlier transfer
  // could be taken for this one's.
  error_[0] = '\0';
  // curl refuses a handle that is already attached, so after a successful PerformConnectOnly a
  // Reset is needed before the next transfer.
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw TransferFailure("Out of memory");
  CURLcode result = CURLE_OK;
  bool done = false;
  tooSlow_ = false;
  // Every byte that moves earns time; the low-speed limit alone lets a server that sends a byte
  // now and then hold the transfer for ever.
  const auto start = std::chrono::steady_clock::now();
  const long long graceMs = kGraceTimeouts * static_cast<long long>(timeoutMs_);
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    int left = 0;
    // The outcome of the transfer comes from this queue; the return value of curl_multi_perform
    // speaks only for the multi handle.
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
    curl_off_t down = 0;
    curl_off_t up = 0;
    curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &up);
    // Bytes in both directions count. At a rate of 1024, 1 MiB moved earns 1,024,000 ms on top of
    // the grace time. Multiplying before dividing keeps parts of a second: 512 bytes earn 500 ms,
    // not 0.
    const long long allowedMs = graceMs + (static_cast<long long>(down) + up) * 1000 / slowestRate_;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (elapsed.count() > allowedMs) {
      tooSlow_ = true;
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    // Short slices: a cancel is seen within a tenth of a second whatever curl waits for.
    curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
  }
  // Taken off, a handle that only connected would lose its connection.
  if (!keepAttached_ || result != CURLE_OK) curl_multi_remove_handle(multi_, easy_);
  result_ = result;
  // The order of these tests matters. A cancel wins over an error and even over a transfer that
  // ended well. tooSlow_ comes before the general case because it shares the timeout code, which
  // Reason would describe as a server that fell silent.
  if (result == CURLE_ABORTED_BY_CALLBACK || cancel_->load()) throw TransferFailure(kCancelledText);
  if (tooSlow_) throw TransferFailure("The server was too slow (under " + SlowestRateText() + ")");
  if (result == CURLE_USE_SSL_FAILED) throw TransferFailure(kNoEncryptionText);
  // curl's own bound on the response lines of one command.
  if (StartsWith(error_, "Too large response headers")) throw TransferFailure(kOverlongAnswerText);
  // Certificate failures have their own type, carrying scheme, host and port. The last argument
  // tells a changed pinned key from a certificate that failed verification.
  if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
    throw CertificateRefused(Reason(result, std::string()), scheme_, {host_, port_},
                             result == CURLE_SSL_PINNEDPUBKEYNOTMATCH);
  }
  if (result != CURLE_OK) throw TransferFailure(Reason(result, replies ? *replies : std::string()));
}

// Turns a curl code into a sentence, adding the server's own words where they explain a refusal.
// It reads error_ and asks easy_ for details, so it has to run before the handle is reset or used
// again.
std::string CurlSession::Reason(CURLcode result, const std::string& replies) const {
  const std::string reply = LastReply(replies);
  auto withReply = [&reply](std::string text) {
    if (!reply.empty()) text += " (" + reply + ")";
    return text;
  };
  const std::string_view said(error_);
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "The server could not be reached: its name is not known";
    case CURLE_COULDNT_CONNECT: {
      long error = 0;
      curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &error);
      if (error == ECONNREFUSED)
        return "The server could not be reached: it refused the connection";
      if (error == ENETUNREACH || error == EHOSTUNREACH)
        return "The server could not be reached: there is no route to it";
      return "The server could not be reached";
    }
    case CURLE_OPERATION_TIMEDOUT: {
      // A connection that was made, or one kept from before, went silent.
      curl_off_t connected = 0;
      long connects = 0;
      curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects);
      if (connected > 0 || connects == 0) return "The server stopped answering";
      return "The server could not be reached: it did not answer in time";
    }
    case CURLE_LOGIN_DENIED: {
      // curl also ends here when the server offers only logins it does not know.
      const bool refusal = reply.empty() || reply[0] == '-' || reply[0] == '4' || reply[0] == '5';
      if (!refusal) return "The server asks for a kind of login this program does not support";
      return withReply("The login was refused");
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return CertificateReason();
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return "The server's certificate for \"" + host_ +
             "\" has changed since you chose to trust it: it may not be your server";
    case CURLE_SSL_CONNECT_ERROR:
      return "The encrypted connection could not be set up";
    case CURLE_REMOTE_ACCESS_DENIED:
      return withReply("The server refused the connection");
    case CURLE_SEND_ERROR:
      // curl's words for a refusal in the envelope, as against a lost connection.
      if (StartsWith(said, "MAIL failed")) return withReply("The server refused the sender");
      if (StartsWith(said, "RCPT failed")) return withReply("The server refused a recipient");
      if (StartsWith(said, "DATA failed")) return withReply("The server refused the message");
      return "The connection to the server was lost";
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "The connection to the server was lost";
    case CURLE_WEIRD_SERVER_REPLY:
      if (reply.empty()) return "The server gave an answer this program does not understand";
      return withReply("The server answered with an error");
    case CURLE_OUT_OF_MEMORY:
      return "Out of memory";
    default:
      // The buffer is often more exact than the general text for the code, but it may be empty.
      return said.empty() ? curl_easy_strerror(result) : std::string(said);
  }
}

std::string CurlSession::CertificateReason() const {
  std::string text = "The server's certificate is not trusted for the name \"" + host_ + "\"";
  const std::string problem = CertificateProblem(error_);
  if (!problem.empty()) text += " (" + problem + ")";
  if (pinState_ == PinState::Unusable || pinState_ == PinState::SetAside)
    text += ". " + UnusableTrustFileText(pinState_);
  return text;
}

// A rate of 2048 reads "2 KB a second" and 1500 reads "1500 bytes a second", so no rounding
// misstates the limit.
std::string CurlSession::SlowestRateText() const {
  if (slowestRate_ % 1024 == 0) return std::to_string(slowestRate_ / 1024) + " KB a second";
  return std::to_string(slowestRate_) + " bytes a second";
}

// Speaks of the latest transfer: false means that it ran over a connection kept from before.
bool CurlSession::OpenedConnection() {
  long connects = 0;
  curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects);
  return connects > 0;
}

// The flag must be cleared on both ways out, or a later plain Perform would leave its handle
// attached.
void CurlSession::PerformConnectOnly(const std::string* replies) {
  keepAttached_ = true;
  try {
    Perform(replies);
  } catch (...) {
    keepAttached_ = false;
    throw;
  }
  keepAttached_ = false;
}

// True means ready, false means the time ran out; a cancel or a lost connection throws. When
// reading, call Receive until it gives CURLE_AGAIN before waiting here: TLS may already hold
// decrypted bytes that the socket no longer shows.
bool CurlSession::WaitForSocket(bool toWrite, long waitMs) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
      socket == CURL_SOCKET_BAD)
    throw TransferFailure("The connection to the server was lost");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (true) {
    if (cancel_->load()) throw TransferFailure(kCancelledText);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // A waitMs of 0 ends here without a look at the socket.
    if (left <= 0) return false;
    pollfd ready{socket, static_cast<short>(toWrite ? POLLOUT : POLLIN), 0};
    // Waits of at most 100 ms let the cancel flag be seen soon even with a distant deadline.
    const int got = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 100)));
    // An error or hang-up also counts as ready; the Send or Receive that follows meets it.
    if (got > 0) return true;
    // A signal only starts another round, and the deadline is fixed, so signals cannot stretch the
    // wait.
    if (got < 0 && errno != EINTR) throw TransferFailure("The connection to the server was lost");
  }
}

// Needs a handle connected with CURLOPT_CONNECT_ONLY. Fewer bytes than asked may go out, so the
// caller continues from sent; CURLE_AGAIN means to wait for the socket first.
CURLcode CurlSession::Send(const char* data, size_t size, size_t& sent) {
  sent = 0;
  return curl_easy_send(easy_, data, size, &sent);
}

// CURLE_OK with received at 0 means that the server closed the connection, while CURLE_AGAIN means
// that nothing has come yet.
CURLcode CurlSession::Receive(char* data, size_t size, size_t& received) {
  received = 0;
  return curl_easy_recv(easy_, data, size, &received);
}

}  // namespace wf
