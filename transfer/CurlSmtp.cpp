#include <memory>

#include "transfer/Clients.h"
#include "transfer/CurlSession.h"
#include "transfer/MimeCompose.h"

namespace wf {
namespace {

// The send logs in to nothing, so no password is at stake: STARTTLS when the server offers it,
// the message in the clear when it does not.
constexpr bool kTlsRequired = false;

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
  CurlSmtpClient(CancelToken cancel, const std::string& caFile)
      : session_(std::move(cancel), caFile) {}

  void Connect(const std::string& host, const std::string& userId) override {
    Disconnect();
    std::string error;
    if (!ParseServerAddress(host, kSmtpPort, address_, error)) throw TransferFailure(error);
    scheme_ = address_.port == kSmtpsPort ? "smtps" : "smtp";
    greeting_ = GreetingName(userId);
    std::unique_ptr<CURLU, UrlFree> url(BuildUrl(scheme_, address_, "/" + greeting_));
    CURL* easy = session_.Easy();
    session_.Prepare(url.get(), kTlsRequired);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "NOOP");
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
    Finish(easy);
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
    CURL* easy = session_.Easy();
    session_.Prepare(url.get(), kTlsRequired);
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
  void Finish(CURL* easy) {
    try {
      session_.Perform();
    } catch (const TransferFailure&) {
      Clear(easy);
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
  bool connected_ = false;
};

}  // namespace

std::unique_ptr<SmtpClient> MakeCurlSmtpClient(CancelToken cancel, const std::string& caFile) {
  return std::make_unique<CurlSmtpClient>(std::move(cancel), caFile);
}

}  // namespace wf
