/*
 * Plays both ends of mail dialogues over loopback sockets, with commands sent in groups rather
 * than one by one. The sink runs one acceptor thread and a thread for each connection, which reads
 * commands through a LineReader and stores finished messages under a mutex until Take fetches
 * them. The two client functions write whole groups of commands and then read the answers in the
 * order of the commands. SendAll and LineReader carry the bytes for both sides, and a failed send,
 * a closed connection or an unexpected answer ends the dialogue.
 */
#include "bench/LinkPeers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/Sockets.h"

namespace wf::bench {
namespace {

// No answer line of a peer's servers comes near this; a longer one is a fault.
constexpr size_t kMaxLine = 1 << 20;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// A text's lines after the first dot of each doubled, and the ending line.
std::string DotStuffed(std::string_view text) {
  // ".a" becomes "..a", so no line of the text can pass for the ending dot. A text without a final
  // CR LF gets one, since the ending dot must stand on a line of its own; an empty text thus
  // becomes one empty line.
  std::string out;
  out.reserve(text.size() + 8);
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

// The lines of a multi-line answer up to its ending dot, dot-stuffing undone, CR LF kept.
bool ReadDotted(LineReader& reader, std::string& text) {
  text.clear();
  std::string line;
  while (reader.Line(line)) {
    if (line == ".") return true;
    // The lone dot was handled above, so a leading dot here is one the sender doubled: ".." comes
    // back as ".".
    text.append(line, line.starts_with('.') ? 1 : 0);
    text += "\r\n";
  }
  return false;
}

// An SMTP reply, its lines joined; the code of its last line.
bool ReadReply(LineReader& reader, int& code) {
  std::string line;
  while (reader.Line(line)) {
    if (line.size() < 3) return false;
    // "250-SIZE" announces more lines, while "250 Ok" or a bare "250" is the last one.
    if (line.size() == 3 || line[3] == ' ') {
      code = std::atoi(line.c_str());
      return true;
    }
  }
  return false;
}

bool Expect(LineReader& reader, int wanted) {
  int code = 0;
  return ReadReply(reader, code) && code == wanted;
}

}  // namespace

int ConnectLoopback(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(port);
  if (socket < 0) return -1;
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return -1;
  }
  // With Nagle's delay on, a small write could wait for the acknowledgement of the one before it,
  // and that wait would enter the timings.
  int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return socket;
}

bool SendAll(int socket, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here; otherwise SIGPIPE
    // would by default end the whole process.
    const ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Looks only at bytes already received and never reads the socket, so it cannot block.
bool LineReader::HasLine() const { return buffer_.find("\r\n", start_) != std::string::npos; }

// start_ marks the first unread byte, so many lines from one receive are handed out without moving
// the buffer. From "220 a\r\n250" the first call returns "220 a" and sets start_ to 7; the next
// drops those 7 bytes, keeps "250" and receives more. Bytes without a CR LF when the connection
// ends are not returned.
bool LineReader::Line(std::string& line) {
  while (true) {
    const size_t eol = buffer_.find("\r\n", start_);
    if (eol != std::string::npos) {
      line.assign(buffer_, start_, eol - start_);
      start_ = eol + 2;
      return true;
    }
    if (buffer_.size() - start_ > kMaxLine) return false;
    buffer_.erase(0, start_);
    start_ = 0;
    char chunk[65536];
    const ssize_t got = ::recv(socket_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

struct PipeliningSink::Session {
  int socket = -1;
  // Set by the session's thread as its last act and read by Reap, which may then join without a
  // long wait.
  std::atomic<bool> done{false};
  std::thread thread;
};

PipeliningSink::PipeliningSink() {
  const int listener = ListenOnLoopback(port_);
  if (listener < 0) return;
  // Set before the thread starts, since Accept polls it. When listening failed it stays -1 and no
  // thread runs, which the destructor allows for.
  listener_ = listener;
  acceptor_ = std::thread([this] { Accept(); });
}

// The order matters: once the acceptor is joined no session can be added, then the shutdown wakes
// threads blocked in a receive or send, and only then can Reap join them all without waiting for
// their clients.
PipeliningSink::~PipeliningSink() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    for (auto& session : sessions_) ::shutdown(session->socket, SHUT_RDWR);
  }
  Reap(true);
}

std::vector<SunkMessage> PipeliningSink::Take() {
  std::lock_guard lock(mutex_);
  // Moving out leaves received_ empty, so each message is handed out once.
  return std::move(received_);
}

void PipeliningSink::Accept() {
  while (!stop_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;  // 50 ms: how soon a stop is seen
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Ended sessions are collected when the next connection comes, or by the destructor.
    Reap(false);
    auto session = std::make_unique<Session>();
    session->socket = socket;
    Session* started = session.get();
    {
      std::lock_guard lock(mutex_);
      sessions_.push_back(std::move(session));
    }
    // The session lives on the heap and is freed only after its thread is joined, so the pointer
    // stays valid when the list changes. Reap runs on this acceptor thread, or after it was
    // joined, so it finds the thread member assigned.
    started->thread = std::thread([this, started] {
      Talk(started->socket);
      ::close(started->socket);
      started->done = true;
    });
  }
}

void PipeliningSink::Reap(bool all) {
  std::list<std::unique_ptr<Session>> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (all || (*it)->done) {
        ended.push_back(std::move(*it));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined without the mutex: a session storing its message needs it, and joining under the lock
  // could block both for good.
  for (auto& session : ended)
    if (session->thread.joinable()) session->thread.join();
}

void PipeliningSink::Talk(int socket) {
  LineReader reader(socket);
  std::string replies = "220 sink.test ESMTP\r\n";
  SunkMessage message;
  std::string line;
  while (true) {
    // A pipelined group is answered in one write, once every command of it was read.
    if (!reader.HasLine() && !replies.empty()) {
      if (!SendAll(socket, replies)) return;
      replies.clear();
    }
    if (!reader.Line(line)) return;
    if (StartsWithNoCase(line, "EHLO")) {
      replies += "250-sink.test\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 SIZE 104857600\r\n";
    } else if (StartsWithNoCase(line, "HELO")) {
      replies += "250 sink.test\r\n";
    } else if (StartsWithNoCase(line, "MAIL FROM:")) {
      // A new MAIL drops whatever an unfinished envelope held.
      message = SunkMessage();
      const size_t open = line.find('<');
      const size_t close = line.find('>');
      // In "MAIL FROM:<a@b>" the brackets are at 10 and 14, so 3 characters from 11 on are taken.
      // The empty sender "<>" gives an empty string.
      if (open != std::string::npos && close != std::string::npos && open < close)
        message.from = line.substr(open + 1, close - open - 1);
      replies += "250 2.1.0 Ok\r\n";
    } else if (StartsWithNoCase(line, "RCPT TO:")) {
      const size_t open = line.find('<');
      const size_t close = line.find('>');
      if (open != std::string::npos && close != std::string::npos && open < close)
        message.to.push_back(line.substr(open + 1, close - open - 1));
      replies += "250 2.1.5 Ok\r\n";
    } else if (StartsWithNoCase(line, "DATA")) {
      // The client holds its text back until the 354, so the replies gathered so far go out with
      // it now, even if more commands are waiting.
      if (!SendAll(socket, replies + "354 End data with <CR><LF>.<CR><LF>\r\n")) return;
      replies.clear();
      if (!ReadDotted(reader, message.data)) return;
      {
        std::lock_guard lock(mutex_);
        // Stored before the 250 is sent, so a client that has read that reply can count on Take
        // finding the message.
        received_.push_back(std::move(message));
      }
      message = SunkMessage();
      replies += "250 2.0.0 Ok: queued\r\n";
    } else if (StartsWithNoCase(line, "QUIT")) {
      SendAll(socket, replies + "221 2.0.0 Bye\r\n");
      return;
    } else if (StartsWithNoCase(line, "RSET") || StartsWithNoCase(line, "NOOP")) {
      message = SunkMessage();
      replies += "250 2.0.0 Ok\r\n";
    } else {
      replies += "502 5.5.2 Command not recognised\r\n";
    }
  }
}

bool PipelinedPop3Fetch(int port, const std::string& user, const std::string& password, int count,
                        std::vector<std::string>& messages) {
  const int socket = ConnectLoopback(port);
  if (socket < 0) return false;
  LineReader reader(socket);
  std::string line;
  // Reads one answer line only; the list that follows UIDL's +OK is read separately.
  auto command = [&](const std::string& text) {
    return SendAll(socket, text + "\r\n") && reader.Line(line) && line.starts_with("+OK");
  };
  bool ok = reader.Line(line) && line.starts_with("+OK") && command("USER " + user) &&
            command("PASS " + password) && command("UIDL");
  std::string list;
  ok = ok && ReadDotted(reader, list);
  int listed = 0;
  // Each listed message is one line, so the CR LFs are counted: "1 a\r\n2 b\r\n" gives 2. This
  // runs before any RETR, so none asks for a number the server did not list.
  for (size_t at = 0; ok && (at = list.find("\r\n", at)) != std::string::npos; at += 2) ++listed;
  ok = ok && listed == count;
  if (ok) {
    // Every RETR in one write, from a thread of its own: the answers may fill the socket's
    // buffers before the last command is taken.
    std::string commands;
    for (int n = 1; n <= count; ++n) commands += "RETR " + std::to_string(n) + "\r\n";
    bool sent = false;
    std::thread writer([&] { sent = SendAll(socket, commands); });
    messages.assign(static_cast<size_t>(count), {});
    for (int n = 0; ok && n < count; ++n)
      ok = reader.Line(line) && line.starts_with("+OK") &&
           ReadDotted(reader, messages[static_cast<size_t>(n)]);
    if (!ok) ::shutdown(socket, SHUT_RDWR);  // so that a blocked writer ends
    // The writer uses commands and sent by reference, so it must end before sent is read, the
    // socket is closed or either goes out of scope.
    writer.join();
    ok = ok && sent && command("QUIT");
  }
  ::close(socket);
  return ok;
}

// Needs at least one message, as the first envelope goes out before the loop. Two messages take
// four writes: EHLO, the envelope, the first text with the second envelope, and the second text
// with QUIT.
bool PipelinedSmtpSend(int port, const std::string& from, const std::string& to,
                       const std::vector<std::string>& messages) {
  const int socket = ConnectLoopback(port);
  if (socket < 0) return false;
  LineReader reader(socket);
  // DATA ends the group, because the text may follow only after its 354.
  const std::string envelope = "MAIL FROM:<" + from + ">\r\nRCPT TO:<" + to + ">\r\nDATA\r\n";
  bool ok = Expect(reader, 220) && SendAll(socket, "EHLO peer.test\r\n") && Expect(reader, 250);
  ok = ok && SendAll(socket, envelope);
  for (size_t i = 0; ok && i < messages.size(); ++i) {
    // The replies to MAIL, RCPT and DATA, in that order.
    ok = Expect(reader, 250) && Expect(reader, 250) && Expect(reader, 354);
    // The text, and with it the next message's envelope or the QUIT.
    const std::string next = i + 1 < messages.size() ? envelope : "QUIT\r\n";
    // The 250 awaited here answers the text; the replies to what was sent along with it are read
    // by the next pass or, for QUIT, after the loop.
    ok = ok && SendAll(socket, DotStuffed(messages[i]) + next) && Expect(reader, 250);
  }
  ok = ok && Expect(reader, 221);
  ::close(socket);
  return ok;
}

}  // namespace wf::bench
