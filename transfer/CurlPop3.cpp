#include <memory>
#include <optional>
#include <sstream>

#include "transfer/Clients.h"
#include "transfer/CurlSession.h"
#include "transfer/MimeRender.h"

namespace wf {
namespace {

size_t Collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

std::string MessageIdOf(const ReceivedMail& mail) {
  std::string id;
  HeaderValue(mail.headerLines, "Message-ID", id);
  return id;
}

class CurlPop3Client final : public Pop3Client {
 public:
  CurlPop3Client(CancelToken cancel, const std::string& caFile)
      : session_(std::move(cancel), caFile) {}

  void SetAttachFilePath(const std::string& folder) override { attachFolder_ = folder; }

  void Connect(const std::string& host, const std::string& user,
               const std::string& password) override {
    Disconnect();
    std::string error;
    if (!ParseServerAddress(host, kPop3Port, address_, error)) throw TransferFailure(error);
    if (HoldsControl(user) || HoldsControl(password))
      throw TransferFailure("The user name or the password holds a line break");
    user_ = user;
    password_ = password;
    scheme_ = address_.port == kPop3sPort ? "pop3s" : "pop3";
    Run("STAT", "/", true);
    count_ = -1;
    // The response lines come through the header callback; the last one answers STAT.
    std::istringstream lines(headers_);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.compare(0, 4, "+OK ") != 0) continue;
      std::istringstream fields(line.substr(4));
      long long number = -1;
      if (fields >> number && number >= 0 && number < (1LL << 31))
        count_ = static_cast<int>(number);
    }
    if (count_ < 0) throw TransferFailure("The server did not give the number of messages");
    connected_ = true;
  }

  bool Connected() const override { return connected_; }

  void Disconnect() override {
    if (connected_) session_.Reset();  // QUIT; never DELE
    connected_ = false;
    count_ = 0;
    idsRead_ = false;
    ids_.clear();
    current_ = 0;
    identifier_.clear();
    content_.reset();
  }

  int MessageCount() const override { return count_; }

  void GetMailMessage(int n) override {
    if (!connected_) throw TransferFailure("Not connected to the server");
    if (n < 1 || n > count_) throw TransferFailure("No such message on the server");
    content_.reset();
    current_ = n;
    LoadIdentifiers();
    if (uidl_) {
      identifier_ = ids_[static_cast<size_t>(n - 1)];
      if (identifier_.empty())
        throw TransferFailure("The server gave no identifier for message " + std::to_string(n));
    } else {
      // No unique identifiers: the message's own identifier header stands in.
      Run(("TOP " + std::to_string(n) + " 0").c_str(), "/", false);
      identifier_ = MessageIdOf(RenderMail(body_, ""));
    }
  }

  const std::string& Identifier() const override { return identifier_; }

  const ReceivedMail& Content() override {
    if (!connected_ || current_ < 1) throw TransferFailure("Not connected to the server");
    if (!content_) {
      std::string path = "/";
      path += std::to_string(current_);
      Run(nullptr, path, false);
      std::string raw = std::move(body_);
      body_.clear();
      // curl takes a connection closed in the middle of a message for its end: the message
      // counts only when the connection is still there after it.
      Run("NOOP", "/", true);
      content_ = RenderMail(raw, attachFolder_);
    }
    return *content_;
  }

  const std::vector<std::string>& ListedIdentifiers() override {
    if (!connected_) throw TransferFailure("Not connected to the server");
    LoadIdentifiers();
    return ids_;
  }

 private:
  void LoadIdentifiers() {
    if (idsRead_) return;
    try {
      Run("UIDL", "/", false);
    } catch (const TransferFailure&) {
      if (!connected_) throw;
      idsRead_ = true;
      uidl_ = false;
      ids_.clear();
      return;
    }
    std::string list = std::move(body_);
    body_.clear();
    Run("NOOP", "/", true);  // a list cut short must not pass for the whole list
    ids_.assign(static_cast<size_t>(count_), std::string());
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::istringstream fields(line);
      long long number = 0;
      std::string id;
      if (fields >> number >> id && number >= 1 && number <= count_)
        ids_[static_cast<size_t>(number - 1)] = id;
    }
    idsRead_ = true;
    uidl_ = true;
  }

  void Run(const char* command, const std::string& path, bool noBody) {
    std::unique_ptr<CURLU, UrlFree> url(BuildUrl(scheme_, address_, path));
    CURL* easy = session_.Easy();
    session_.Prepare(url.get());
    curl_easy_setopt(easy, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, password_.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, command);
    curl_easy_setopt(easy, CURLOPT_NOBODY, noBody ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, Collect);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headers_);
    headers_.clear();
    body_.clear();
    try {
      session_.Perform();
    } catch (const TransferFailure&) {
      curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
      throw;
    }
    curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
    // A new connection means a new session: message numbers and state may differ.
    if (connected_ && session_.OpenedConnection()) {
      Disconnect();
      throw TransferFailure("The server closed the connection");
    }
  }

  CurlSession session_;
  ServerAddress address_;
  const char* scheme_ = "pop3";
  std::string user_;
  std::string password_;
  std::string attachFolder_;
  std::string headers_;
  std::string body_;
  bool connected_ = false;
  int count_ = 0;
  bool idsRead_ = false;
  bool uidl_ = true;
  std::vector<std::string> ids_;
  int current_ = 0;
  std::string identifier_;
  std::optional<ReceivedMail> content_;
};

}  // namespace

std::unique_ptr<Pop3Client> MakeCurlPop3Client(CancelToken cancel, const std::string& caFile) {
  return std::make_unique<CurlPop3Client>(std::move(cancel), caFile);
}

}  // namespace wf
