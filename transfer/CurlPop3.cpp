#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileLayer.h"

#include "transfer/Clients.h"
#include "transfer/CurlSession.h"
#include "transfer/Limits.h"
#include "transfer/MimeRender.h"

namespace wf {
namespace {

// How much of a download is gathered before it goes to the file.
constexpr size_t kDownloadBuffer = 256 * 1024;

const char* kWriteFailedText = "Unable to write the message into the Inbox folder";

void SkipBlanks(std::string_view text, size_t& at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
}

// Decimal digits after any blanks, up to limit; false when there are none or it is larger.
bool ReadNumber(std::string_view text, size_t& at, long long limit, long long& number) {
  SkipBlanks(text, at);
  const size_t start = at;
  long long value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + (text[at] - '0');
    if (value > limit) return false;
    ++at;
  }
  if (at == start) return false;
  number = value;
  return true;
}

// The bytes after any blanks up to the next blank or the end.
std::string_view ReadToken(std::string_view text, size_t& at) {
  SkipBlanks(text, at);
  const size_t start = at;
  while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
  return text.substr(start, at - start);
}

std::string_view WithoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// What follows "+OK " on the last positive line among the response lines, which answers the
// command; nullopt when there is none.
std::optional<std::string_view> LastAnswer(std::string_view lines) {
  std::optional<std::string_view> answer;
  ForEachLine(lines, [&answer](std::string_view line) {
    if (line.substr(0, 4) == "+OK ") answer = line.substr(4);
  });
  return answer;
}

// The count an answer to STAT gives; -1 when it gives none.
long long StatCount(std::string_view lines) {
  auto answer = LastAnswer(lines);
  size_t at = 0;
  long long count = 0;
  return answer && ReadNumber(*answer, at, (1LL << 31) - 1, count) ? count : -1;
}

// The size an answer to "LIST n" gives for message n; -1 when it gives none.
long long ListedSize(std::string_view lines, int n) {
  auto answer = LastAnswer(lines);
  size_t at = 0;
  long long number = 0;
  long long size = 0;
  if (!answer || !ReadNumber(*answer, at, (1LL << 31) - 1, number) || number != n) return -1;
  return ReadNumber(*answer, at, 1LL << 62, size) ? size : -1;
}

std::string MessageIdOf(const ReceivedMail& mail) {
  std::string id;
  HeaderValue(mail.headerLines, "Message-ID", id);
  return id;
}

std::string SizeText(long long bytes) {
  if (bytes % (1LL << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " bytes";
}

// A message refused for its headers, as HeaderScan said why.
std::string HeaderRefusedText(int n, const std::string& why) {
  return "Message " + std::to_string(n) + " has " + why +
         ": it was not received and stays on the server";
}

std::string TooLargeText(int n, long long size, long long limit) {
  std::string text = "Message " + std::to_string(n);
  if (size >= 0) text += " (" + std::to_string(size) + " bytes)";
  return text + " is larger than " + SizeText(limit) +
         ": it was not received and stays on the server";
}

// The identifiers of a UIDL list as its lines arrive, in one block of text: a list of short
// lines costs little more than its own bytes.
class IdentifierList {
 public:
  void Clear() {
    text_.clear();
    ends_.clear();
    numbers_.clear();
  }
  // Lines for messages 1 to count in rising order are kept; others are passed over.
  void Add(int number, std::string_view id, int count) {
    if (number < 1 || number > count || id.empty()) return;
    if (!numbers_.empty() && number <= numbers_.back()) return;
    text_.append(id);
    ends_.push_back(static_cast<uint32_t>(text_.size()));  // the list's bound keeps it small
    numbers_.push_back(number);
  }
  // The identifier of message n; empty when the list has none.
  std::string_view Of(int n) const {
    auto at = std::lower_bound(numbers_.begin(), numbers_.end(), n);
    if (at == numbers_.end() || *at != n) return {};
    size_t i = static_cast<size_t>(at - numbers_.begin());
    size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(start, ends_[i] - start);
  }
  std::vector<std::string> All() const {
    std::vector<std::string> all;
    all.reserve(ends_.size());
    size_t start = 0;
    for (uint32_t end : ends_) {
      all.push_back(text_.substr(start, end - start));
      start = end;
    }
    return all;
  }

 private:
  std::string text_;
  std::vector<uint32_t> ends_;
  std::vector<int> numbers_;
};

// The UIDL list read line by line as it arrives, within the line and list bounds.
struct ListReader {
  IdentifierList* list = nullptr;
  int count = 0;
  std::string pending;
  long long total = 0;
  bool over = false;

  void Line(std::string_view line) {
    line = WithoutCr(line);
    size_t at = 0;
    long long number = 0;
    if (!ReadNumber(line, at, count, number)) return;
    list->Add(static_cast<int>(number), ReadToken(line, at), count);
  }
};

size_t ReadList(char* data, size_t size, size_t count, void* target) {
  auto* reader = static_cast<ListReader*>(target);
  const size_t n = size * count;
  reader->total += static_cast<long long>(n);
  if (reader->total > kMaxListBytes) {
    reader->over = true;
    return 0;
  }
  std::string_view chunk(data, n);
  while (!chunk.empty()) {
    size_t end = chunk.find('\n');
    std::string_view piece = chunk.substr(0, end);
    if (reader->pending.size() + piece.size() > kMaxListLineBytes) {
      reader->over = true;
      return 0;
    }
    if (end == std::string_view::npos) {
      reader->pending.append(piece);
      break;
    }
    if (reader->pending.empty()) {
      reader->Line(piece);
    } else {
      reader->pending.append(piece);
      reader->Line(reader->pending);
      reader->pending.clear();
    }
    chunk.remove_prefix(end + 1);
  }
  return n;
}

// A message streamed into its file, stopped once it passes the size bound or its headers pass
// theirs.
struct Download {
  File file;
  std::string buffer;
  long long bytes = 0;
  long long limit = 0;
  bool tooLarge = false;
  bool writeFailed = false;
  HeaderScan headers;

  bool Flush() {
    if (!buffer.empty() && !file.Write(buffer)) writeFailed = true;
    buffer.clear();
    return !writeFailed;
  }
};

size_t WriteDownload(char* data, size_t size, size_t count, void* target) {
  auto* download = static_cast<Download*>(target);
  const size_t n = size * count;
  if (static_cast<long long>(n) > download->limit - download->bytes) {
    download->tooLarge = true;
    return 0;
  }
  if (!download->headers.Feed(std::string_view(data, n))) return 0;
  download->bytes += static_cast<long long>(n);
  download->buffer.append(data, n);
  if (download->buffer.size() >= kDownloadBuffer && !download->Flush()) return 0;
  return n;
}

// The downloaded file goes whatever happens after it was made.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() { RemoveFile(path); }
};

class CurlPop3Client final : public Pop3Client {
 public:
  CurlPop3Client(CancelToken cancel, const std::string& caFile, long long maxMessageBytes,
                 long timeoutMs, long long slowestRate)
      : cancel_(cancel ? std::move(cancel) : std::make_shared<std::atomic<bool>>(false)),
        session_(cancel_, caFile, timeoutMs, slowestRate),
        maxMessageBytes_(maxMessageBytes) {}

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
    // Decided by the spelling alone: a name server cannot make a far host count as near.
    tlsRequired_ = !IsLoopbackHost(address_.host);
    listWorks_ = true;
    uidl_ = true;
    // A download left by a crash goes at the start of a receive (a link as a link).
    if (!attachFolder_.empty()) RemoveFile(attachFolder_ + kRetrievedFileName);
    LogIn();
  }

  bool Connected() const override { return connected_; }

  void Disconnect() override {
    if (connected_) session_.Reset();  // QUIT; never DELE
    connected_ = false;
    count_ = 0;
    ForgetIdentifiers();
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
    ReadIdentifier(n, identifier_);
  }

  const std::string& Identifier() const override { return identifier_; }

  const ReceivedMail& Content() override {
    if (!connected_ || current_ < 1) throw TransferFailure("Not connected to the server");
    if (!content_) content_ = Retrieve(current_);
    return *content_;
  }

  const std::vector<std::string>& ListedIdentifiers() override {
    if (!connected_) throw TransferFailure("Not connected to the server");
    LoadIdentifiers();
    if (!listedMade_) {
      listed_ = ids_.All();
      listedMade_ = true;
    }
    return listed_;
  }

 private:
  // Logs in and reads the message count.
  void LogIn() {
    Run("STAT", "/", true);
    const long long count = StatCount(headers_.text);
    if (count < 0) throw TransferFailure("The server did not give the number of messages");
    count_ = static_cast<int>(count);
    connected_ = true;
  }

  // curl closes the connection after a command the server refused and after a download that
  // was stopped: a new session, whose identifiers are read anew.
  void LogInAgain() {
    session_.Reset();
    connected_ = false;
    ForgetIdentifiers();
    LogIn();
  }

  void ForgetIdentifiers() {
    idsRead_ = false;
    ids_.Clear();
    listed_.clear();
    listedMade_ = false;
  }

  // A refusal of the server (-ERR), as against a lost connection or a cancel.
  bool Refused() const {
    return session_.LastResult() == CURLE_WEIRD_SERVER_REPLY && !cancel_->load();
  }

  // Into id, whose room is reused: a recheck goes through thousands of identifiers.
  void ReadIdentifier(int n, std::string& id) {
    LoadIdentifiers();
    if (uidl_) {
      id.assign(ids_.Of(n));
      if (id.empty())
        throw TransferFailure("The server gave no identifier for message " + std::to_string(n));
      return;
    }
    // No unique identifiers: the message's own identifier header stands in.
    Bounded top(kMaxTopBytes);
    Run(("TOP " + std::to_string(n) + " 0").c_str(), "/", false, CollectBounded, &top);
    try {
      id = MessageIdOf(RenderMail(top.text, ""));
    } catch (const MessageTooLarge&) {
      id.clear();  // refused with its number once its download is asked for
    }
  }

  void LoadIdentifiers() {
    if (idsRead_ || !uidl_) return;
    ListReader reader;
    reader.list = &ids_;
    reader.count = count_;
    try {
      Run("UIDL", "/", false, ReadList, &reader);
    } catch (const TransferFailure&) {
      if (reader.over) throw TransferFailure(kOverlongAnswerText);
      if (!Refused()) throw;
      uidl_ = false;
      LogInAgain();
      return;
    }
    if (!reader.pending.empty()) reader.Line(reader.pending);
    Run("NOOP", "/", true);  // a list cut short must not pass for the whole list
    idsRead_ = true;
  }

  // The size the server gives for message n, -1 when it gives none.
  long long SizeOf(int n) {
    if (!listWorks_) return -1;
    try {
      Run(("LIST " + std::to_string(n)).c_str(), "/", true);
    } catch (const TransferFailure&) {
      if (!Refused()) throw;
      listWorks_ = false;
      AfterNewSession(n);
      return -1;
    }
    return ListedSize(headers_.text, n);
  }

  // Message n of a new session must be the one asked for.
  void AfterNewSession(int n) {
    LogInAgain();
    std::string id;
    if (n <= count_) ReadIdentifier(n, id);
    if (n > count_ || id != identifier_)
      throw TransferFailure("The messages on the server changed during the receive");
  }

  ReceivedMail Retrieve(int n) {
    const long long size = SizeOf(n);
    if (size > maxMessageBytes_) throw MessageTooLarge(TooLargeText(n, size, maxMessageBytes_));
    const std::string path = attachFolder_ + kRetrievedFileName;
    // Made new, never through a link or into another's file: whatever has the name goes first.
    RemoveFile(path);
    Download download;
    download.limit = maxMessageBytes_;
    download.file = File::Open(path, OpenMode::CreateNew);
    if (!download.file.IsOpen()) throw MessageNotWritten(kWriteFailedText);
    RemovedAtEnd removed{path};
    download.buffer.reserve(kDownloadBuffer);
    std::string number = "/";  // appended: GCC 12 misreads a literal plus a string at -O3
    number += std::to_string(n);
    try {
      Run(nullptr, number, false, WriteDownload, &download);
    } catch (const TransferFailure&) {
      if (cancel_->load()) throw;
      if (session_.TooSlow())
        throw TransferFailure("The server was too slow sending message " + std::to_string(n) +
                              " (under " + session_.SlowestRateText() + ")");
      const bool refused = download.tooLarge || download.headers.Over();
      if (!download.writeFailed && !refused) throw;
      // Stopped by us: what came so far goes, the next message comes over a new connection.
      download.file.Close();
      LogInAgain();
      if (download.writeFailed) throw MessageNotWritten(kWriteFailedText);
      if (download.headers.Over())
        throw MessageTooLarge(HeaderRefusedText(n, download.headers.Why()));
      // The server's size was wrong or missing.
      throw MessageTooLarge(TooLargeText(n, -1, maxMessageBytes_));
    }
    if (!download.Flush() || !download.file.Close()) throw MessageNotWritten(kWriteFailedText);
    // curl takes a connection closed in the middle of a message for its end: the message
    // counts only when the connection is still there after it.
    Run("NOOP", "/", true);
    return RenderMailFile(path, attachFolder_, cancel_, &attachmentNames_);
  }

  using Writer = size_t (*)(char*, size_t, size_t, void*);

  // One command; the response lines go to headers_, a body to writer. Throws TransferFailure.
  void Run(const char* command, const std::string& path, bool noBody, Writer writer = nullptr,
           void* target = nullptr) {
    std::unique_ptr<CURLU, UrlFree> url(BuildUrl(scheme_, address_, path));
    CURL* easy = session_.Easy();
    session_.Prepare(url.get(), tlsRequired_);
    // A plain login to this machine must stay on it, whatever proxy the environment names.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, tlsRequired_ ? nullptr : "*");
    Bounded unexpected(0);  // a body where none belongs
    curl_easy_setopt(easy, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, password_.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, command);
    curl_easy_setopt(easy, CURLOPT_NOBODY, noBody ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writer ? writer : CollectBounded);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, writer ? target : &unexpected);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, CollectBounded);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headers_);
    headers_.text.clear();
    headers_.over = false;
    try {
      session_.Perform(&headers_.text);  // the server's reply names why it refused
    } catch (const TransferFailure&) {
      curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
      if (headers_.over && !cancel_->load()) throw TransferFailure(kOverlongAnswerText);
      throw;
    }
    curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
    // A new connection means a new session: message numbers and state may differ.
    if (connected_ && session_.OpenedConnection()) {
      Disconnect();
      throw TransferFailure("The server closed the connection");
    }
  }

  CancelToken cancel_;
  CurlSession session_;
  long long maxMessageBytes_;
  ServerAddress address_;
  const char* scheme_ = "pop3";
  bool tlsRequired_ = true;
  std::string user_;
  std::string password_;
  std::string attachFolder_;
  AttachmentNames attachmentNames_;  // for this receive: the client lives as long as one
  Bounded headers_{kMaxResponseBytes};
  bool connected_ = false;
  int count_ = 0;
  bool idsRead_ = false;
  bool uidl_ = true;
  bool listWorks_ = true;
  IdentifierList ids_;
  std::vector<std::string> listed_;
  bool listedMade_ = false;
  int current_ = 0;
  std::string identifier_;
  std::optional<ReceivedMail> content_;
};

}  // namespace

std::unique_ptr<Pop3Client> MakeCurlPop3Client(CancelToken cancel, const std::string& caFile,
                                               long long maxMessageBytes, long timeoutMs,
                                               long long slowestRate) {
  return std::make_unique<CurlPop3Client>(std::move(cancel), caFile, maxMessageBytes, timeoutMs,
                                          slowestRate);
}

}  // namespace wf
