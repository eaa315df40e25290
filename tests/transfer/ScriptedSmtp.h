#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wf::test {

// An SMTP server of our own, for what aiosmtpd will not show: whether a client waits for each
// reply. Offering PIPELINING, it holds its replies to a mail's envelope until the DATA that ends
// the group has come (a client that waits for each reply gets none); not offering it, it counts
// every reply that was due while the client had already sent more; or it hangs once it has a
// mail's text. Never offers STARTTLS or AUTH.
class ScriptedSmtp {
 public:
  struct Mail {
    std::vector<std::string> to;
    std::string data;  // as sent, dot-stuffing undone, without the final "."
  };

  ScriptedSmtp(bool pipelining, std::vector<std::string> refused)
      : pipelining_(pipelining), refused_(std::move(refused)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedSmtp() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Mail> Received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Replies that were due while the client had sent more than the command they answer.
  int RepliesOverrun() const { return overrun_; }
  // Takes the first mail's text and then never answers, as a server that hangs.
  void SilentAfterData() { silentAfterData_ = true; }
  // After a mail's text, a reply that never ends, a byte every 300 ms: never silent for a second,
  // far slower than any link.
  void DripsAfterData() { dripsAfterData_ = true; }
  // Every command line, in order.
  std::vector<std::string> Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd watched{listener_, POLLIN, 0};
      if (::poll(&watched, 1, 50) <= 0) continue;
      const int socket = ::accept(listener_, nullptr, nullptr);
      if (socket < 0) continue;
      Talk(socket);
      ::close(socket);
    }
  }

  // The next line without its CR LF; false when the client went or the server stops.
  bool ReadLine(int socket, std::string& line) {
    for (;;) {
      const size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      pollfd watched{socket, POLLIN, 0};
      if (stop_) return false;
      if (::poll(&watched, 1, 50) <= 0) continue;
      char chunk[65536];
      const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  void Reply(int socket, const std::string& text) {
    if (!pipelining_) {
      int waiting = 0;
      ::ioctl(socket, FIONREAD, &waiting);
      if (!buffer_.empty() || waiting > 0) ++overrun_;
    }
    ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void Talk(int socket) {
    buffer_.clear();
    Reply(socket, "220 scripted ESMTP\r\n");
    std::string held;  // replies to a pipelined envelope, sent once its DATA has come
    std::vector<std::string> to;
    std::string line;
    auto answer = [&](const std::string& text, bool groupEnds) {
      held += text;
      if (!pipelining_ || groupEnds) {
        Reply(socket, held);
        held.clear();
      }
    };
    while (ReadLine(socket, line)) {
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(line);
      }
      std::string verb = line.substr(0, std::min<size_t>(line.size(), 4));
      for (char& c : verb) c = static_cast<char>(c & ~0x20);
      if (verb == "EHLO") {
        Reply(socket, std::string("250-scripted\r\n") + (pipelining_ ? "250-PIPELINING\r\n" : "") +
                          "250 8BITMIME\r\n");
      } else if (verb == "MAIL") {
        to.clear();
        answer("250 2.1.0 OK\r\n", false);
      } else if (verb == "RCPT") {
        const size_t open = line.find('<');
        const std::string address = line.substr(open + 1, line.find('>') - open - 1);
        const bool refused = std::find(refused_.begin(), refused_.end(), address) != refused_.end();
        if (!refused) to.push_back(address);
        answer(refused ? "550 5.1.1 Recipient refused\r\n" : "250 2.1.5 OK\r\n", false);
      } else if (verb == "DATA") {
        if (to.empty()) {
          answer("554 5.5.1 No valid recipients\r\n", true);
          continue;
        }
        answer("354 End data with <CR><LF>.<CR><LF>\r\n", true);
        std::string data;
        bool ended = false;
        while (ReadLine(socket, line)) {
          if (line == ".") {
            ended = true;
            break;
          }
          data += (line.rfind('.', 0) == 0 ? line.substr(1) : line) + "\r\n";
        }
        if (!ended) return;  // cut off in the middle: nothing is delivered
        {
          std::lock_guard lock(mutex_);
          received_.push_back({to, data});
        }
        if (dripsAfterData_) {
          const std::string start = "250-";
          for (size_t sent = 0; !stop_; ++sent) {
            const char byte = sent < start.size() ? start[sent] : 'x';
            if (::send(socket, &byte, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
          }
          return;
        }
        if (silentAfterData_) {
          while (ReadLine(socket, line)) {
          }
          return;
        }
        Reply(socket, "250 2.0.0 Queued\r\n");
      } else if (verb == "QUIT") {
        Reply(socket, "221 Bye\r\n");
        return;
      } else if (verb == "RSET" || verb == "NOOP" || verb == "HELO") {
        answer("250 OK\r\n", true);
      } else {
        answer("500 5.5.2 Unknown command\r\n", true);
      }
    }
  }

  bool pipelining_;
  std::vector<std::string> refused_;
  int listener_ = -1;
  int port_ = 0;
  std::string buffer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silentAfterData_{false};
  std::atomic<bool> dripsAfterData_{false};
  std::atomic<int> overrun_{0};
  mutable std::mutex mutex_;
  std::vector<Mail> received_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace wf::test
