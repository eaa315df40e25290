#pragma once

// What the link benchmark runs beside the client: a line reader over a socket, an SMTP sink
// that offers PIPELINING, and the two pipelining peers written for it.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wf::bench {

// A connection to 127.0.0.1:port with Nagle's delay off; -1 when refused.
int ConnectLoopback(int port);
bool SendAll(int socket, std::string_view data);

// The lines a socket brings, CR LF taken off; bounded, since a peer's answers are small.
class LineReader {
 public:
  explicit LineReader(int socket) : socket_(socket) {}
  bool Line(std::string& line);
  // A whole line is waiting already, so an answer can wait for more commands.
  bool HasLine() const;

 private:
  int socket_;
  std::string buffer_;
  size_t start_ = 0;
};

// What the sink stored of one message: the envelope and the text as the client meant it
// (dot-stuffing undone, the final CR LF kept).
struct SunkMessage {
  std::string from;
  std::vector<std::string> to;
  std::string data;
};

// An SMTP server on a free loopback port that offers PIPELINING (RFC 2920), answers a
// pipelined group in one write, accepts everything and keeps what it received.
class PipeliningSink {
 public:
  PipeliningSink();
  ~PipeliningSink();
  PipeliningSink(const PipeliningSink&) = delete;
  PipeliningSink& operator=(const PipeliningSink&) = delete;
  bool Running() const { return listener_ >= 0; }
  int Port() const { return port_; }
  std::vector<SunkMessage> Take();  // what arrived since the last Take

 private:
  struct Session;
  void Accept();
  void Talk(int socket);
  void Reap(bool all);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<SunkMessage> received_;
  std::list<std::unique_ptr<Session>> sessions_;
  std::thread acceptor_;
};

// A POP3 client that logs in with USER and PASS, reads UIDL once and sends every RETR in one
// write; the messages as the server meant them (dot-stuffing undone). False on any answer
// that is not +OK or a list of another length than count.
bool PipelinedPop3Fetch(int port, const std::string& user, const std::string& password, int count,
                        std::vector<std::string>& messages);

// An SMTP client that sends each message's MAIL, RCPT and DATA together and the next group
// with the text before it (RFC 2920), every reply checked. False on any reply not expected.
bool PipelinedSmtpSend(int port, const std::string& from, const std::string& to,
                       const std::vector<std::string>& messages);

}  // namespace wf::bench
