#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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

// How much of a download is gathered before it goes to the file. A message that ends within it
// never touches the disk: it is parsed from memory.
constexpr size_t kDownloadBuffer = 256 * 1024;
// How far the answers that have arrived are taken in, unread, to tell whether the next one the
// receive needs is whole: a batch of records is kept in memory no larger than this either.
constexpr size_t kInHandBytes = 1024 * 1024;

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

// How many RETR answers a server that announces PIPELINING may owe at once. The answers wait in
// the connection's buffers, not here, and the commands (a few KB) fit in them unread; a window
// this deep keeps a link of 20 ms busy with small messages (64 would let through at most 3,200 a
// second there).
constexpr size_t kRetrWindow = 256;
// DELE answers owed past which they are read before more commands go out.
constexpr size_t kDeleBacklog = 64;
// How far past the message being fetched a RETR is asked for: the DELEs of the messages
// received before that lie between wait behind its answer, and they must stay few.
constexpr int kAheadSpan = 512;

// Lines of an answer to CAPA among the response lines of the login: the server pipelines.
bool AnnouncesPipelining(std::string_view lines) {
  bool found = false;
  ForEachLine(lines, [&found](std::string_view line) {
    static constexpr std::string_view kWord = "PIPELINING";
    if (line.size() != kWord.size()) return;
    for (size_t i = 0; i < kWord.size(); ++i)
      if ((line[i] & ~0x20) != kWord[i]) return;
    found = true;
  });
  return found;
}

std::string RefusalText(std::string_view line) {
  return "The server answered with an error (" + LastReply(std::string(line)) + ")";
}

// The commands and answers of the logged-in connection that curl hands over: commands go out
// in one write where the server pipelines, and each answer is read to its end, a multi-line one
// to its terminating line. Every wait is cut into slices so that a cancel ends it; a server
// silent for the time-out, or slower than the slowest rate over one answer, is ended.
class Pop3Wire {
 public:
  explicit Pop3Wire(CurlSession& session) : session_(session) {}

  void Reset() {
    in_.clear();
    at_ = 0;
    out_.clear();
    queued_ = 0;
    broken_ = false;
    tooSlow_ = false;
    closed_ = false;
    lost_ = false;
  }
  // A failure left the connection where no answer can be told from the next.
  bool Broken() const { return broken_; }
  bool TooSlow() const { return tooSlow_; }
  bool Queued() const { return !out_.empty(); }
  // How many commands wait to go out: the last ones asked.
  size_t QueuedCommands() const { return queued_; }

  void Queue(std::string_view command) {
    out_.append(command).append("\r\n");
    ++queued_;
  }

  // Whether the next count answers have all come whole, answer i a multi-line one when it is
  // positive and multiLine(i) says so. What has arrived is taken in without waiting, up to bound
  // bytes unread in all; past that, or with any still on its way, false.
  bool Arrived(size_t count, const std::function<bool(size_t)>& multiLine, size_t bound) {
    if (broken_) return false;
    Compact();
    size_t pos = at_;  // the start of a line not looked at yet
    size_t answer = 0;
    bool inBody = false;
    while (answer < count) {
      if (!inBody) {
        const size_t lf = in_.find('\n', pos);
        if (lf == std::string::npos) {
          if (!TakeArrived(bound)) return false;
          continue;
        }
        const bool positive = in_.compare(pos, 3, "+OK") == 0;
        pos = lf + 1;
        if (positive && multiLine(answer))
          inBody = true;
        else
          ++answer;
        continue;
      }
      // At the start of a line of the body: the terminating one is a dot alone, before LF or
      // CR LF.
      const size_t left = in_.size() - pos;
      const bool dot = left > 0 && in_[pos] == '.';
      const size_t ending = !dot || left < 2                   ? 0
                            : in_[pos + 1] == '\n'             ? 2
                            : in_[pos + 1] != '\r'             ? 0
                            : left > 2 && in_[pos + 2] == '\n' ? 3
                                                               : 0;
      if (ending > 0) {
        pos += ending;
        inBody = false;
        ++answer;
        continue;
      }
      const bool unsure = left == 0 || (dot && (left < 2 || (left < 3 && in_[pos + 1] == '\r')));
      const size_t lf = unsure ? std::string::npos : in_.find('\n', pos);
      if (lf == std::string::npos) {
        if (!TakeArrived(bound)) return false;
        continue;
      }
      pos = lf + 1;
    }
    return true;
  }

  void Send() {
    size_t done = 0;
    while (done < out_.size()) {
      if (session_.Cancelled()) Fail(kCancelledText);
      size_t sent = 0;
      const CURLcode result = session_.Send(out_.data() + done, out_.size() - done, sent);
      if (result == CURLE_OK) {
        done += sent;
        continue;
      }
      if (result != CURLE_AGAIN) Fail("The connection to the server was lost");
      if (!Wait(true, session_.TimeoutMs())) Fail("The server stopped answering");
    }
    out_.clear();
    queued_ = 0;
  }

  // The time and the bytes of one answer start here.
  void BeginAnswer() {
    answerStart_ = std::chrono::steady_clock::now();
    lastByte_ = answerStart_;
    answerBytes_ = 0;
  }

  // The status line of an answer: true for +OK, false for -ERR; line gets it without CR LF.
  bool Status(std::string& line) {
    std::string_view read = ReadLine(kMaxResponseBytes);
    line.assign(read);
    if (line.starts_with("+OK")) return true;
    if (line.starts_with("-ERR")) return false;
    Fail("The server gave an answer this program does not understand");
  }

  // The lines of a multi-line answer up to its terminating line, dot-unstuffed, each to visit
  // without its line end; past lineLimit for a line or totalLimit in all the answer is too long.
  void Lines(size_t lineLimit, long long totalLimit,
             const std::function<void(std::string_view)>& visit) {
    long long total = 0;
    while (true) {
      std::string_view line = ReadLine(lineLimit);
      total += static_cast<long long>(line.size()) + 2;
      if (total > totalLimit) Fail(kOverlongAnswerText);
      if (line == ".") return;
      if (!line.empty() && line[0] == '.') line.remove_prefix(1);
      visit(line);
    }
  }

  // The message of an answer to RETR, dot-unstuffed, in pieces to take up to its terminating
  // line. False when take refused a piece: the rest of the answer is left unread.
  bool Body(const std::function<bool(std::string_view)>& take) {
    bool lineStart = true;
    int dot = 0;  // 1: a dot opened the line; 2: a dot and CR
    piece_.clear();
    auto hand = [&]() {
      const bool taken = piece_.empty() || take(piece_);
      piece_.clear();
      if (!taken) broken_ = true;
      return taken;
    };
    while (true) {
      if (at_ == in_.size()) {
        Fill();
        continue;
      }
      const std::string_view avail = std::string_view(in_).substr(at_);
      size_t i = 0;
      bool ended = false;
      while (i < avail.size() && !ended) {
        const char c = avail[i];
        if (dot == 1) {
          dot = 0;
          lineStart = false;
          if (c == '\r') {
            dot = 2;
            ++i;
          } else if (c == '\n') {
            ended = true;
            ++i;
          } else if (c == '.') {
            piece_ += '.';  // a stuffed dot
            ++i;
          } else {
            piece_ += '.';  // not stuffed: kept, as it came
          }
          continue;
        }
        if (dot == 2) {
          dot = 0;
          if (c == '\n') {
            ended = true;
            ++i;
            continue;
          }
          piece_ += ".\r";
          continue;
        }
        if (lineStart && c == '.') {
          dot = 1;
          ++i;
          continue;
        }
        const size_t lf = avail.find('\n', i);
        const size_t end = lf == std::string_view::npos ? avail.size() : lf + 1;
        piece_.append(avail.substr(i, end - i));
        i = end;
        lineStart = lf != std::string_view::npos;
      }
      at_ += i;
      if (ended) return hand();
      if (piece_.size() >= kDownloadBuffer && !hand()) return false;
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& text) {
    broken_ = true;
    throw TransferFailure(text);
  }

  bool Wait(bool toWrite, long waitMs) {
    try {
      return session_.WaitForSocket(toWrite, waitMs);
    } catch (const TransferFailure&) {
      broken_ = true;
      throw;
    }
  }

  // A line of at most limit bytes (and its CR LF), without them; a view valid until the next read.
  std::string_view ReadLine(size_t limit) {
    size_t from = at_;
    while (true) {
      const size_t lf = in_.find('\n', from);
      if (lf != std::string::npos) {
        std::string_view line(in_.data() + at_, lf - at_);
        at_ = lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > limit) Fail(kOverlongAnswerText);
        return line;
      }
      if (in_.size() - at_ > limit + 1) Fail(kOverlongAnswerText);
      from = in_.size() - at_;
      Fill();
      from += at_;  // Fill may have moved the unread bytes to the front
    }
  }

  // The unread bytes moved to the front once the read ones are many.
  void Compact() {
    if (at_ > 0 && (at_ == in_.size() || at_ >= in_.size() / 2)) {
      in_.erase(0, at_);
      at_ = 0;
    }
  }

  // Bytes that have arrived already, taken in after the unread ones without waiting, while fewer
  // than bound are unread; false when none came. An end of the connection met here is told by
  // the next read that needs more.
  bool TakeArrived(size_t bound) {
    if (closed_ || lost_ || session_.Cancelled() || in_.size() - at_ >= bound) return false;
    char buffer[16384];
    size_t got = 0;
    const CURLcode result =
        session_.Receive(buffer, std::min(sizeof buffer, bound - (in_.size() - at_)), got);
    if (result == CURLE_OK && got > 0) {
      in_.append(buffer, got);
      return true;
    }
    if (result == CURLE_OK)
      closed_ = true;
    else if (result != CURLE_AGAIN)
      lost_ = true;
    return false;
  }

  // More bytes of the server's after the unread ones.
  void Fill() {
    Compact();
    if (closed_) Fail("The server closed the connection");
    if (lost_) Fail("The connection to the server was lost");
    const long timeoutMs = session_.TimeoutMs();
    const long long graceMs = kGraceTimeouts * static_cast<long long>(timeoutMs);
    char buffer[16384];
    while (true) {
      if (session_.Cancelled()) Fail(kCancelledText);
      size_t got = 0;
      const CURLcode result = session_.Receive(buffer, sizeof buffer, got);
      const auto now = std::chrono::steady_clock::now();
      if (result == CURLE_OK) {
        if (got == 0) Fail("The server closed the connection");
        in_.append(buffer, got);
        answerBytes_ += static_cast<long long>(got);
        lastByte_ = now;
        return;
      }
      if (result != CURLE_AGAIN) Fail("The connection to the server was lost");
      auto since = [&now](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
      };
      const long long silentLeft = timeoutMs - since(lastByte_);
      // Every byte that moves earns time: a server that drips is ended all the same.
      const long long slowLeft =
          graceMs + answerBytes_ * 1000 / session_.SlowestRate() - since(answerStart_);
      if (slowLeft <= 0) {
        tooSlow_ = true;
        Fail("The server was too slow (under " + session_.SlowestRateText() + ")");
      }
      if (silentLeft <= 0) Fail("The server stopped answering");
      Wait(false, static_cast<long>(std::min(silentLeft, slowLeft)));
    }
  }

  CurlSession& session_;
  std::string in_;
  size_t at_ = 0;
  std::string out_;
  size_t queued_ = 0;
  std::string piece_;
  bool broken_ = false;
  bool tooSlow_ = false;
  bool closed_ = false;  // met by TakeArrived, told by Fill
  bool lost_ = false;
  std::chrono::steady_clock::time_point answerStart_{};
  std::chrono::steady_clock::time_point lastByte_{};
  long long answerBytes_ = 0;
};

// The sizes of one LIST, by message number.
class SizeList {
 public:
  void Clear() {
    numbers_.clear();
    sizes_.clear();
  }
  void Add(int number, long long size) {
    if (!numbers_.empty() && number <= numbers_.back()) return;
    numbers_.push_back(number);
    sizes_.push_back(size);
  }
  // -1 when the list gives none.
  long long Of(int n) const {
    auto at = std::lower_bound(numbers_.begin(), numbers_.end(), n);
    if (at == numbers_.end() || *at != n) return -1;
    return sizes_[static_cast<size_t>(at - numbers_.begin())];
  }

 private:
  std::vector<int> numbers_;
  std::vector<long long> sizes_;
};

// A message gathered in memory, and streamed into its file once it passes what memory takes;
// stopped once it passes the size bound or its headers pass theirs. The file, once made, goes
// with the download whatever happens after.
struct Download {
  Download(std::string filePath, std::string& gathered, long long sizeBound)
      : path(std::move(filePath)), buffer(gathered), limit(sizeBound) {
    buffer.clear();
  }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  ~Download() {
    file.Close();
    if (made) RemoveFile(path);
  }

  std::string path;
  File file;
  bool made = false;
  std::string& buffer;  // the client's, reused from one message to the next
  long long bytes = 0;
  long long limit = 0;
  bool tooLarge = false;
  bool writeFailed = false;
  HeaderScan headers;

  // Made new, never through a link or into another's file: whatever has the name goes first.
  bool Flush() {
    if (!made) {
      made = true;
      RemoveFile(path);
      file = File::Open(path, OpenMode::CreateNew);
      if (!file.IsOpen()) writeFailed = true;
    }
    if (!writeFailed && !buffer.empty() && !file.Write(buffer)) writeFailed = true;
    buffer.clear();
    return !writeFailed;
  }
  bool Take(std::string_view piece) {
    if (static_cast<long long>(piece.size()) > limit - bytes) {
      tooLarge = true;
      return false;
    }
    if (!headers.Feed(piece)) return false;
    bytes += static_cast<long long>(piece.size());
    buffer.append(piece);
    return buffer.size() < kDownloadBuffer || Flush();
  }
};

class CurlPop3Client final : public Pop3Client {
 public:
  CurlPop3Client(CancelToken cancel, const std::string& caFile, long long maxMessageBytes,
                 long timeoutMs, long long slowestRate)
      : cancel_(cancel ? std::move(cancel) : std::make_shared<std::atomic<bool>>(false)),
        session_(cancel_, caFile, timeoutMs, slowestRate),
        wire_(session_),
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
    // A download left by a crash goes at the start of a receive (a link as a link).
    if (!attachFolder_.empty()) RemoveFile(attachFolder_ + kRetrievedFileName);
    LogIn();
  }

  bool Connected() const override { return connected_; }

  void Disconnect() override {
    if (connected_) Farewell();
    session_.Reset();
    Forget();
  }

  int MessageCount() const override { return count_; }

  void GetMailMessage(int n) override {
    Resume();
    if (!connected_) throw TransferFailure("Not connected to the server");
    if (n < 1 || n > count_) throw TransferFailure("No such message on the server");
    content_.reset();
    current_ = n;
    ReadIdentifier(n, identifier_);
  }

  const std::string& Identifier() const override { return identifier_; }

  const ReceivedMail& Content() override {
    if (!content_) Resume();
    if (!connected_ || current_ < 1) throw TransferFailure("Not connected to the server");
    if (!content_) content_ = Retrieve(current_);
    return *content_;
  }

  const std::vector<std::string>& ListedIdentifiers() override {
    Resume();
    if (!connected_) throw TransferFailure("Not connected to the server");
    LoadIndex();
    if (!listedMade_) {
      listed_ = ids_.All();
      listedMade_ = true;
    }
    return listed_;
  }

  bool IdentifiersUnique() const override { return uidl_; }

  bool InHand(int n, Pop3Need need) override {
    if (!connected_ || needLogin_ || wire_.Broken()) return false;
    if (need == Pop3Need::Identifier) return indexRead_ && uidl_;
    if (n == current_ && content_) return true;
    if (!sizesRead_) return false;
    if (sizes_.Of(n) > maxMessageBytes_) return true;  // refused without asking
    // Its RETR has gone out, and its answer and every one owed before it have come.
    const size_t sent = owed_.size() - std::min(owed_.size(), wire_.QueuedCommands());
    size_t at = 0;
    while (at < sent && !(owed_[at].kind == Kind::Retr && owed_[at].n == n)) ++at;
    if (at == sent) return false;
    return wire_.Arrived(
        at + 1, [this](size_t i) { return owed_[i].kind == Kind::Retr; }, kInHandBytes);
  }

  void WillFetch(std::function<bool(const std::string&)> wanted) override {
    wanted_ = std::move(wanted);
  }

  void Delete(int n) override {
    Resume();
    if (!connected_) throw TransferFailure("Not connected to the server");
    if (n < 1 || n > count_) throw TransferFailure("No such message on the server");
    if (wire_.Broken()) return;
    std::string command = "DELE ";
    command += std::to_string(n);
    wire_.Queue(command);
    owed_.push_back({Kind::Dele, n});
    // Without pipelining every command waits for its answer; with it the DELEs go out with the
    // next commands, and a long run of them is answered before it can fill the buffers.
    if (window_ <= 1 || owed_.size() > kDeleBacklog) {
      wire_.Send();
      while (!owed_.empty() && owed_.front().kind == Kind::Dele) ReadFront();
    }
  }

 private:
  enum class Kind { Retr, Dele, Other };
  struct Owed {
    Kind kind;
    int n;
  };

  void Forget() {
    connected_ = false;
    needLogin_ = false;
    count_ = 0;
    ForgetIdentifiers();
    current_ = 0;
    identifier_.clear();
    content_.reset();
  }

  // Logs in over curl's connection, kept for our own commands, and reads the message count.
  void LogIn() {
    std::unique_ptr<CURLU, UrlFree> url(BuildUrl(scheme_, address_, "/"));
    CURL* easy = session_.Easy();
    session_.Prepare(url.get(), tlsRequired_);
    // A plain login to this machine must stay on it, whatever proxy the environment names.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, tlsRequired_ ? nullptr : "*");
    Bounded unexpected(0);
    curl_easy_setopt(easy, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, password_.c_str());
    // The greeting, CAPA, STLS or TLS and the login, by curl's rules for them; then the
    // connection is ours.
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CollectBounded);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &unexpected);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, CollectBounded);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headers_);
    headers_.text.clear();
    headers_.over = false;
    try {
      session_.PerformConnectOnly(&headers_.text);  // the server's reply names why it refused
    } catch (const TransferFailure&) {
      curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
      if (headers_.over && !cancel_->load()) throw TransferFailure(kOverlongAnswerText);
      throw;
    }
    curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
    window_ = AnnouncesPipelining(headers_.text) ? kRetrWindow : 1;
    wire_.Reset();
    owed_.clear();
    retrOwed_ = 0;
    std::string line;
    if (!Command("STAT", line)) throw TransferFailure(RefusalText(line));
    const long long count = StatCount(line);
    if (count < 0) throw TransferFailure("The server did not give the number of messages");
    count_ = static_cast<int>(count);
    connected_ = true;
  }

  // After a download stopped by us the rest of its answer is still on its way: the next question
  // goes over a new session, whose identifiers are read anew; the deletions asked for in the old
  // one are not made. Made only then, so that the refusal waits on nothing.
  void Resume() {
    if (!needLogin_) return;
    needLogin_ = false;
    LogInAgain();
  }

  void LogInAgain() {
    session_.Reset();
    connected_ = false;
    ForgetIdentifiers();
    LogIn();
  }

  void ForgetIdentifiers() {
    indexRead_ = false;
    sizesRead_ = false;
    uidl_ = true;
    ids_.Clear();
    sizes_.Clear();
    listed_.clear();
    listedMade_ = false;
    owed_.clear();
    retrOwed_ = 0;
    nextAhead_ = 1;
  }

  // QUIT, which makes the server delete what it was asked to, once every answer owed has come;
  // with a message still on its way the session is let go without it.
  void Farewell() {
    try {
      if (wire_.Broken() || retrOwed_ > 0) return;
      wire_.Queue("QUIT");
      owed_.push_back({Kind::Other, 0});
      wire_.Send();
      while (!owed_.empty()) ReadFront();
    } catch (const TransferFailure&) {
      // Deletions the server did not confirm are asked again by the next receive.
    }
  }

  // Reads the answer owed first: a DELE's (one refused leaves its message on the server, which
  // the next receive asks again), or a RETR's no longer wanted.
  void ReadFront() {
    const Owed owed = owed_.front();
    owed_.pop_front();
    wire_.BeginAnswer();
    std::string line;
    const bool ok = wire_.Status(line);
    if (owed.kind != Kind::Retr) return;
    --retrOwed_;
    if (!ok) return;
    long long seen = 0;
    if (!wire_.Body([&seen, this](std::string_view piece) {
          seen += static_cast<long long>(piece.size());
          return seen <= maxMessageBytes_;
        }))
      throw TransferFailure(kOverlongAnswerText);
  }

  // Sends what waits to go out and reads every answer owed.
  void Settle() {
    if (wire_.Queued()) wire_.Send();
    while (!owed_.empty()) ReadFront();
  }

  // One command answered before anything else goes out; line gets its status line.
  bool Command(const std::string& command, std::string& line) {
    Settle();
    wire_.Queue(command);
    wire_.Send();
    wire_.BeginAnswer();
    return wire_.Status(line);
  }

  // Into id, whose room is reused: a recheck goes through thousands of identifiers.
  void ReadIdentifier(int n, std::string& id) {
    LoadIndex();
    if (uidl_) {
      id.assign(ids_.Of(n));
      if (id.empty())
        throw TransferFailure("The server gave no identifier for message " + std::to_string(n));
      return;
    }
    // No unique identifiers: the message's own identifier header stands in.
    std::string line;
    if (!Command("TOP " + std::to_string(n) + " 0", line)) throw TransferFailure(RefusalText(line));
    std::string top;
    wire_.Lines(kMaxTopBytes, kMaxTopBytes,
                [&top](std::string_view text) { top.append(text).append("\r\n"); });
    try {
      id = MessageIdOf(RenderMail(top, ""));
    } catch (const MessageTooLarge&) {
      id.clear();  // refused with its number once its download is asked for
    }
  }

  // One UIDL for the session.
  void LoadIndex() {
    if (indexRead_) return;
    std::string line;
    if (Command("UIDL", line))
      wire_.Lines(kMaxListLineBytes, kMaxListBytes, [this](std::string_view text) {
        size_t at = 0;
        long long number = 0;
        if (ReadNumber(text, at, count_, number))
          ids_.Add(static_cast<int>(number), ReadToken(text, at), count_);
      });
    else
      uidl_ = false;
    indexRead_ = true;
  }

  // One LIST for the session, once a message is to be fetched: a recheck that finds nothing new
  // needs no sizes.
  void LoadSizes() {
    if (sizesRead_) return;
    std::string line;
    if (Command("LIST", line))
      wire_.Lines(kMaxListLineBytes, kMaxListBytes, [this](std::string_view text) {
        size_t at = 0;
        long long number = 0;
        long long size = 0;
        if (ReadNumber(text, at, count_, number) && ReadNumber(text, at, 1LL << 62, size))
          sizes_.Add(static_cast<int>(number), size);
      });
    sizesRead_ = true;
  }

  bool Owes(int n) const {
    return std::any_of(owed_.begin(), owed_.end(),
                       [n](const Owed& owed) { return owed.kind == Kind::Retr && owed.n == n; });
  }

  void AskRetr(int n) {
    std::string command = "RETR ";
    command += std::to_string(n);
    wire_.Queue(command);
    owed_.push_back({Kind::Retr, n});
    ++retrOwed_;
  }

  // RETR for the next messages the caller wants, up to the window and the span; none is asked
  // for past one without an identifier or over the size bound by LIST.
  void AskAhead() {
    if (window_ <= 1 || !wanted_ || !uidl_) return;
    while (retrOwed_ < window_ && nextAhead_ <= count_ && nextAhead_ - current_ <= kAheadSpan) {
      const int n = nextAhead_;
      const std::string_view id = ids_.Of(n);
      if (id.empty()) return;
      ++nextAhead_;
      if (sizes_.Of(n) > maxMessageBytes_ || !wanted_(std::string(id))) continue;
      AskRetr(n);
    }
  }

  ReceivedMail Retrieve(int n) {
    if (cancel_->load()) throw TransferFailure(kCancelledText);
    LoadSizes();
    const long long size = sizes_.Of(n);
    if (size > maxMessageBytes_) throw MessageTooLarge(TooLargeText(n, size, maxMessageBytes_));
    if (wire_.Broken()) throw TransferFailure("Not connected to the server");
    Download download(attachFolder_ + kRetrievedFileName, gathered_, maxMessageBytes_);
    bool taken = false;
    try {
      if (!Owes(n)) AskRetr(n);
      nextAhead_ = std::max(nextAhead_, n + 1);
      AskAhead();
      if (wire_.Queued()) wire_.Send();
      while (!owed_.empty() && !(owed_.front().kind == Kind::Retr && owed_.front().n == n))
        ReadFront();
      owed_.pop_front();
      --retrOwed_;
      wire_.BeginAnswer();
      std::string line;
      if (!wire_.Status(line)) throw TransferFailure(RefusalText(line));
      taken = wire_.Body([&download](std::string_view piece) { return download.Take(piece); });
    } catch (const TransferFailure&) {
      if (cancel_->load()) throw;
      if (wire_.TooSlow())
        throw TransferFailure("The server was too slow sending message " + std::to_string(n) +
                              " (under " + session_.SlowestRateText() + ")");
      throw;
    }
    if (!taken) {
      // Stopped by us: what came so far goes, the next message comes over a new connection.
      download.file.Close();
      needLogin_ = true;
      if (download.writeFailed) throw MessageNotWritten(kWriteFailedText);
      if (download.headers.Over())
        throw MessageTooLarge(HeaderRefusedText(n, download.headers.Why()));
      // The server's size was wrong or missing.
      throw MessageTooLarge(TooLargeText(n, -1, maxMessageBytes_));
    }
    if (!download.made)
      return RenderMail(download.buffer, attachFolder_, &attachmentNames_, cancel_);
    if (!download.Flush() || !download.file.Close()) throw MessageNotWritten(kWriteFailedText);
    return RenderMailFile(download.path, attachFolder_, cancel_, &attachmentNames_);
  }

  CancelToken cancel_;
  CurlSession session_;
  Pop3Wire wire_;
  long long maxMessageBytes_;
  ServerAddress address_;
  const char* scheme_ = "pop3";
  bool tlsRequired_ = true;
  std::string user_;
  std::string password_;
  std::string attachFolder_;
  AttachmentNames attachmentNames_;  // for this receive: the client lives as long as one
  std::string gathered_;             // the download in memory, its room kept for the next
  Bounded headers_{kMaxResponseBytes};
  bool connected_ = false;
  bool needLogin_ = false;  // a download was stopped with its answer still coming
  int count_ = 0;
  size_t window_ = 1;
  bool indexRead_ = false;
  bool sizesRead_ = false;
  bool uidl_ = true;
  IdentifierList ids_;
  SizeList sizes_;
  std::vector<std::string> listed_;
  bool listedMade_ = false;
  std::deque<Owed> owed_;  // the answers the server owes, in order
  size_t retrOwed_ = 0;
  int nextAhead_ = 1;
  std::function<bool(const std::string&)> wanted_;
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
