// TLS against real servers with a throwaway CA: STARTTLS when offered, implicit TLS on the
// named ports, and no transfer at all, and no login, when the certificate cannot be trusted. A
// password goes in the clear only to a server on this machine's loopback addresses.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transfer/CurlSession.h"
#include "transfer/GetMessThread.h"

#include "tests/support/Recorders.h"
#include "tests/support/RecordingView.h"
#include "tests/support/TempDir.h"
#include "tests/transfer/TestServers.h"

namespace wf {
namespace {

using test::DovecotServer;
using test::ReadFileBytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Submission: STARTTLS on port 587.
enum class Mode { StartTls, Implicit, Submission };

// One row of the parameter tables. goesThrough is the stated outcome, not one worked out from the
// other fields, and it picks which half of the assertions runs, so a new row must agree with its
// own trustCa and byName.
struct TlsCase {
  const char* name;
  Mode mode;
  bool trustCa;
  bool byName;  // the server named "localhost", a name its certificate does not hold
  bool goesThrough;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const TlsCase& c, std::ostream* out) { *out << c.name; }

// GoogleTest takes only letters, digits and underscores in these names and wants them unique
// within a suite, so the name of a row must hold no spaces.
std::string CaseName(const ::testing::TestParamInfo<TlsCase>& info) { return info.param.name; }

// The search moves on by one character after each hit, so overlapping matches count: "aa" occurs
// twice in "aaa". An empty part would match at every position, size + 1 times.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Server logs are written by another process: wait, within a bound, for a text to appear
// (at least times times).
bool LogShows(const std::function<std::string()>& log, const std::string& text, size_t times = 1) {
  // 500 tries with 10 ms between them wait about five seconds, plus the time the reads take. The
  // first read comes before any sleep, so a text already there costs no delay.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (Occurrences(log(), text) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // between two reads
  }
  // Running out of time is a plain false and not a failure, which lets the caller attach the whole
  // log to its own expectation.
  return false;
}

// The certificates and, for implicit TLS, a loopback address of this run's own.
class TlsFixture : public ::testing::TestWithParam<TlsCase> {
 protected:
  // namedPort: the port of implicit TLS, or of submission.
  void Prepare(int namedPort) {
    // 0 means no implicit TLS listener. It stays so for STARTTLS and for submission; only the
    // Implicit branch below sets it.
    tls.implicitPort = 0;
    std::vector<std::string> addresses = {"127.0.0.1"};
    if (GetParam().mode != Mode::StartTls) {
      int error = 0;
      namedHost = test::FreeLoopbackHost(namedPort, error);
      if (namedHost.empty() && error == EACCES)
        GTEST_SKIP() << "binding port " << namedPort << " needs root: not tested";
      ASSERT_FALSE(namedHost.empty()) << std::strerror(error);
      // The client checks the address it connects to against the certificate, so this one must be
      // in the list before the certificate is made.
      addresses.push_back(namedHost);
      if (GetParam().mode == Mode::Implicit) {
        tls.implicitHost = namedHost;
        tls.implicitPort = namedPort;
      }
    }
    // Made here and not in a constructor because the addresses to sign for are known only now. The
    // fixture keeps it so that the certificate files outlast the servers and clients that are
    // given their paths.
    certificates = std::make_unique<test::TestCertificates>(addresses);
    ASSERT_TRUE(certificates->Made()) << certificates->Log();
    tls.certFile = certificates->CertFile();
    tls.keyFile = certificates->KeyFile();
    caFile = GetParam().trustCa ? certificates->CaFile() : std::string();
  }

  // host:port as the box names it.
  std::string Named(const std::string& address) const {
    return GetParam().byName ? "localhost" + address.substr(address.rfind(':')) : address;
  }

  // named: the server as the box names it.
  void ExpectCertificateFailure(const std::string& named) const {
    // The message quotes the name without its port: "localhost:4110" gives "localhost".
    const std::string host = named.substr(0, named.rfind(':'));
    // Among the failing rows, one that trusts the CA can fail only by its name, so trustCa alone
    // tells the two reasons apart. A row failing for another reason would need its own text here.
    const std::string why = GetParam().trustCa ? "it was issued for other names"
                                               : "no authority this machine trusts vouches for it";
    // Comparing the whole vector also proves that there was exactly one notice, with nothing
    // reported before or after it.
    EXPECT_EQ(notifier.notices, std::vector<test::Notice>{test::PlainMessage(
                                    "Error connection: Box \"box\", " + named +
                                    ": The server's certificate is not trusted for the name \"" +
                                    host + "\" (" + why + ")")});
    EXPECT_EQ(view.Events().back(), "hide");
  }

  test::TempDir dir;
  std::unique_ptr<test::TestCertificates> certificates;
  test::ServerTls tls;
  std::string namedHost;  // a loopback address of this run's own for the named port
  std::string caFile;     // empty: the system's CAs, which do not hold the test CA
  test::RecordingNotifier notifier;
  test::RecordingView view;
  NoPauses pauses;
};

// An unknown CA must stop both ways of starting TLS, a known CA with the wrong name must stop it
// too, and only CA and name together let mail through. kSendCases picks these rows by position, so
// their order matters.
const TlsCase kCases[] = {
    {"UntrustedStartTls", Mode::StartTls, false, false, false},
    {"UntrustedImplicit", Mode::Implicit, false, false, false},
    {"TrustedWrongName", Mode::StartTls, true, true, false},
    {"TrustedStartTls", Mode::StartTls, true, false, true},
    {"TrustedImplicit", Mode::Implicit, true, false, true},
};

// An empty subclass gives receiving its own suite, so that it can be instantiated with a different
// table from sending.
class ReceiveTls : public TlsFixture {};

TEST_P(ReceiveTls, MailComesOnlyOverAVerifiedConnection) {
  Prepare(kPop3sPort);
  // GTEST_SKIP inside Prepare returns from Prepare alone, so the test has to look for the skip
  // itself and leave.
  if (IsSkipped()) return;
  DovecotServer server(tls);
  ASSERT_TRUE(server.Running()) << server.Log();
  server.Deliver(test::Mail("first", "one\r\n"));
  server.Deliver(test::Mail("second", "two\r\n"));
  // The trailing slash is needed because file names are appended to this string as plain text
  // further down.
  const std::string inbox = dir / "box/Inbox/";
  std::filesystem::create_directories(inbox);

  // In the other mode the plain listener is used, where the client has to ask for encryption
  // itself before it may log in.
  const std::string address =
      GetParam().mode == Mode::Implicit ? server.ImplicitTlsAddress() : server.Address();
  TransferContext context;
  context.box = TMailBox({"box", DovecotServer::kUser, DovecotServer::kPassword, Named(address),
                          "127.0.0.1:1", "n", dir.path()},
                         false);
  // The context holds bare pointers to members of the fixture, which outlive the thread object
  // made in the test body.
  context.view = &view;
  context.notifier = &notifier;
  context.pauses = &pauses;
  // The factory is replaced to hand the client this case's CA file; an empty one leaves it with
  // the system's CAs, which is how the untrusted cases come about.
  context.makePop3 = [this](CancelToken cancel) {
    return MakeCurlPop3Client(std::move(cancel), caFile);
  };
  TGetMessThread thread(std::move(context));
  thread.SetGetMess(true);
  // Execute is called directly, and the notices, the view and the files are checked as soon as it
  // returns, with no join or wait.
  thread.Execute();

  // A function and not a string, because each call must read the log afresh while LogShows waits
  // for the server to write.
  auto log = [&] { return server.Log(); };
  if (GetParam().goesThrough) {
    // The streamed part is evaluated only when the expectation fails, and then there is at least
    // one notice, so index 0 exists.
    EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
    std::vector<std::string> subjects;
    test::RecordingNotifier quiet;
    // Parsing gets a notifier of its own, so that what it might report is not mixed with the
    // notices of the transfer.
    ParseMessageFile(ReadFileBytes(inbox + "message.wfmg"), quiet,
                     [&](std::unique_ptr<TWfMessage> m) { subjects.push_back(m->subject); });
    EXPECT_THAT(subjects, ElementsAre("first", "second"));
    // Dovecot marks a login made over TLS; a plain one would lack the mark.
    EXPECT_TRUE(LogShows(log, "Login: user=<" + std::string(DovecotServer::kUser) + ">")) << log();
    EXPECT_THAT(log(), HasSubstr(", TLS"));
  } else {
    ExpectCertificateFailure(Named(address));
    EXPECT_FALSE(std::filesystem::exists(inbox + "message.wfmg"));
    EXPECT_FALSE(std::filesystem::exists(inbox + "received.wfr"));
    // The client hung up around the handshake: the server saw no login, so no password
    // either. Each listener's readiness probe left one disconnection; the client's comes next.
    size_t probes = GetParam().mode == Mode::Implicit ? 2 : 1;
    // Waits for two disconnections with STARTTLS and three with implicit TLS. The wait must come
    // before the two negative checks: a log read too early would lack a login simply because
    // nothing had been written yet.
    EXPECT_TRUE(LogShows(log, "Disconnected", probes + 1)) << log();
    EXPECT_THAT(log(), Not(HasSubstr("Login: ")));
    EXPECT_THAT(log(), Not(HasSubstr(DovecotServer::kPassword)));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReceiveTls, ::testing::ValuesIn(kCases), CaseName);

class SendTls : public TlsFixture {};

// The server asks for a login, which goes out only once the certificate is verified.
TEST_P(SendTls, MailGoesOutOnlyOverAVerifiedConnection) {
  // The port matters only for the two modes that bind a named one; for STARTTLS cases Prepare does
  // not use the value.
  Prepare(GetParam().mode == Mode::Submission ? 587 : kSmtpsPort);
  if (IsSkipped()) return;
  test::SinkOptions options;
  options.tls = tls;
  options.login = "alice@example.test";
  options.password = "pw";
  // The sink then offers AUTH and takes it only over TLS, so an accepted login in its log is also
  // proof of encryption.
  options.authNeedsTls = true;
  // Here the STARTTLS listener itself must sit on the named port. tls.implicitPort is still 0, so
  // the sink opens no implicit TLS; in the other modes options.port stays 0 and a free port is
  // taken.
  if (GetParam().mode == Mode::Submission) {
    options.host = namedHost;
    options.port = 587;
  }
  test::SmtpSink sink(options);
  ASSERT_TRUE(sink.Running()) << sink.Log();
  for (const char* folder : {"box/Outbox", "box/Sent"})
    std::filesystem::create_directories(dir / folder);
  const std::string outbox = dir / "box/Outbox/message.wfmg";
  // Kept in a variable because a failed run must leave the Outbox equal to it byte for byte.
  const std::string records =
      RecordText("message id", "", "bob@example.test", "over tls", "01/01/24", "secret text");
  test::WriteFileBytes(outbox, records);

  TransferContext context;
  context.box = TMailBox(
      {"box", "alice@example.test", "pw", "127.0.0.1:1", Named(sink.Address()), "n", dir.path()},
      false);
  context.view = &view;
  context.notifier = &notifier;
  context.pauses = &pauses;
  context.makeSmtp = [this](CancelToken cancel) {
    return MakeCurlSmtpClient(std::move(cancel), caFile);
  };
  TGetMessThread thread(std::move(context));
  thread.SetGetMess(false);
  thread.Execute();

  auto received = sink.Received();
  if (GetParam().goesThrough) {
    EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].tls);
    EXPECT_TRUE(received[0].authenticated);
    EXPECT_THAT(received[0].to, ElementsAre("bob@example.test"));
    EXPECT_THAT(received[0].bytes, HasSubstr("secret text"));
    // The exact list shows a single attempt that succeeded at once, with PLAIN chosen although the
    // sink lists LOGIN as well.
    EXPECT_THAT(sink.AuthLog(),
                ElementsAre("AUTH PLAIN tls", "LOGIN alice@example.test accepted tls"));
  } else {
    ExpectCertificateFailure(Named(sink.Address()));
    EXPECT_TRUE(received.empty());
    // The log notes every AUTH command, even one that was not offered, so an empty log means that
    // no login was tried at all.
    EXPECT_TRUE(sink.AuthLog().empty());
    EXPECT_EQ(ReadFileBytes(outbox), records);
  }
}

// Rows are copied by index, so a row inserted in the middle of kCases shifts what is picked here,
// and one added at its end does not reach this table until it is listed.
const TlsCase kSendCases[] = {
    kCases[0], kCases[1], kCases[2],
    kCases[3], kCases[4], {"TrustedSubmission", Mode::Submission, true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Modes, SendTls, ::testing::ValuesIn(kSendCases), CaseName);

// Only the spelling decides: a name server could answer a loopback address for any name.
TEST(LoopbackHost, IsKnownByItsSpellingAlone) {
  for (const char* host : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "::1", "0:0:0:0:0:0:0:1",
                           "localhost", "LocalHost"})
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  for (const char* host :
       {"", "192.0.2.2", "128.0.0.1", "126.255.255.255", "0.0.0.0", "::", "::ffff:127.0.0.1",
        "127.1", "0x7f.0.0.1", "2130706433", "127.0.0.1.example.test", "localhost.example.test",
        "localhost.", "mail.example.test"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

// A server away from this machine that offers no encryption, hides its capabilities or refuses
// STARTTLS is never sent the user name or the password; on loopback a plain login goes ahead.
TEST(PlainLogin, OnlyToAServerOnThisMachinesLoopback) {
  const std::string far = test::NonLoopbackAddress();
  // The skip covers the loopback rows too, since all rows share one test.
  if (far.empty()) GTEST_SKIP() << "this machine has no address outside the loopback range";
  using Capa = test::ScriptedPop3::Capa;
  struct Case {
    const char* name;
    std::string listenOn;
    bool byName;  // the box names the server "localhost"
    Capa capa;
    bool logsIn;
    bool proxyNamed = false;  // the environment names a proxy, which a plain login must bypass
  };
  const std::vector<Case> cases{
      {"far, no STARTTLS", far, false, Capa::WithoutStls, false},
      {"far, capabilities refused", far, false, Capa::Refused, false},
      {"far, STARTTLS refused", far, false, Capa::StlsRefused, false},
      {"loopback address", "127.0.0.1", false, Capa::WithoutStls, true},
      {"localhost", "127.0.0.1", true, Capa::WithoutStls, true},
      {"loopback, a proxy named", "127.0.0.1", false, Capa::WithoutStls, true, true},
  };
  const std::string password = "never-in-the-clear";
  // Server, folder, notifier and view are made anew for each row, so no command or notice carries
  // over from one to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string inbox = dir / "box/Inbox/";
    std::filesystem::create_directories(inbox);
    test::ScriptedPop3 server({{"uid-1", test::Mail("first", "one\r\n")}}, c.listenOn);
    server.SetCapa(c.capa);
    const std::string address = server.Address();
    const std::string pop = c.byName ? "localhost" + address.substr(address.rfind(':')) : address;
    test::RecordingNotifier notifier;
    test::RecordingView view;
    NoPauses pauses;
    TransferContext context;
    context.box = TMailBox(
        {"box", DovecotServer::kUser, password, pop, "127.0.0.1:1", "n", dir.path()}, false);
    context.view = &view;
    context.notifier = &notifier;
    context.pauses = &pauses;
    TGetMessThread thread(std::move(context));
    thread.SetGetMess(true);
    // A client that obeyed the variable would try a port where nobody answers, and the mail would
    // not arrive. The environment belongs to the whole process, so the variable is set just before
    // the run and removed right after it, before any check can leave the loop body.
    if (c.proxyNamed) ::setenv("all_proxy", "socks5h://127.0.0.1:9", 1);  // nothing listens
    thread.Execute();
    ::unsetenv("all_proxy");

    const auto commands = server.Commands();
    std::string sent;
    // The line end after each command lets the check below match a complete PASS line and not just
    // the beginning of a longer password.
    for (const auto& command : commands) sent += command + "\n";
    SCOPED_TRACE("the server received:\n" + sent);
    if (c.logsIn) {
      EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
      EXPECT_THAT(sent, HasSubstr("PASS " + password + "\n"));
      EXPECT_TRUE(std::filesystem::exists(inbox + "message.wfmg"));
      continue;
    }
    EXPECT_EQ(notifier.notices,
              std::vector<test::Notice>{test::PlainMessage(
                  "Error connection: Box \"box\", " + pop +
                  ": The server offers no encryption, so the password was not sent")});
    EXPECT_EQ(view.Events().back(), "hide");
    // An assertion, not an expectation, because the next check reads the first element.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands[0], "CAPA");  // the dialogue was reached
    for (const auto& command : commands)
      for (const char* login : {"USER", "PASS", "AUTH", "APOP"})
        EXPECT_THAT(command, Not(StartsWith(login)));
    // Looks for the readable password anywhere in the dialogue. An encoded one would escape this
    // search, which is why commands starting with AUTH are ruled out separately above.
    EXPECT_THAT(sent, Not(HasSubstr(password)));
    EXPECT_FALSE(std::filesystem::exists(inbox + "message.wfmg"));
    EXPECT_FALSE(std::filesystem::exists(inbox + "received.wfr"));
  }
}

// The same rule for sending: away from this machine a server that offers AUTH without
// encryption is sent neither the password nor any message, one that offers no AUTH is used as
// it is, without a login; on loopback a plain login goes ahead.
TEST(PlainSmtpLogin, OnlyToAServerOnThisMachinesLoopback) {
  const std::string far = test::NonLoopbackAddress();
  if (far.empty()) GTEST_SKIP() << "this machine has no address outside the loopback range";
  // One certificate covers both addresses and is made once before the loop, which spares a run of
  // openssl for each row.
  test::TestCertificates certificates({"127.0.0.1", far});
  ASSERT_TRUE(certificates.Made()) << certificates.Log();
  const std::string password = "never-in-the-clear";
  // sends does not follow from offersLogin: with no AUTH on offer there is no password to expose,
  // so the message goes out without a login. authLog must match exactly, and empty means that no
  // AUTH command came.
  struct Case {
    const char* name;
    std::string listenOn;
    bool byName;  // the box names the server "localhost"
    bool offersLogin;
    bool startTls;
    bool sends;
    std::vector<std::string> authLog;
    bool proxyNamed = false;  // the environment names a proxy, which a plain login must bypass
  };
  const std::vector<std::string> plainLogin = {"AUTH PLAIN plain",
                                               "LOGIN alice@example.test accepted plain"};
  const std::vector<Case> cases{
      {"far, AUTH without encryption", far, false, true, false, false, {}},
      {"far, no AUTH and no encryption", far, false, false, false, true, {}},
      {"far, AUTH over STARTTLS",
       far,
       false,
       true,
       true,
       true,
       {"AUTH PLAIN tls", "LOGIN alice@example.test accepted tls"}},
      {"loopback address", "127.0.0.1", false, true, false, true, plainLogin},
      {"localhost", "127.0.0.1", true, true, false, true, plainLogin},
      {"loopback, a proxy named", "127.0.0.1", false, true, false, true, plainLogin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SinkOptions options;
    options.host = c.listenOn;
    // An empty login makes the sink offer no AUTH, so the options are left alone for such rows.
    if (c.offersLogin) {
      options.login = "alice@example.test";
      options.password = password;
      // With STARTTLS, AUTH appears only after the upgrade; without it, the sink offers AUTH in
      // the clear, which is the situation under test.
      options.authNeedsTls = c.startTls;
    }
    // The empty host and port 0 ask for no implicit listener, so the certificate serves STARTTLS
    // on the plain one.
    if (c.startTls) options.tls = {certificates.CertFile(), certificates.KeyFile(), {}, 0};
    test::SmtpSink sink(options);
    ASSERT_TRUE(sink.Running()) << sink.Log();
    test::TempDir dir;
    for (const char* folder : {"box/Outbox", "box/Sent"})
      std::filesystem::create_directories(dir / folder);
    const std::string outbox = dir / "box/Outbox/message.wfmg";
    const std::string records =
        RecordText("message id", "", "bob@example.test", "subject", "01/01/24", "text");
    test::WriteFileBytes(outbox, records);
    const std::string address = sink.Address();
    const std::string smtp = c.byName ? "localhost" + address.substr(address.rfind(':')) : address;
    test::RecordingNotifier notifier;
    test::RecordingView view;
    NoPauses pauses;
    TransferContext context;
    context.box = TMailBox(
        {"box", "alice@example.test", password, "127.0.0.1:1", smtp, "n", dir.path()}, false);
    context.view = &view;
    context.notifier = &notifier;
    context.pauses = &pauses;
    context.makeSmtp = [&](CancelToken cancel) {
      return MakeCurlSmtpClient(std::move(cancel), certificates.CaFile());
    };
    TGetMessThread thread(std::move(context));
    thread.SetGetMess(false);
    if (c.proxyNamed) ::setenv("all_proxy", "socks5h://127.0.0.1:9", 1);  // nothing listens
    thread.Execute();
    ::unsetenv("all_proxy");

    EXPECT_EQ(sink.AuthLog(), c.authLog);
    const auto received = sink.Received();
    if (c.sends) {
      EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
      ASSERT_EQ(received.size(), 1u);
      // Comparing with the row's fields also checks the server without AUTH: its message must
      // arrive, and arrive without a login.
      EXPECT_EQ(received[0].authenticated, c.offersLogin);
      EXPECT_EQ(received[0].tls, c.startTls);
      // A successful send takes the message out of the Outbox and leaves no file; the refused row
      // below must find its bytes unchanged.
      EXPECT_FALSE(std::filesystem::exists(outbox));
      continue;
    }
    EXPECT_EQ(notifier.notices,
              std::vector<test::Notice>{test::PlainMessage(
                  "Error connection: Box \"box\", " + address +
                  ": The server offers no encryption, so the password was not sent")});
    EXPECT_EQ(view.Events().back(), "hide");
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(ReadFileBytes(outbox), records);
  }
}

// An SMTP server that lists STARTTLS and answers it with 454, which no real server does on
// demand: it notes every command line it gets.
class RefusingStartTls {
 public:
  // The port in the zeroed address is 0, so the system picks a free one, and getsockname reads it
  // back. If a step fails, Address() stays empty and no thread runs, so callers must check it
  // first.
  RefusingStartTls(const std::string& host, bool offersLogin) : offersLogin_(offersLogin) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    address_ = host + ":" + std::to_string(ntohs(address.sin_port));
    // Started last, when the address and all members the thread uses are ready.
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes a thread blocked in accept, which then fails and ends Serve. The join must
  // finish before the mutex and the command list are destroyed; it also waits for a dialogue still
  // open, which ends when the client hangs up.
  ~RefusingStartTls() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  const std::string& Address() const { return address_; }
  // Returns a copy made under the lock, since the server's thread may be adding a command at the
  // same time.
  std::vector<std::string> Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  // Connections are served one after another on this single thread; a second client waits in the
  // listen queue until the first dialogue ends.
  void Serve() {
    for (;;) {
      const int socket = ::accept(listener_, nullptr, nullptr);
      if (socket < 0) return;
      Talk(socket);
      ::close(socket);
    }
  }
  // A short write counts as failure. MSG_NOSIGNAL turns a write to a closed connection into an
  // error return, where SIGPIPE would otherwise end the test program.
  static bool Send(int socket, const std::string& text) {
    return ::send(socket, text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
  }
  void Talk(int socket) {
    if (!Send(socket, "220 refusing.test ESMTP\r\n")) return;
    std::string pending;
    char buffer[4096];
    bool inData = false;
    for (;;) {
      // One read may bring half a line or several lines, so bytes collect in pending and the
      // socket is read only when no complete line is left there.
      const size_t end = pending.find("\r\n");
      if (end == std::string::npos) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        pending.append(buffer, static_cast<size_t>(got));
        continue;
      }
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 2);
      // Lines of a message are swallowed without being noted, so text in a mail that looks like a
      // command cannot appear in Commands(). A lone dot ends the message.
      if (inData) {
        if (line == ".") inData = !Send(socket, "250 OK\r\n");
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(line);
      }
      // Without a space find gives npos, and the substring is then the whole line, as for "QUIT".
      std::string verb = line.substr(0, line.find(' '));
      // Clearing this bit turns small ASCII letters into capitals, 'e' (0x65) into 'E' (0x45).
      // Other characters may be garbled, which does no harm because the result is only compared
      // with the verbs below.
      for (char& c : verb) c = static_cast<char>(c & ~0x20);
      // Anything not handled below, MAIL and RCPT included, is accepted. A client that carried on
      // after the refusal would meet no obstacle, and its commands would be on record for the test
      // to find.
      std::string reply = "250 OK\r\n";
      if (verb == "EHLO")
        reply = std::string("250-refusing.test\r\n250-STARTTLS\r\n") +
                (offersLogin_ ? "250-AUTH PLAIN LOGIN\r\n" : "") + "250 8BITMIME\r\n";
      else if (verb == "STARTTLS")
        reply = "454 4.7.0 TLS not available due to temporary reason\r\n";
      else if (verb == "AUTH")
        reply = "235 2.7.0 Accepted\r\n";
      else if (verb == "DATA") {
        reply = "354 Go ahead\r\n";
        inData = true;
      } else if (verb == "QUIT") {
        Send(socket, "221 Bye\r\n");
        return;
      }
      if (!Send(socket, reply)) return;
    }
  }

  bool offersLogin_;
  int listener_ = -1;
  std::string address_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
};

// A server that lists STARTTLS and then refuses it is what a stripped connection looks like:
// on loopback too, where a plain login would be allowed, nothing goes out and the Outbox keeps
// its bytes. A server that offers no STARTTLS at all is used as before (the tests above).
TEST(RefusedStartTls, StopsTheSendBeforeAnyMessage) {
  // Unlike in the tests above, having no such address only drops one row; the loopback rows still
  // run.
  const std::string far = test::NonLoopbackAddress();
  struct Case {
    const char* name;
    std::string host;
    bool offersLogin;
  };
  std::vector<Case> cases{{"loopback", "127.0.0.1", false},
                          {"loopback, AUTH offered", "127.0.0.1", true}};
  if (!far.empty()) cases.push_back({"away from loopback", far, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingStartTls server(c.host, c.offersLogin);
    ASSERT_FALSE(server.Address().empty());
    test::TempDir dir;
    for (const char* folder : {"box/Outbox", "box/Sent"})
      std::filesystem::create_directories(dir / folder);
    const std::string outbox = dir / "box/Outbox/message.wfmg";
    // Two messages, so that the run is also seen to stop for the whole Outbox and not just to pass
    // over the first one.
    const std::string records =
        RecordText("message id", "", "bob@example.test", "first", "01/01/24", "text") +
        RecordText("message id", "", "bob@example.test", "second", "01/01/24", "more");
    test::WriteFileBytes(outbox, records);
    test::RecordingNotifier notifier;
    test::RecordingView view;
    NoPauses pauses;
    TransferContext context;
    context.box = TMailBox(
        {"box", "alice@example.test", "pw", "127.0.0.1:1", server.Address(), "n", dir.path()},
        false);
    context.view = &view;
    context.notifier = &notifier;
    context.pauses = &pauses;
    // No client factory is set: the refusal comes before any handshake, so no test CA is needed.
    TGetMessThread thread(std::move(context));
    thread.SetGetMess(false);
    thread.Execute();

    EXPECT_EQ(notifier.notices, std::vector<test::Notice>{test::PlainMessage(
                                    "Error connection: Box \"box\", " + server.Address() +
                                    ": The server offers encryption but refused to start it")});
    EXPECT_EQ(view.Events().back(), "hide");
    const auto commands = server.Commands();
    // Shows that the client got as far as asking for encryption; without this, a run that never
    // connected would satisfy the negative checks below as well.
    EXPECT_THAT(commands, ::testing::Contains(StartsWith("STARTTLS")));
    for (const auto& command : commands) {
      EXPECT_THAT(command, Not(StartsWith("MAIL")));
      EXPECT_THAT(command, Not(StartsWith("AUTH")));
    }
    // Both sides are checked: the Outbox still holds the two records as written, and nothing was
    // filed as sent.
    EXPECT_EQ(ReadFileBytes(outbox), records);
    EXPECT_FALSE(std::filesystem::exists(dir / "box/Sent/message.wfmg"));
  }
}

}  // namespace
}  // namespace wf
