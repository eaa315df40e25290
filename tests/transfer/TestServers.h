#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

namespace wf::test {

// A loopback port that was free a moment ago.
int FreePort();
// Connects to 127.0.0.1:port until it succeeds or the bound (in attempts) runs out.
bool WaitForPort(int port, pid_t server);
bool WaitForPort(const std::string& host, int port, pid_t server);

// A loopback address 127.0.0.N of its own on which port is free, N picked by process id so
// that parallel runs differ; empty with errno's value in error when binding is refused (a
// port below 1024 without root: EACCES).
std::string FreeLoopbackHost(int port, int& error);

// A throwaway CA and a server certificate it signs for the given IP addresses, made with the
// openssl command line in a temporary folder.
class TestCertificates {
 public:
  explicit TestCertificates(const std::vector<std::string>& addresses);
  bool Made() const { return made_; }
  std::string CaFile() const { return dir_ / "ca.pem"; }
  std::string CertFile() const { return dir_ / "server.pem"; }
  std::string KeyFile() const { return dir_ / "server.key"; }
  std::string Log() const;

 private:
  TempDir dir_;
  bool made_ = false;
};

// TLS for a test server: STARTTLS on the plain listener, and an implicit TLS listener on
// implicitHost:implicitPort when that port is not 0.
struct ServerTls {
  std::string certFile;
  std::string keyFile;
  std::string implicitHost;
  int implicitPort = 0;
};

// A real Dovecot POP3 server in a temporary folder, with one user.
class DovecotServer {
 public:
  static constexpr const char* kUser = "alice@example.test";
  static constexpr const char* kPassword = "secret-pw";

  DovecotServer();
  explicit DovecotServer(const ServerTls& tls);
  ~DovecotServer();
  bool Running() const { return pid_ > 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string ImplicitTlsAddress() const { return implicit_; }
  // Drops a message into the user's Maildir/new; messages keep the order they came in.
  void Deliver(const std::string& bytes);
  std::string Log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::string implicit_;
  pid_t pid_ = -1;
  int delivered_ = 0;
};

struct SunkMail {
  std::string from;
  std::vector<std::string> to;
  std::string helo;
  bool tls = false;            // the message came over an encrypted connection
  bool authenticated = false;  // after a login
  std::string bytes;
};

struct SinkOptions {
  std::vector<std::string> rejected;  // recipients refused with 550
  // STARTTLS with a certificate, or with tls.implicitPort set only implicit TLS on that address.
  ServerTls tls;
  std::string login;  // empty: no AUTH offered; else no message without this login
  std::string password;
  bool authNeedsTls = false;  // AUTH offered and taken only over TLS
  std::string mechanisms = "PLAIN,LOGIN";
  std::string host = "127.0.0.1";  // of the STARTTLS or plain listener
  int port = 0;                    // 0: a free one
};

// A real aiosmtpd server storing what it receives.
class SmtpSink {
 public:
  explicit SmtpSink(const std::vector<std::string>& rejected = {});
  SmtpSink(const std::vector<std::string>& rejected, const ServerTls& tls);
  explicit SmtpSink(const SinkOptions& options);
  ~SmtpSink();
  bool Running() const { return pid_ > 0; }
  std::string Address() const { return host_ + ":" + std::to_string(port_); }
  std::vector<SunkMail> Received() const;
  // "AUTH MECHANISM tls|plain" for every AUTH command, offered or not, and
  // "LOGIN USER accepted|refused tls|plain" for every login checked, in order.
  std::vector<std::string> AuthLog() const;
  std::string Log() const;

 private:
  TempDir dir_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;
};

// A POP3 server of our own for what a real one will not do on demand: close the connection in
// the middle of a message, say nothing at all, lie, or send without end. It never offers
// STARTTLS and never deletes (DELE is answered +OK and only noted among the commands). "UIDL n"
// gives message n's line; the benchmark's peers use it.
class ScriptedPop3 {
 public:
  struct Message {
    std::string uid;
    std::string bytes;        // CR LF text
    long long fillLines = 0;  // lines of kFillLine after bytes, made while they are sent
    long long listed = -1;    // the size LIST gives; -1: the true size
    std::string tail = {};    // CR LF text after the filler
    std::string fill = {};    // a CR LF line sent fillLines times in place of kFillLine's
  };
  // Each line of filler: 78 letters and CR LF, which is base64 text too.
  static constexpr size_t kFillLine = 80;
  enum class Capa { WithoutStls, Refused, StlsRefused };
  // Sent in place of an answer, up to a bound of 1 GiB, for as long as the client reads.
  enum class Endless { Nothing, UidlLine, UidlList, CapaList, StatLine };

  explicit ScriptedPop3(std::vector<Message> messages, const std::string& host = "127.0.0.1");
  ~ScriptedPop3();
  std::string Address() const { return host_ + ":" + std::to_string(port_); }
  // The next RETR of message n sends half of it and closes the connection.
  void DropAtRetr(int n) { dropAt_ = n; }
  // The answer to RETR n goes out one byte at a time, bytesPerSecond of them a second, for as
  // long as the client reads; its first fastBytes at once.
  void DripRetr(int n, int bytesPerSecond, size_t fastBytes = 0) {
    dripRate_ = bytesPerSecond;
    dripFast_ = fastBytes;
    dripAt_ = n;
  }
  // Accepts connections and never answers.
  void Silent() { silent_ = true; }
  void SetCapa(Capa capa) { capa_ = capa; }
  // CAPA announces PIPELINING (RFC 2449).
  void AnnouncePipelining() { pipelining_ = true; }
  // UIDL is answered -ERR; TOP gives each message's header.
  void RefuseUidl() { refuseUidl_ = true; }
  // The next RETR of message n is answered -ERR.
  void RefuseRetrOnce(int n) { refuseRetrAt_ = n; }
  // The most commands that had arrived whole behind one the server was about to answer: 0 for
  // a client that waits for each answer before it sends the next command.
  int MostCommandsWaiting() const { return mostWaiting_; }
  void RefuseList() { refuseList_ = true; }
  void StatCount(long long count) { statCount_ = count; }
  void SendEndless(Endless what) { endless_ = what; }
  // Called on the server's thread once the filler of a message has begun.
  void WhileFilling(std::function<void()> call) { whileFilling_ = std::move(call); }
  int Connections() const { return connections_; }
  // Every command line received, in order.
  std::vector<std::string> Commands() const;
  static long long Size(const Message& message) {
    const size_t line = message.fill.empty() ? kFillLine : message.fill.size();
    return static_cast<long long>(message.bytes.size() + message.tail.size()) +
           message.fillLines * static_cast<long long>(line);
  }

 private:
  void Serve();
  void Talk(int socket);
  bool SendFill(int socket, long long lines);
  bool SendLines(int socket, const std::string& line, long long lines);
  bool Drip(int socket, const Message& message);
  bool SendEndlessly(int socket, const std::string& start,
                     const std::function<void(std::string&)>& next);
  std::vector<Message> messages_;
  std::string uidlList_;  // the answer to UIDL, made once: a benchmark lists 10,000 messages
  std::string host_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> dropAt_{0};
  std::atomic<int> dripAt_{0};
  std::atomic<int> dripRate_{1};
  std::atomic<size_t> dripFast_{0};
  std::atomic<bool> silent_{false};
  std::atomic<Capa> capa_{Capa::WithoutStls};
  std::atomic<bool> refuseList_{false};
  std::atomic<bool> pipelining_{false};
  std::atomic<bool> refuseUidl_{false};
  std::atomic<int> refuseRetrAt_{0};
  std::atomic<int> mostWaiting_{0};
  std::atomic<long long> statCount_{-1};
  std::atomic<Endless> endless_{Endless::Nothing};
  std::function<void()> whileFilling_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex commandsMutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

// An SMTP server that greets one byte at a time, bytesPerSecond of them a second, with a greeting
// of many lines that never ends, for as long as the client reads.
class DrippingSmtp {
 public:
  explicit DrippingSmtp(int bytesPerSecond);
  ~DrippingSmtp();
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  int rate_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// An IPv4 address of this machine outside the loopback range, on an interface that is up;
// empty when there is none.
std::string NonLoopbackAddress();

// A message as a server holds it: CR LF line ends.
std::string Mail(const std::string& subject, const std::string& body,
                 const std::string& extraHeaders = "");

}  // namespace wf::test
