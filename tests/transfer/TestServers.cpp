/*
 * Runs the mail servers that transfer tests talk to. Dovecot and a Python SMTP sink are child
 * processes: a constructor writes what the server needs into a temporary directory, spawns it and
 * waits until its port accepts, leaving the pid at -1 if that fails. The tests then exchange files
 * with them, putting mail into a maildir or reading what the sink wrote. The scripted POP3 and
 * dripping SMTP servers run instead on a thread of the test process and misbehave on demand. Their
 * loops wake at least every 50 ms while waiting for input to look at the stop flag, which the
 * destructors set before joining the thread.
 */
#include "tests/transfer/TestServers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace wf::test {
namespace {

// Must agree with the uid and gid in the Dovecot configuration below: the mail processes run under
// that number and need to own the maildir.
constexpr uid_t kNobody = 65534;

// Port and host come in host byte order and are converted here. The host need not be a loopback
// address; callers pass the result of HostNumber too.
sockaddr_in Loopback(int port, uint32_t host = INADDR_LOOPBACK) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(host);
  return address;
}

// Takes dotted IPv4 only, and returns it in host byte order as Loopback expects. Anything else, a
// host name included, gives 0, which is the wildcard address when bound.
uint32_t HostNumber(const std::string& host) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, host.c_str(), &parsed) == 1 ? ntohl(parsed.s_addr) : 0;
}

// The server gets a process group of its own, so that it can be stopped with its children.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  // A failed fork returns -1 to the caller. Only the child goes on past the next block, and it
  // never returns: it either becomes the program or exits with 127.
  pid_t pid = ::fork();
  if (pid != 0) {
    // Parent and child both set the group, so it exists whichever of them runs first and a later
    // kill of the whole group finds it.
    if (pid > 0) ::setpgid(pid, pid);
    return pid;
  }
  ::setpgid(0, 0);
  // Appending lets several programs run one after the other share a log, as the openssl steps do.
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (log >= 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
  }
  // execv wants an array of mutable pointers ended by a null one. The pointers lead into argv,
  // which outlives the call.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// SIGKILL goes to the whole process group, since a killed parent cannot end its children; any
// other signal goes to the process alone, which can wind down by itself. Returns only once the
// process is reaped.
void Stop(pid_t& pid, int signal = SIGTERM) {
  // Also guards the kill: a target of 0 would mean the caller's own group, and -1 every process it
  // may signal.
  if (pid <= 0) return;
  ::kill(signal == SIGKILL ? -pid : pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Marks the server as gone, so that a second Stop, such as the one in a destructor after a
  // failed start, does nothing.
  pid = -1;
}

// The iterator yields only what lies below root, so root itself needs its own call.
void ChownTree(const std::string& root) {
  ::chown(root.c_str(), kNobody, kNobody);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    ::chown(entry.path().c_str(), kNobody, kNobody);
}

// Three levels up from this source file: /r/tests/transfer/TestServers.cpp gives /r. Moving the
// file to another depth means changing the number of steps.
std::string RepoRoot() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// Reads the next quoted string from at onwards and leaves at just past its closing quote, so that
// calls can follow one another through a list. The caller must know that a quote follows. A
// backslash is dropped and the character after it kept, which also stops an escaped quote from
// ending the string.
std::string JsonString(const std::string& json, size_t& at) {
  std::string out;
  at = json.find('"', at) + 1;
  while (at < json.size() && json[at] != '"') {
    if (json[at] == '\\' && at + 1 < json.size()) ++at;
    out.push_back(json[at++]);
  }
  ++at;
  return out;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a connection closed by the
// client into a false result; otherwise SIGPIPE could end the whole test process.
bool SendAll(int socket, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t put = ::send(socket, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// n in decimal, in buffer: no allocation in the loops that send without end.
std::string_view Decimal(long long n, char (&buffer)[24]) {
  // The longest value has 20 characters with its sign, so 24 leave room for the closing null. The
  // view points into buffer and holds only until the next call with the same buffer.
  int length = std::snprintf(buffer, sizeof buffer, "%lld", n);
  return {buffer, static_cast<size_t>(length)};
}

}  // namespace

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. The socket
// is closed again so that the server can bind the port itself; nothing reserves it in between.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool WaitForPort(int port, pid_t server) { return WaitForPort("127.0.0.1", port, server); }

bool WaitForPort(const std::string& host, int port, pid_t server) {
  // Up to half a minute: a busy two-core machine starts Python and Dovecot slowly.
  for (int attempt = 0; attempt < 3000; ++attempt) {
    // Each probe takes a new socket, as one whose connect failed cannot portably be used again.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port, HostNumber(host));
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return true;
    int status = 0;
    // Gives up at once when the server has already ended, instead of probing for the full time.
    // This call also reaps it. A server of 0 or less skips the check.
    if (server > 0 && ::waitpid(server, &status, WNOHANG) == server) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // between two probes
  }
  return false;
}

std::string FreeLoopbackHost(int port, int& error) {
  error = 0;
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint32_t n = 2 + static_cast<uint32_t>(::getpid() + attempt) % 250;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port, (127u << 24) | n);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Saved before close, which may overwrite errno.
    int reason = errno;
    ::close(fd);
    if (bound) return "127.0.0." + std::to_string(n);
    // Only a port in use is worth another address. Another reason, such as a missing right to bind
    // a low port, is reported straight away.
    if (reason != EADDRINUSE) {
      error = reason;
      return {};
    }
  }
  error = EADDRINUSE;
  return {};
}

// A child process with a bound on how long it may take; false unless it exits with 0.
static bool RunBounded(const std::vector<std::string>& argv, const std::string& logPath) {
  pid_t pid = Spawn(argv, logPath);
  if (pid < 0) return false;
  int status = 0;
  for (int attempt = 0; attempt < 3000; ++attempt) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // between two looks
  }
  // The time is up: the whole group is killed and reaped, so no child is left behind.
  Stop(pid, SIGKILL);
  return false;
}

// Makes a CA, then a server key with its request, then the server certificate signed by that CA.
// Each openssl run needs the files of the one before, so the first failure stops the chain and
// made_ stays false.
TestCertificates::TestCertificates(const std::vector<std::string>& addresses) {
  const std::string d = dir_.path();
  const std::string log = d + "/openssl.log";
  std::string names;
  for (const auto& address : addresses) names += (names.empty() ? "IP:" : ",IP:") + address;
  // Given to the signing step as a file, because openssl x509 -req does not by default take
  // extensions over from the request.
  WriteFileBytes(dir_ / "server.ext", "subjectAltName=" + names +
                                          "\nbasicConstraints=CA:FALSE\n"
                                          "extendedKeyUsage=serverAuth\n");
  const std::string openssl = "/usr/bin/openssl";
  // Elliptic-curve keys: made in milliseconds.
  auto withNewKey = [&](std::vector<std::string> args, const std::string& key) {
    // With -nodes the key is stored unencrypted, so neither openssl nor the servers stop to ask
    // for a passphrase.
    args.insert(args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                             "-keyout", d + key});
    return args;
  };
  made_ = RunBounded(withNewKey({openssl, "req", "-x509", "-days", "2", "-subj", "/CN=Test CA",
                                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign", "-out", d + "/ca.pem"},
                                "/ca.key"),
                     log) &&
          RunBounded(withNewKey({openssl, "req", "-new", "-subj", "/CN=test server", "-out",
                                 d + "/server.csr"},
                                "/server.key"),
                     log) &&
          RunBounded({openssl, "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem",
                      "-CAkey", d + "/ca.key", "-set_serial", "1", "-days", "2", "-extfile",
                      d + "/server.ext", "-out", d + "/server.pem"},
                     log);
}

std::string TestCertificates::Log() const { return ReadFileBytes(dir_ / "openssl.log"); }

DovecotServer::DovecotServer() : DovecotServer(ServerTls{}) {}

// The configuration, the users file and the maildir must all be in place before Dovecot is
// spawned. If a port does not open, the process is killed and pid_ becomes -1.
DovecotServer::DovecotServer(const ServerTls& tls) {
  ::chmod(dir_.path().c_str(), 0755);  // the mail processes run as nobody
  port_ = FreePort();
  const std::string d = dir_.path();
  // A passwd-file line: the fields after the password stay empty, and default_fields in the userdb
  // block supplies uid, gid and home.
  WriteFileBytes(dir_ / "users", std::string(kUser) + ":{PLAIN}" + kPassword + "::::::\n");
  std::ostringstream conf;
  // Runtime and state directories lie in the temporary directory, so a server neither needs nor
  // disturbs an installed Dovecot or that of another test.
  conf << "base_dir = " << d << "/run\n"
       << "state_dir = " << d << "/state\n"
       << "log_path = " << d << "/dovecot.log\n"
       << "protocols = pop3\nlisten = 127.0.0.1\n";
  // An empty certFile means no TLS at all; the default constructor comes this way.
  if (tls.certFile.empty())
    conf << "ssl = no\n";
  else
    conf << "ssl = yes\nssl_cert = <" << tls.certFile << "\nssl_key = <" << tls.keyFile << "\n";
  // Allows logins with a password without TLS. The zero delay and the disabled penalty socket keep
  // failed logins from slowing down the answers to later ones.
  conf << "disable_plaintext_auth = no\nauth_mechanisms = plain login\n"
       << "auth_failure_delay = 0\n"
       << "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n"
       << "passdb {\n  driver = passwd-file\n  args = " << d << "/users\n}\n"
       << "userdb {\n  driver = passwd-file\n  args = " << d << "/users\n"
       << "  default_fields = uid=65534 gid=65534 home=" << d << "/mail/%u\n}\n"
       << "mail_location = maildir:" << d << "/mail/%u/Maildir\n"
       << "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = "
       << port_ << "\n  }\n  inet_listener pop3s {\n";
  // Port 0 switches the pop3s listener off; left out, it would take its default port.
  if (tls.implicitPort != 0)
    conf << "    address = " << tls.implicitHost << "\n    port = " << tls.implicitPort << "\n";
  else
    conf << "    port = 0\n";
  conf << "  }\n}\n";
  WriteFileBytes(dir_ / "dovecot.conf", conf.str());
  const std::string maildir = d + "/mail/" + kUser + "/Maildir";
  for (const char* sub : {"new", "cur", "tmp"})
    std::filesystem::create_directories(maildir + "/" + sub);
  // Has to follow the creation of the directories, which belong to the test's user until then.
  ChownTree(d + "/mail");
  // With -F Dovecot stays in the foreground, so pid_ is the master process itself and not a parent
  // that exits at once.
  pid_ = Spawn({"/usr/sbin/dovecot", "-F", "-c", d + "/dovecot.conf"}, d + "/stderr.log");
  if (!WaitForPort(port_, pid_)) Stop(pid_, SIGKILL);
  if (tls.implicitPort != 0) {
    implicit_ = tls.implicitHost + ":" + std::to_string(tls.implicitPort);
    // Skipped when the plain port already failed, since pid_ is then -1 and the wait would run its
    // full time.
    if (pid_ > 0 && !WaitForPort(tls.implicitHost, tls.implicitPort, pid_)) Stop(pid_, SIGKILL);
  }
}

// Dovecot takes seconds to wind its processes down; nothing of it needs to outlive a test.
DovecotServer::~DovecotServer() { Stop(pid_, SIGKILL); }

// Delivers as the maildir convention asks: the message is written in tmp and then renamed into
// new. The first one is named 1000000001.M1P1.test1.
void DovecotServer::Deliver(const std::string& bytes) {
  ++delivered_;
  char name[64];
  // The names differ at their ends too: Dovecot hashes them so that names ending alike collide,
  // and a login to thousands of messages would take several times as long.
  std::snprintf(name, sizeof name, "%010d.M%dP1.test%d", 1000000000 + delivered_, delivered_,
                delivered_);
  const std::string folder = dir_.path() + "/mail/" + kUser + "/Maildir/";
  const std::string temporary = folder + "tmp/" + name;
  WriteFileBytes(temporary, bytes);
  ::chown(temporary.c_str(), kNobody, kNobody);
  // A rename within one file system is atomic, so Dovecot sees either no message or a whole one,
  // already with the right owner.
  std::filesystem::rename(temporary, folder + "new/" + name);
}

// Both files matter: what Dovecot prints before it has opened its own log, such as a complaint
// about the configuration, goes to stderr.
std::string DovecotServer::Log() const {
  return ReadFileBytes(dir_ / "dovecot.log") + ReadFileBytes(dir_ / "stderr.log");
}

SmtpSink::SmtpSink(const std::vector<std::string>& rejected) : SmtpSink(rejected, ServerTls{}) {}

namespace {
// Builds the options in a function because a delegating constructor can pass only an expression.
SinkOptions WithRejectedAndTls(const std::vector<std::string>& rejected, const ServerTls& tls) {
  SinkOptions options;
  options.rejected = rejected;
  options.tls = tls;
  return options;
}
}  // namespace

SmtpSink::SmtpSink(const std::vector<std::string>& rejected, const ServerTls& tls)
    : SmtpSink(WithRejectedAndTls(rejected, tls)) {}

// Turns the options into the script's command line and starts it. Without a certificate the other
// TLS settings are ignored, and authNeedsTls counts only together with a login.
SmtpSink::SmtpSink(const SinkOptions& options) : host_(options.host), port_(options.port) {
  if (port_ == 0) port_ = FreePort();
  const ServerTls& tls = options.tls;
  std::vector<std::string> argv = {"/usr/bin/python3", RepoRoot() + "/scripts/smtp_sink.py"};
  if (!tls.certFile.empty()) {
    argv.insert(argv.end(), {"--cert", tls.certFile, "--key", tls.keyFile});
    // Implicit TLS replaces the host and port chosen above, so the sink then listens on that one
    // address only.
    if (tls.implicitPort != 0) {
      host_ = tls.implicitHost;
      port_ = tls.implicitPort;
      argv.push_back("--implicit");
    }
  }
  if (!options.login.empty()) {
    argv.insert(argv.end(), {"--login", options.login, "--password", options.password,
                             "--mechanisms", options.mechanisms});
    if (options.authNeedsTls) argv.push_back("--auth-needs-tls");
  }
  // The positional arguments come after the options in a fixed order: port, mail directory, then
  // the rejected recipients, which may be none.
  argv.insert(argv.end(), {"--host", host_, std::to_string(port_), dir_.path() + "/mail"});
  // Created here and not left to the script, since Received iterates over the directory and would
  // throw if it did not exist.
  std::filesystem::create_directories(dir_.path() + "/mail");
  argv.insert(argv.end(), options.rejected.begin(), options.rejected.end());
  pid_ = Spawn(argv, dir_.path() + "/sink.log");
  if (!WaitForPort(host_, port_, pid_)) Stop(pid_, SIGKILL);
}

std::vector<std::string> SmtpSink::AuthLog() const {
  std::vector<std::string> lines;
  std::istringstream log(ReadFileBytes(dir_.path() + "/mail/auth.log"));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

std::string SmtpSink::Log() const { return ReadFileBytes(dir_ / "sink.log"); }

SmtpSink::~SmtpSink() { Stop(pid_); }

// Each mail is a pair of files with one stem: the .eml holds its bytes, the .json its envelope and
// session details. The names are sorted as text, because a directory is read in no particular
// order.
std::vector<SunkMail> SmtpSink::Received() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() + "/mail"))
    if (entry.path().extension() == ".eml") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  std::vector<SunkMail> mails;
  for (const auto& name : names) {
    SunkMail mail;
    mail.bytes = ReadFileBytes(dir_.path() + "/mail/" + name + ".eml");
    std::string json = ReadFileBytes(dir_.path() + "/mail/" + name + ".json");
    // Skips the six characters of the key with its quotes, so that JsonString starts at the value
    // and does not return the key. The same step serves helo below.
    size_t at = json.find("\"from\"") + 6;
    mail.from = JsonString(json, at);
    size_t list = json.find('[', json.find("\"to\""));
    size_t end = json.find(']', list);
    at = list;
    // Reads strings until the next quote lies beyond the closing bracket. An empty list ends at
    // the first look, and the quote found then belongs to a later key.
    while (true) {
      size_t quote = json.find('"', at);
      if (quote == std::string::npos || quote > end) break;
      mail.to.push_back(JsonString(json, at));
    }
    at = json.find("\"helo\"") + 6;
    mail.helo = JsonString(json, at);
    // Matched as text, with exactly one space after the colon; the script must keep writing it
    // that way.
    mail.tls = json.find("\"tls\": true") != std::string::npos;
    mail.authenticated = json.find("\"authenticated\": true") != std::string::npos;
    mails.push_back(mail);
  }
  return mails;
}

// Builds the UIDL answer once, for uids a and b as +OK, 1 a, 2 b and a dot. The socket listens
// before the constructor returns, so a client may connect at once and waits in the queue until
// accepted.
ScriptedPop3::ScriptedPop3(std::vector<Message> messages, const std::string& host)
    : messages_(std::move(messages)), host_(host) {
  uidlList_ = "+OK\r\n";
  for (size_t i = 0; i < messages_.size(); ++i)
    uidlList_ += std::to_string(i + 1) + " " + messages_[i].uid + "\r\n";
  uidlList_ += ".\r\n";
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = Loopback(0, HostNumber(host));
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 8);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because Serve uses the listener, the messages and the list prepared above.
  thread_ = std::thread([this] { Serve(); });
}

// The thread is joined before the listener is closed, so Serve never polls a closed descriptor, or
// one already reused for something else.
ScriptedPop3::~ScriptedPop3() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

// Returns a copy made under the lock, as the server thread may be appending meanwhile.
std::vector<std::string> ScriptedPop3::Commands() const {
  std::lock_guard lock(commandsMutex_);
  return commands_;
}

// Serves one client at a time: a second connection waits in the listen queue until Talk returns.
// The short poll comes before accept, which would block without noticing stop_.
void ScriptedPop3::Serve() {
  while (!stop_) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    ++connections_;
    // An answer goes out in pieces; none waits for the client's acknowledgement of the last.
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Talk(client);
    ::close(client);
  }
}

// Streams lines of kFillLine bytes, line end included, in chunks of up to 800: 2000 lines go out
// as 800, 800 and 400. False means that the connection failed or the server is stopping.
bool ScriptedPop3::SendFill(int client, long long lines) {
  const std::string line = std::string(kFillLine - 2, 'x') + "\r\n";
  std::string chunk;
  for (int i = 0; i < 800; ++i) chunk += line;
  const long long perChunk = 800;
  bool told = false;
  while (lines > 0 && !stop_) {
    long long now = lines < perChunk ? lines : perChunk;
    // A view, not a copy: the server streams hundreds of megabytes without allocating.
    if (!SendAll(client, std::string_view(chunk).substr(0, static_cast<size_t>(now) * kFillLine)))
      return false;
    lines -= now;
    // Called once, on the server thread, after the first chunk: the client is then in the middle
    // of the message. Until it returns, nothing more is sent.
    if (!told && whileFilling_) whileFilling_();
    told = true;
  }
  return !stop_;
}

// Like SendFill, but with a line of the test's choosing, sent as it is, so it must bring its own
// line end. It must not be empty, as its size is a divisor; Talk checks that.
bool ScriptedPop3::SendLines(int client, const std::string& line, long long lines) {
  std::string chunk;
  // About 64 KiB a chunk but at least one line: 655 lines of 100 bytes, or a single one of 100000.
  const long long perChunk = static_cast<long long>(std::max<size_t>(1, 64 * 1024 / line.size()));
  for (long long i = 0; i < perChunk; ++i) chunk += line;
  bool told = false;
  while (lines > 0 && !stop_) {
    const long long now = std::min(lines, perChunk);
    if (!SendAll(client, std::string_view(chunk).substr(0, static_cast<size_t>(now) * line.size())))
      return false;
    lines -= now;
    if (!told && whileFilling_) whileFilling_();
    told = true;
  }
  return !stop_;
}

// Sends the first dripFast_ bytes at once and the rest one by one. The fill lines of the message
// are left out.
bool ScriptedPop3::Drip(int client, const Message& message) {
  const std::string answer = "+OK\r\n" + message.bytes + message.tail + ".\r\n";
  // A rate of 200 bytes a second gives a step of 5000 microseconds; rates below 1 count as 1,
  // which avoids dividing by zero.
  const auto step = std::chrono::microseconds(1000000 / std::max(1, dripRate_.load()));
  const size_t fast = std::min(dripFast_.load(), answer.size());
  if (!SendAll(client, std::string_view(answer).substr(0, fast))) return false;
  // Each byte has its time on a fixed schedule. Sleeping for a step after each send would add up
  // the delays and fall below the wanted rate.
  auto next = std::chrono::steady_clock::now();
  for (char c : std::string_view(answer).substr(fast)) {
    if (stop_ || !SendAll(client, std::string_view(&c, 1))) return false;
    // The server's own pace, not a wait for the client.
    next += step;
    std::this_thread::sleep_until(next);
  }
  return !stop_;
}

// Sends start and then whatever next puts into the buffer, up to 1 GiB. The result is false in
// every case, so callers just end the session. next must add something each time, or the bound is
// never reached.
bool ScriptedPop3::SendEndlessly(int client, const std::string& start,
                                 const std::function<void(std::string&)>& next) {
  if (!SendAll(client, start)) return false;
  long long sent = 0;
  std::string piece;  // one buffer for every piece
  while (sent < (1LL << 30) && !stop_) {
    piece.clear();
    next(piece);
    if (!SendAll(client, piece)) return false;
    sent += static_cast<long long>(piece.size());
  }
  return false;  // the bound ran out: the client did not stop
}

// Holds one session and answers complete command lines in the order they came. It returns when the
// client leaves or quits, on stop_, or where the script breaks off; Serve then closes the socket.
// The order of the branches matters: the endless and refusing variants of a command must come
// before its normal answer.
void ScriptedPop3::Talk(int client) {
  // Not even a greeting is sent. Input is read and thrown away, so that the end of the connection
  // is still noticed.
  if (silent_) {
    while (!stop_) {
      pollfd ready{client, POLLIN, 0};
      if (::poll(&ready, 1, 50) > 0) {
        char sink[256];
        if (::recv(client, sink, sizeof sink, 0) <= 0) return;
      }
    }
    return;
  }
  if (!SendAll(client, "+OK scripted\r\n")) return;
  // Read once per connection: a change made during a session takes effect with the next one.
  const Endless endless = endless_;
  std::string pending;
  while (!stop_) {
    size_t eol = pending.find("\r\n");
    // One recv may bring part of a command or several at once. More is read only when no complete
    // line is left over.
    if (eol == std::string::npos) {
      pollfd ready{client, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      pending.append(buffer, static_cast<size_t>(got));
      continue;
    }
    std::string line = pending.substr(0, eol);
    pending.erase(0, eol + 2);
    {
      // Counts the complete commands already received behind this one, which shows how far the
      // client pipelines. If RETR 1, RETR 2 and RETR 3 arrive together, the first sees 2 waiting.
      int waiting = 0;
      for (size_t at = pending.find("\r\n"); at != std::string::npos;
           at = pending.find("\r\n", at + 2))
        ++waiting;
      if (waiting > mostWaiting_) mostWaiting_ = waiting;
    }
    {
      std::lock_guard lock(commandsMutex_);
      commands_.push_back(line);
    }
    // Compared exactly below, so a command in lower case counts as unknown.
    std::string verb = line.substr(0, line.find(' '));
    const size_t space = line.find(' ');
    // A missing or unreadable number becomes 0, which the range checks refuse, as messages count
    // from 1. TOP 3 0 gives 3.
    const size_t argument =
        space == std::string::npos ? 0 : std::strtoul(line.c_str() + space + 1, nullptr, 10);
    // Lives outside the lambdas below so that the numbering goes on from piece to piece.
    long long counter = 0;
    char digits[24];
    std::string reply;
    if (verb == "CAPA" && endless == Endless::CapaList) {
      SendEndlessly(client, "+OK\r\n", [&](std::string& piece) {
        for (int i = 0; i < 1000; ++i)
          piece.append("X-CAPABILITY-").append(Decimal(++counter, digits)).append("\r\n");
      });
      return;
    } else if (verb == "CAPA") {
      if (capa_ == Capa::Refused)
        reply = "-ERR no capabilities\r\n";
      else
        reply = std::string(capa_ == Capa::StlsRefused ? "+OK\r\nSTLS\r\nUSER\r\nUIDL\r\n"
                                                       : "+OK\r\nUSER\r\nUIDL\r\n") +
                (pipelining_ ? "PIPELINING\r\n" : "") + ".\r\n";
    } else if (verb == "STLS") {
      reply = "-ERR not now\r\n";
    } else if (verb == "USER" || verb == "PASS" || verb == "NOOP") {
      reply = "+OK\r\n";
    } else if (verb == "STAT" && endless == Endless::StatLine) {
      SendEndlessly(client, "+OK 1 ", [](std::string& piece) { piece.assign(65536, '9'); });
      return;
    } else if (verb == "STAT") {
      // A negative statCount_ means the true number of messages; anything else lets STAT
      // contradict the lists. The total size is given as 0 in either case.
      long long count =
          statCount_ >= 0 ? statCount_.load() : static_cast<long long>(messages_.size());
      reply = "+OK " + std::to_string(count) + " 0\r\n";
    } else if (verb == "UIDL" && endless == Endless::UidlLine) {
      SendEndlessly(client, "+OK\r\n1 ", [](std::string& piece) { piece.assign(65536, 'u'); });
      return;
    } else if (verb == "UIDL" && endless == Endless::UidlList) {
      SendEndlessly(client, "+OK\r\n", [&](std::string& piece) {
        for (int i = 0; i < 1000; ++i) {
          std::string_view n = Decimal(++counter, digits);
          piece.append(n).append(" uid-").append(n).append("\r\n");
        }
      });
      return;
    } else if (verb == "UIDL" && refuseUidl_) {
      reply = "-ERR no unique identifiers\r\n";
    } else if (verb == "TOP" && argument >= 1 && argument <= messages_.size()) {
      const std::string& bytes = messages_[argument - 1].bytes;
      const size_t end = bytes.find("\r\n\r\n");
      // Ends after the line break of the last header, and the text added supplies the blank line
      // and the closing dot. The number of body lines asked for is ignored: none are sent. Without
      // a blank line all the bytes go out.
      reply = "+OK\r\n" + bytes.substr(0, end == std::string::npos ? bytes.size() : end + 2) +
              "\r\n.\r\n";
    } else if (verb == "DELE" && argument >= 1 && argument <= messages_.size()) {
      // Nothing is removed: the message keeps its number and can still be fetched. A test sees the
      // deletion in Commands.
      reply = "+OK marked\r\n";
    } else if (verb == "UIDL" && space != std::string::npos) {
      reply = argument < 1 || argument > messages_.size()
                  ? "-ERR no such message\r\n"
                  : "+OK " + std::to_string(argument) + " " + messages_[argument - 1].uid + "\r\n";
    } else if (verb == "UIDL") {
      reply = uidlList_;
    } else if (verb == "LIST" && space == std::string::npos && !refuseList_) {
      reply = "+OK\r\n";
      for (size_t i = 0; i < messages_.size(); ++i) {
        const Message& message = messages_[i];
        // A listed size of 0 or more replaces the true one, so a message can be announced with a
        // size it does not have.
        const long long size = message.listed >= 0 ? message.listed : Size(message);
        reply += std::to_string(i + 1) + " " + std::to_string(size) + "\r\n";
      }
      reply += ".\r\n";
    } else if (verb == "LIST" && (refuseList_ || argument < 1 || argument > messages_.size())) {
      reply = "-ERR no such message\r\n";
    } else if (verb == "LIST") {
      const Message& message = messages_[argument - 1];
      long long size = message.listed >= 0 ? message.listed : Size(message);
      reply = "+OK " + std::to_string(argument) + " " + std::to_string(size) + "\r\n";
    } else if (verb == "RETR") {
      if (argument < 1 || argument > messages_.size()) {
        reply = "-ERR no such message\r\n";
      } else {
        const Message& message = messages_[argument - 1];
        const std::string& bytes = message.bytes;
        if (refuseRetrAt_.load() == static_cast<int>(argument)) {
          // Cleared before answering, so the refusal happens once and the next request for this
          // message succeeds.
          refuseRetrAt_ = 0;
          if (!SendAll(client, "-ERR message locked\r\n")) return;
          continue;
        }
        if (dropAt_.load() == static_cast<int>(argument)) {
          // Also happens once: after reconnecting, the client gets the whole message.
          dropAt_ = 0;
          SendAll(client, "+OK\r\n" + bytes.substr(0, bytes.size() / 2));
          return;  // the connection closes in the middle of the message
        }
        // Unlike the two cases above this stays set, so another attempt drips as well. The
        // connection ends after the message.
        if (dripAt_.load() == static_cast<int>(argument)) {
          Drip(client, message);
          return;
        }
        // The message goes out as bytes, fill, tail and the final dot. Nothing is escaped or added
        // between them: the test has to double dots at line starts, and the last part sent must
        // end with a line break for the dot to stand alone.
        if (!SendAll(client, "+OK\r\n" + bytes)) return;
        if (!(message.fill.empty() ? SendFill(client, message.fillLines)
                                   : SendLines(client, message.fill, message.fillLines)))
          return;
        reply = message.tail + ".\r\n";
      }
    } else if (verb == "QUIT") {
      SendAll(client, "+OK bye\r\n");
      return;
    } else {
      reply = "-ERR unknown\r\n";
    }
    if (!SendAll(client, reply)) return;
  }
}

// Sends a greeting that never ends, repeating one line a byte at a time. Each byte arrives in
// time, so only a limit on the whole greeting, not one on a single read, makes a client give up.
// What the client sends is never read.
DrippingSmtp::DrippingSmtp(int bytesPerSecond) : rate_(std::max(1, bytesPerSecond)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = Loopback(0);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 8);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      ++connections_;
      // The hyphen after the code marks a reply that continues, so the client has to wait for a
      // further line.
      const std::string line = "220-still greeting\r\n";
      const auto step = std::chrono::microseconds(1000000 / rate_);
      auto next = std::chrono::steady_clock::now();
      for (size_t i = 0; !stop_; ++i) {
        // The index wraps around at the end of the line. A failed send means that the client has
        // gone, and the next one is accepted.
        if (!SendAll(client, std::string_view(line).substr(i % line.size(), 1))) break;
        next += step;
        std::this_thread::sleep_until(next);
      }
      ::close(client);
    }
  });
}

// The join may take as long as one step between two bytes, up to a second at the lowest rate.
DrippingSmtp::~DrippingSmtp() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

// Returns the first IPv4 address of an interface that is up and not loopback, or an empty string
// when there is none or the list cannot be read.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* entry = list; entry && found.empty(); entry = entry->ifa_next) {
    // An interface may be listed without an address, in which case the pointer is null.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// The subject also forms the Message-ID, so mails that must differ in it need different subjects.
// Each extra header has to end with its own line break, since the blank line before the body
// follows directly. The body is taken as it is.
std::string Mail(const std::string& subject, const std::string& body,
                 const std::string& extraHeaders) {
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: " + subject +
         "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + subject +
         "@example.test>\r\n" + extraHeaders + "\r\n" + body;
}

}  // namespace wf::test
