#include <memory>

#include "transfer/Clients.h"
#include "transfer/CurlSession.h"
#include "transfer/Limits.h"
#include "transfer/MimeCompose.h"

namespace wf {
namespace {

// The logins curl may use: PLAIN and LOGIN, which every server offers, and CRAM-MD5, which
// keeps the password off the wire, chosen first when offered.
constexpr const char* kLoginOptions = "AUTH=CRAM-MD5;AUTH=LOGIN;AUTH=PLAIN";
// A server that lists STARTTLS and then will not start it looks exactly like an attacker who
// strips the encryption: nothing goes out.
constexpr const char* kRefusedEncryptionText =
    "The server offers encryption but refused to start it";

// Whether a capability list (the reply lines to EHLO) offers the keyword (upper case).
bool Offers(const std::string& lines, std::string_view keyword) {
  bool offered = false;
  ForEachLine(lines, [&offered, keyword](std::string_view line) {
    const size_t end = 4 + keyword.size();
    if (line.size() < end || line.substr(0, 3) != "250" || (line[3] != '-' && line[3] != ' '))
      return;
    std::string word(line.substr(4, keyword.size()));
    for (char& c : word) c = static_cast<char>(c & ~0x20);
    const char after = line.size() > end ? line[end] : ' ';
    if (word == keyword && (after == ' ' || after == '=')) offered = true;
  });
  return offered;
}

bool OffersLogin(const std::string& lines) { return Offers(lines, "AUTH"); }
bool OffersStartTls(const std::string& lines) { return Offers(lines, "STARTTLS"); }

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
    // Encryption is asked for first, on loopback too: with TLS only tried, curl would go on in
    // plain text after a refused STARTTLS. Only a server that offers no STARTTLS at all is used
    // without it: on loopback with the login, away from it only when it asks for none (so the
    // password never goes out in the clear).
    withLogin_ = true;
    tls_ = Tls::Required;
    try {
      Greet();
    } catch (const TransferFailure&) {
      if (session_.LastResult() != CURLE_USE_SSL_FAILED) throw;
      if (OffersStartTls(replies_.text)) Refuse(kRefusedEncryptionText);
      session_.Reset();
      withLogin_ = loopback_;
      tls_ = Tls::None;
      Greet();
      // Offered now, where it was not a moment ago: not used in plain text either.
      if (OffersStartTls(replies_.text)) Refuse(kRefusedEncryptionText);
      if (!loopback_ && OffersLogin(replies_.text)) Refuse(kNoEncryptionText);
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
  [[noreturn]] void Refuse(const char* reason) {
    session_.Reset();
    throw TransferFailure(reason);
  }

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
    session_.Prepare(url, tls_ == Tls::Required);
    // A server found without STARTTLS is not asked for it on the connections that follow.
    if (tls_ == Tls::None)
      curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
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
  enum class Tls { Required, None };
  Tls tls_ = Tls::Required;
  Bounded replies_{kMaxResponseBytes};
  bool connected_ = false;
};

}  // namespace

std::unique_ptr<SmtpClient> MakeCurlSmtpClient(CancelToken cancel, const std::string& caFile,
                                               long timeoutMs) {
  return std::make_unique<CurlSmtpClient>(std::move(cancel), caFile, timeoutMs);
}

}  // namespace wf
