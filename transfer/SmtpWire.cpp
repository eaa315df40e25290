#include "transfer/SmtpWire.h"

#include <algorithm>
#include <chrono>

#include "transfer/CurlSession.h"
#include "transfer/Limits.h"

namespace wf {
namespace {

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "250-" or "250 " (or a bare "250"): a line of an SMTP reply.
bool IsReplyLine(std::string_view line) {
  return line.size() >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
         (line.size() == 3 || line[3] == '-' || line[3] == ' ');
}

}  // namespace

bool LastEhloOffers(const std::string& lines, std::string_view keyword) {
  // The replies in order, each as its lines; the last 250 reply of the connect phase answers the
  // last EHLO (STARTTLS answers 220, a login 235 or 334).
  std::vector<std::string_view> reply;
  std::vector<std::string_view> lastEhlo;
  ForEachLine(lines, [&](std::string_view line) {
    if (!IsReplyLine(line)) return;
    reply.push_back(line);
    if (line.size() > 3 && line[3] == '-') return;
    if (reply.front().substr(0, 3) == "250") lastEhlo = reply;
    reply.clear();
  });
  for (size_t i = 1; i < lastEhlo.size(); ++i) {  // the first line names the server
    std::string_view word = lastEhlo[i].substr(lastEhlo[i].size() > 4 ? 4 : lastEhlo[i].size());
    const size_t end = word.find_first_of(" =");
    word = word.substr(0, end);
    if (word.size() != keyword.size()) continue;
    bool same = true;
    for (size_t k = 0; k < word.size() && same; ++k)
      same = static_cast<char>(word[k] & ~0x20) == keyword[k];
    if (same) return true;
  }
  return false;
}

std::string DataPhaseText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (lineStart && c == '.') out.push_back('.');
    // A bare CR or LF is a line end to some servers and not to others, which would let a text
    // end the mail early for one of them: each goes out as CR LF.
    if (c == '\r' || c == '\n') {
      if (c == '\n' && i > 0 && text[i - 1] == '\r') continue;  // the LF of a CR LF, sent
      out += "\r\n";
      lineStart = true;
      continue;
    }
    out.push_back(c);
    lineStart = false;
  }
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

SmtpWire::SmtpWire(CurlSession& session) : session_(session) { StartExchange(); }

void SmtpWire::StartExchange() {
  moved_ = 0;
  exchangeStartMs_ = NowMs();
  lastProgressMs_ = exchangeStartMs_;
}

void SmtpWire::Lost() { throw TransferFailure("The connection to the server was lost"); }

void SmtpWire::Wait(bool forWrite) {
  const long long timeoutMs = session_.TimeoutMs();
  const long long allowedMs = kGraceTimeouts * timeoutMs + moved_ * 1000 / session_.SlowestRate();
  for (;;) {
    const long long now = NowMs();
    const long long silentLeft = lastProgressMs_ + timeoutMs - now;
    if (silentLeft < 0) throw TransferFailure("The server stopped answering");
    const long long exchangeLeft = exchangeStartMs_ + allowedMs - now;
    if (exchangeLeft < 0)
      throw TransferFailure("The server was too slow (under " + session_.SlowestRateText() + ")");
    // Readable, writable, or closed: the next call tells which.
    if (session_.WaitForSocket(forWrite, static_cast<long>(std::min(silentLeft, exchangeLeft)) + 1))
      return;
  }
}

void SmtpWire::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A fast link never makes the send wait: Cancel is looked at between its pieces too.
    if (session_.Cancelled()) throw TransferFailure(kCancelledText);
    size_t sent = 0;
    const CURLcode result = session_.Send(bytes.data(), bytes.size(), sent);
    if (result == CURLE_AGAIN) {
      Wait(true);
      continue;
    }
    if (result != CURLE_OK) Lost();
    bytes.remove_prefix(sent);
    moved_ += static_cast<long long>(sent);
    lastProgressMs_ = NowMs();
  }
}

SmtpWire::Reply SmtpWire::Read() {
  Reply reply;
  size_t at = 0;  // where the next line of this reply starts in buffer_
  for (;;) {
    const size_t end = buffer_.find('\n', at);
    if (end != std::string::npos) {
      std::string_view line(buffer_.data() + at, end - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!IsReplyLine(line) ||
          (at > 0 && line.substr(0, 3) != std::string_view(buffer_.data(), 3)))
        throw TransferFailure("The server gave an answer this program does not understand");
      at = end + 1;
      if (line.size() > 3 && line[3] == '-') continue;
      reply.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
      reply.lines = buffer_.substr(0, at);
      buffer_.erase(0, at);
      return reply;
    }
    if (buffer_.size() > kMaxResponseBytes) throw TransferFailure(kOverlongAnswerText);
    char chunk[16384];
    size_t got = 0;
    const CURLcode result = session_.Receive(chunk, sizeof chunk, got);
    if (result == CURLE_AGAIN) {
      Wait(false);
      continue;
    }
    if (result != CURLE_OK || got == 0) Lost();  // got 0: the server closed the connection
    buffer_.append(chunk, got);
    moved_ += static_cast<long long>(got);
    lastProgressMs_ = NowMs();
  }
}

}  // namespace wf
