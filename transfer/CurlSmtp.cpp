#include <memory>

#include "transfer/Clients.h"
#include "transfer/CurlSession.h"
#include "transfer/MimeCompose.h"

namespace wf {
namespace {

// The logins curl may use: PLAIN and LOGIN, which every server offers, and CRAM-MD5, which
// keeps the password off the wire, chosen first when offered.
constexpr const char* kLoginOptions = "AUTH=CRAM-MD5;AUTH=LOGIN;AUTH=PLAIN";
// Every reply line of one transfer (greeting, capabilities, answers); a sound server sends a
// few hundred bytes.
constexpr size_t kMaxRepliesBytes = 64 * 1024;

// Whether a capability list (the reply lines to EHLO) offers AUTH.
bool OffersLogin(const std::string& lines) {
  bool offered = false;
  ForEachLine(lines, [&offered](std::string_view line) {
    if (line.size() < 8 || line.substr(0, 3) != "250" || (line[3] != '-' && line[3] != ' ')) return;
    std::string word(line.substr(4, 4));
    for (char& c : word) c = static_cast<char>(c & ~0x20);
    const char after = line.size() > 8 ? line[8] : ' ';
    if (word == "AUTH" && (after == ' ' || after == '=')) offered = true;
  });
  return offered;
}

struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Upload {
  const std::string* data;
  size_t position = 0;
};

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

size_t ReadUpload(char* buffer, size_t size, size_t count, void* source) {
  auto* upload = static_cast<Upload*>(source);
  size_t room = size * count;
  size_t left = upload->data->size() - upload->position;
  size_t take = left < room ? left : room;
  upload->data->copy(buffer, take, upload->position);
  upload->position += take;
  return take;
}

// An address goes into a protocol line between angle brackets: nothing may end it early.
bool PlainAddress(const std::string& address) {
  if (HoldsControl(address)) return false;
  for (char c : address)
    if (c == ' ' || c == '<' || c == '>') return false;
  return true;
}

// The greeting name: the user identifier when it is a plain token, else a neutral name.
std::string GreetingName(const std::string& userId) {
  if (userId.empty()) return "localhost";
  for (unsigned char c : userId)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.'))
      return "localhost";
  return userId;
}

class CurlSmtpClient final : public SmtpClient {
 public:
  CurlSmtpClient(CancelToken cancel, const std::string& caFile, long timeoutMs)
      : session_(std::move(cancel), caFile, timeoutMs) {}

  void Connect(const std::string& host, const std::string& userId, const std::string& login,
               const std::string& password) override {
    Disconnect();
    std::string error;
    if (!ParseServerAddress(host, kSmtpPort, address_, error)) throw TransferFailure(error);
    scheme_ = address_.port == kSmtpsPort ? "smtps" : "smtp";
    greeting_ = GreetingName(userId);
    login_ = login;
    password_ = password;
    // Decided by the spelling alone: a name server cannot make a far host count as near.
    loopback_ = IsLoopbackHost(address_.host);
    // With the login given curl logs in when the server offers AUTH and not when it does not.
    // Away from loopback the dialogue must be encrypted first: curl ends it before any login
    // when the server has no STARTTLS (with TLS only tried, it would send the password).
    withLogin_ = true;
    tlsRequired_ = !loopback_;
    try {
      Greet();
    } catch (const TransferFailure&) {
      if (!tlsRequired_ || session_.LastResult() != CURLE_USE_SSL_FAILED) throw;
      // A server without encryption is used as it is, without a login, unless it asks for one.
      session_.Reset();
      withLogin_ = false;
      tlsRequired_ = false;
      Greet();
      if (OffersLogin(replies_.text)) {
        session_.Reset();
        throw TransferFailure(kNoEncryptionText);
      }
    }
    connected_ = true;
  }

  bool Connected() const override { return connected_; }

  void Disconnect() override {
    if (connected_) session_.Reset();
    connected_ = false;
  }

  void SendMail(const OutgoingMail& mail) override {
    if (!connected_) throw TransferFailure("Not connected to the server");
    std::string from = WithoutLineBreaks(mail.senderAddress);
    if (!PlainAddress(from)) throw TransferFailure("The sender address is not valid");
    std::unique_ptr<curl_slist, ListFree> recipients;
    auto addresses = EnvelopeRecipients(mail.recipients);
    if (addresses.empty()) throw TransferFailure("The message has no recipient");
    for (const auto& address : addresses) {
      if (!PlainAddress(address))
        throw TransferFailure("The recipient address is not valid: " + address);
      curl_slist* grown = curl_slist_append(recipients.get(), ("<" + address + ">").c_str());
      if (!grown) throw TransferFailure("Out of memory");
      recipients.release();
      recipients.reset(grown);
    }
    const std::string text = ComposeMail(mail);
    Upload upload{&text};
    std::unique_ptr<CURLU, UrlFree> url(BuildUrl(scheme_, address_, "/" + greeting_));
    CURL* easy = Prepare(url.get());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_MAIL_FROM, ("<" + from + ">").c_str());
    curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
    Finish(easy);
  }

 private:
  // Opens the connection (logging in when asked to and offered) and sends NOOP.
  void Greet() {
    std::unique_ptr<CURLU, UrlFree> url(BuildUrl(scheme_, address_, "/" + greeting_));
    CURL* easy = Prepare(url.get());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "NOOP");
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
    Finish(easy);
  }

  // The options of every transfer, so that a connection curl opens again is made the same way.
  CURL* Prepare(CURLU* url) {
    CURL* easy = session_.Easy();
    session_.Prepare(url, tlsRequired_);
    // A plain login to this machine must stay on it, whatever proxy the environment names.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, loopback_ ? "*" : nullptr);
    curl_easy_setopt(easy, CURLOPT_USERNAME, withLogin_ ? login_.c_str() : nullptr);
    curl_easy_setopt(easy, CURLOPT_PASSWORD, withLogin_ ? password_.c_str() : nullptr);
    curl_easy_setopt(easy, CURLOPT_LOGIN_OPTIONS, withLogin_ ? kLoginOptions : nullptr);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, CollectBounded);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &replies_);
    replies_.text.clear();
    replies_.over = false;
    return easy;
  }

  void Finish(CURL* easy) {
    try {
      session_.Perform(&replies_.text);
    } catch (const TransferFailure&) {
      Clear(easy);
      if (replies_.over && session_.LastResult() == CURLE_WRITE_ERROR)
        throw TransferFailure(kOverlongAnswerText);
      throw;
    }
    Clear(easy);
  }

  static void Clear(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(easy, CURLOPT_MAIL_FROM, nullptr);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
  }

  CurlSession session_;
  ServerAddress address_;
  const char* scheme_ = "smtp";
  std::string greeting_;
  std::string login_;
  std::string password_;
  bool loopback_ = false;
  bool withLogin_ = true;
  bool tlsRequired_ = true;
  Bounded replies_{kMaxRepliesBytes};
  bool connected_ = false;
};

}  // namespace

std::unique_ptr<SmtpClient> MakeCurlSmtpClient(CancelToken cancel, const std::string& caFile,
                                               long timeoutMs) {
  return std::make_unique<CurlSmtpClient>(std::move(cancel), caFile, timeoutMs);
}

}  // namespace wf
