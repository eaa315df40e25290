#include <memory>
#include <optional>

#include "transfer/Clients.h"
#include "transfer/CurlSession.h"
#include "transfer/Limits.h"
#include "transfer/MimeCompose.h"
#include "transfer/SmtpWire.h"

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

// One mail as it goes on the wire: its envelope commands and its DATA text.
struct WireMail {
  std::string envelope;  // MAIL FROM, a RCPT TO for each recipient, DATA
  size_t recipients = 0;
  std::string data;  // dot-stuffed, ended by the line "."
};

// The reason a refused reply stands for, with the server's words, as the failure texts put it.
[[noreturn]] void Refused(const char* what, const SmtpWire::Reply& reply) {
  const std::string words = LastReply(reply.lines);
  throw TransferFailure(words.empty() ? std::string(what) : std::string(what) + " (" + words + ")");
}

bool Positive(const SmtpWire::Reply& reply) { return reply.code >= 200 && reply.code < 300; }

// Logs in as curl does (greeting, EHLO, STARTTLS, login, with the connect phase's bounds and
// failure texts) and then speaks the mail commands itself over the connection curl hands over,
// so that where the server offers PIPELINING a mail's envelope and DATA go out together, and
// the end of one mail's text together with the next one's envelope (RFC 2920).
class CurlSmtpClient final : public SmtpClient {
 public:
  CurlSmtpClient(CancelToken cancel, const std::string& caFile, long timeoutMs)
      : session_(std::move(cancel), caFile, timeoutMs) {}
  ~CurlSmtpClient() override { Disconnect(); }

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
    pipelining_ = LastEhloOffers(replies_.text, "PIPELINING");
    wire_.emplace(session_);
    connected_ = true;
    clean_ = true;
  }

  bool Connected() const override { return connected_; }

  void Disconnect() override {
    if (connected_ && clean_ && wire_) {
      // Everything handed over was answered: the server is told goodbye, not waited for.
      try {
        wire_->StartExchange();
        wire_->Send("QUIT\r\n");
      } catch (const TransferFailure&) {
      }
    }
    wire_.reset();
    if (connected_) session_.Reset();
    connected_ = false;
  }

  void SendMail(const OutgoingMail& mail) override {
    SendMails(
        1, [&mail](size_t) { return mail; }, [](size_t) {});
  }

  void SendMails(size_t count, const std::function<OutgoingMail(size_t)>& mail,
                 const std::function<void(size_t)>& taken) override {
    if (!connected_ || !wire_) throw TransferFailure("Not connected to the server");
    if (count == 0) return;
    // Until every reply of what went out has been read, the dialogue is out of step: after a
    // failure the connection is dropped, never told QUIT (in the DATA phase that would be text).
    WireMail current = Build(mail(0));
    clean_ = false;
    SmtpWire& wire = *wire_;
    wire.StartExchange();
    if (pipelining_) wire.Send(current.envelope);
    for (size_t i = 0; i < count; ++i) {
      ReadEnvelopeReplies(current);
      // The next mail's envelope goes out behind this one's text; one that cannot be built is
      // told once this one has been taken.
      std::optional<WireMail> next;
      std::optional<TransferFailure> unbuilt;
      if (i + 1 < count) {
        try {
          next = Build(mail(i + 1));
        } catch (const TransferFailure& failure) {
          unbuilt = failure;
        }
      }
      if (pipelining_ && next)
        wire.Send(current.data + next->envelope);
      else
        wire.Send(current.data);
      const SmtpWire::Reply stored = wire.Read();
      if (!Positive(stored)) Refused("The server answered with an error", stored);
      if (!(pipelining_ && next)) clean_ = true;
      taken(i);
      if (unbuilt) throw *unbuilt;
      if (!next) break;
      current = std::move(*next);
      wire.StartExchange();
    }
    clean_ = true;
  }

 private:
  [[noreturn]] void Refuse(const char* reason) {
    session_.Reset();
    throw TransferFailure(reason);
  }

  // The mail's commands and text; nothing of it goes out when it cannot be sent.
  WireMail Build(const OutgoingMail& mail) const {
    std::string from = WithoutLineBreaks(mail.senderAddress);
    if (!PlainAddress(from)) throw TransferFailure("The sender address is not valid");
    auto addresses = EnvelopeRecipients(mail.recipients);
    if (addresses.empty()) throw TransferFailure("The message has no recipient");
    WireMail wire;
    wire.envelope = "MAIL FROM:<" + from + ">\r\n";
    for (const auto& address : addresses) {
      if (!PlainAddress(address))
        throw TransferFailure("The recipient address is not valid: " + address);
      wire.envelope += "RCPT TO:<" + address + ">\r\n";
    }
    wire.envelope += "DATA\r\n";
    wire.recipients = addresses.size();
    wire.data = DataPhaseText(ComposeMail(mail));
    return wire;
  }

  // The replies to MAIL, each RCPT and DATA in order, each command sent on its own first where
  // the server does not pipeline; the first refusal ends the mail with its text.
  void ReadEnvelopeReplies(const WireMail& mail) {
    SmtpWire& wire = *wire_;
    size_t at = 0;
    auto command = [&] {
      const size_t end = mail.envelope.find('\n', at) + 1;
      if (!pipelining_) wire.Send(std::string_view(mail.envelope).substr(at, end - at));
      at = end;
      return wire.Read();
    };
    if (const auto reply = command(); !Positive(reply))
      Refused("The server refused the sender", reply);
    for (size_t r = 0; r < mail.recipients; ++r)
      if (const auto reply = command(); !Positive(reply))
        Refused("The server refused a recipient", reply);
    if (const auto reply = command(); reply.code != 354)
      Refused("The server refused the message", reply);
  }

  // Opens the connection and runs curl's connect phase: greeting, EHLO, STARTTLS, login.
  void Greet() {
    std::unique_ptr<CURLU, UrlFree> url(BuildUrl(scheme_, address_, "/" + greeting_));
    CURL* easy = Prepare(url.get());
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    try {
      session_.PerformConnectOnly(&replies_.text);
    } catch (const TransferFailure&) {
      curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
      if (replies_.over && session_.LastResult() == CURLE_WRITE_ERROR)
        throw TransferFailure(kOverlongAnswerText);
      throw;
    }
    curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
  }

  // The options of every connection, so that one opened again is made the same way.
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
  std::optional<SmtpWire> wire_;
  bool pipelining_ = false;
  bool connected_ = false;
  bool clean_ = true;  // every reply to what went out has been read
};

}  // namespace

std::unique_ptr<SmtpClient> MakeCurlSmtpClient(CancelToken cancel, const std::string& caFile,
                                               long timeoutMs) {
  return std::make_unique<CurlSmtpClient>(std::move(cancel), caFile, timeoutMs);
}

}  // namespace wf
