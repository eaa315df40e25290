// A certificate from an authority this machine does not know, shown in the failure's box and its
// dialog, trusted by the user for one server, then used by a receive from Dovecot and a send to
// aiosmtpd over TLS; refused for another port, another host name and once it changes.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <thread>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/WfMessage.h"

#include "transfer/GetMessThread.h"
#include "transfer/ui/CertificateDialog.h"

#include "tests/support/QtApp.h"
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

// What openssl's own command line says of a certificate file.
std::string OpensslSays(const std::string& certFile, const std::string& option) {
  const std::string command = "/usr/bin/openssl x509 -noout " + option + " -in '" + certFile + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out.substr(out.find('=') + 1);
}

// Server logs are written by another process: waits, within a bound, for text to appear times
// times.
bool LogShows(const std::function<std::string()>& log, const std::string& text, size_t times) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    size_t count = 0;
    const std::string now = log();
    for (size_t at = now.find(text); at != std::string::npos; at = now.find(text, at + 1)) ++count;
    if (count >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // between two reads
  }
  return false;
}

// "Dec 25 09:00:00 2026 GMT" as the dialog writes it.
std::string DateAsShown(const std::string& opensslDate) {
  std::tm tm{};
  if (!::strptime(opensslDate.c_str(), "%b %d %H:%M:%S %Y GMT", &tm)) return "?" + opensslDate;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// What the user saw of one refusal, and what the user did.
struct Seen {
  std::vector<std::string> boxes;  // each box's text, informative text after a blank line
  bool offered = false;            // the first box had "Show certificate..."
  std::string server, warning, subject, issuer, names, validFrom, validUntil, fingerprint;
};

class CertificateTrust : public ::testing::Test, test::AppFirst {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certificates.Made()) << certificates.Log();
    for (const char* folder : {"box/Inbox", "box/Outbox", "box/Sent"})
      std::filesystem::create_directories(dir / folder);
  }

  // The box's presenter: notes the box and presses "Show certificate..." where offered.
  QtCertificateAsker Asker(bool trust) {
    return QtCertificateAsker(
        [](std::function<void()> work) {
          work();  // this test's thread is the window's
          return true;
        },
        [this](QMessageBox& box) {
          std::string text = box.text().toStdString();
          if (!box.informativeText().isEmpty())
            text += "\n\n" + box.informativeText().toStdString();
          seen.boxes.push_back(text);
          for (QAbstractButton* button : box.buttons())
            if (button->text() == QtCertificateAsker::kShowCertificate) {
              seen.offered = true;
              button->click();
              return;
            }
          box.button(QMessageBox::Ok)->click();
        },
        [this, trust](CertificateDialog& dialog) {
          seen.server = dialog.labelServer->text().toStdString();
          seen.warning = dialog.labelWarning->text().toStdString();
          seen.subject = dialog.editSubject->text().toStdString();
          seen.issuer = dialog.editIssuer->text().toStdString();
          seen.names = dialog.editNames->toPlainText().toStdString();
          seen.validFrom = dialog.editValidFrom->text().toStdString();
          seen.validUntil = dialog.editValidUntil->text().toStdString();
          seen.fingerprint = dialog.editFingerprint->text().toStdString();
          EXPECT_TRUE(dialog.editFingerprint->isReadOnly());
          EXPECT_TRUE(dialog.btnClose->isDefault()) << "Enter must not trust";
          (trust ? dialog.btnTrust : dialog.btnClose)->click();
        });
  }

  // One transfer of box "box" with the client made with the system's authorities only.
  void Transfer(bool getMess, const std::string& pop, const std::string& smtp, bool trust) {
    seen = {};
    QtCertificateAsker asker = Asker(trust);
    TransferContext context;
    context.box = TMailBox(
        {"box", DovecotServer::kUser, DovecotServer::kPassword, pop, smtp, "n", dir.path()}, false);
    context.view = &view;
    context.notifier = &notifier;
    context.pauses = &pauses;
    context.certificates = &asker;
    TGetMessThread thread(std::move(context));
    thread.SetGetMess(getMess);
    thread.Execute();
  }

  std::vector<std::string> InboxSubjects() const {
    std::vector<std::string> subjects;
    test::RecordingNotifier quiet;
    ParseMessageFile(ReadFileBytes(dir / "box/Inbox/message.wfmg"), quiet,
                     [&](std::unique_ptr<TWfMessage> m) { subjects.push_back(m->subject); });
    return subjects;
  }

  void ExpectShown(const test::TestCertificates& shown, const std::string& server) const {
    EXPECT_TRUE(seen.offered);
    EXPECT_EQ(seen.server, "Server: " + server);
    EXPECT_EQ(seen.subject, "CN=test server");
    EXPECT_EQ(seen.issuer, "CN=Test CA");
    EXPECT_EQ(seen.names, "127.0.0.1");
    EXPECT_EQ(seen.fingerprint, OpensslSays(shown.CertFile(), "-fingerprint -sha256"));
    EXPECT_EQ(seen.validFrom, DateAsShown(OpensslSays(shown.CertFile(), "-startdate")));
    EXPECT_EQ(seen.validUntil, DateAsShown(OpensslSays(shown.CertFile(), "-enddate")));
  }

  static std::string Untrusted(const std::string& server, const std::string& host) {
    return "Error connection: Box \"box\", " + server +
           ": The server's certificate is not trusted for the name \"" + host +
           "\" (no authority this machine trusts vouches for it)";
  }

  static std::string Trusted(const std::string& server) {
    return "The certificate is trusted for " + server +
           " from now on. Get or send the mail again to use it.";
  }

  test::TempDir dir;
  test::TestCertificates certificates{{"127.0.0.1"}};
  test::RecordingNotifier notifier;
  test::RecordingView view;
  NoPauses pauses;
  Seen seen;
};

TEST_F(CertificateTrust, ShownTrustedForItsServerAloneAndRefusedOnceChanged) {
  DovecotServer dovecot({certificates.CertFile(), certificates.KeyFile(), {}, 0});
  ASSERT_TRUE(dovecot.Running()) << dovecot.Log();
  dovecot.Deliver(test::Mail("over a trusted key", "one\r\n"));
  test::SinkOptions options;
  options.tls = {certificates.CertFile(), certificates.KeyFile(), {}, 0};
  options.login = DovecotServer::kUser;
  options.password = DovecotServer::kPassword;
  options.authNeedsTls = true;
  auto sink = std::make_unique<test::SmtpSink>(options);
  ASSERT_TRUE(sink->Running()) << sink->Log();
  const std::string pop = dovecot.Address();
  const std::string smtp = sink->Address();
  const std::string smtpPort = smtp.substr(smtp.rfind(':') + 1);
  const std::string records =
      RecordText("message id", "", "bob@example.test", "sent", "01/01/24", "secret text");
  const std::string outbox = dir / "box/Outbox/message.wfmg";
  test::WriteFileBytes(outbox, records);

  // Refused as always, told as always; the certificate shown, trusted for the POP3 server.
  Transfer(true, pop, "127.0.0.1:1", true);
  EXPECT_THAT(seen.boxes, ElementsAre(Untrusted(pop, "127.0.0.1"), Trusted(pop)));
  ExpectShown(certificates, pop);
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_TRUE(InboxSubjects().empty());
  // The refused connection and the one that fetched the certificate both ended in the
  // handshake: no login, no command after it.
  EXPECT_TRUE(LogShows([&] { return dovecot.Log(); }, "TLS handshaking", 2)) << dovecot.Log();
  EXPECT_THAT(dovecot.Log(), Not(HasSubstr("Login: ")));
  const std::string trustFile = TrustFilePath();
  struct stat st {};
  ASSERT_EQ(::stat(trustFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The next receive goes through over TLS, with nothing to tell.
  Transfer(true, pop, "127.0.0.1:1", false);
  EXPECT_TRUE(seen.boxes.empty()) << seen.boxes[0];
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
  EXPECT_THAT(InboxSubjects(), ElementsAre("over a trusted key"));

  // The same certificate on another port (the SMTP server) is not trusted by that choice.
  Transfer(false, "127.0.0.1:1", smtp, false);
  EXPECT_THAT(seen.boxes, ElementsAre(Untrusted(smtp, "127.0.0.1")));
  EXPECT_TRUE(sink->Received().empty());
  EXPECT_TRUE(sink->AuthLog().empty()) << "no login on the refused connection or the probe";
  EXPECT_EQ(ReadFileBytes(outbox), records);
  // Nor on the same port under another name of this machine.
  const std::string byName = "localhost:" + pop.substr(pop.rfind(':') + 1);
  Transfer(true, byName, "127.0.0.1:1", false);
  EXPECT_THAT(seen.boxes, ElementsAre(Untrusted(byName, "localhost")));

  // Trusted for the SMTP server too, the send goes out over TLS with its login.
  Transfer(false, "127.0.0.1:1", smtp, true);
  EXPECT_THAT(seen.boxes, ElementsAre(Untrusted(smtp, "127.0.0.1"), Trusted(smtp)));
  Transfer(false, "127.0.0.1:1", smtp, false);
  EXPECT_TRUE(seen.boxes.empty()) << seen.boxes[0];
  auto received = sink->Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].tls);
  EXPECT_TRUE(received[0].authenticated);
  EXPECT_THAT(received[0].bytes, HasSubstr("secret text"));

  // Another certificate on that port: refused, saying it changed; looked at, not trusted.
  sink.reset();
  test::TestCertificates other({"127.0.0.1"});
  ASSERT_TRUE(other.Made()) << other.Log();
  options.tls = {other.CertFile(), other.KeyFile(), {}, 0};
  options.port = std::stoi(smtpPort);
  sink = std::make_unique<test::SmtpSink>(options);
  ASSERT_TRUE(sink->Running()) << sink->Log();
  test::WriteFileBytes(outbox, records);
  const std::string pins = ReadFileBytes(trustFile);
  Transfer(false, "127.0.0.1:1", smtp, false);
  EXPECT_THAT(seen.boxes,
              ElementsAre("Error connection: Box \"box\", " + smtp +
                          ": The server's certificate for \"127.0.0.1\" has changed since you "
                          "chose to trust it: it may not be your server"));
  ExpectShown(other, smtp);
  EXPECT_THAT(seen.warning,
              HasSubstr("This is not the certificate you chose to trust for " + smtp));
  EXPECT_TRUE(sink->Received().empty());
  EXPECT_TRUE(sink->AuthLog().empty());
  EXPECT_EQ(ReadFileBytes(outbox), records);
  EXPECT_EQ(ReadFileBytes(trustFile), pins) << "closed without trusting: nothing changed";

  // A damaged list trusts nothing, says so, and takes no key until the user has looked at it.
  const std::string damaged = pins + "a line of someone else's\n";
  test::WriteFileBytes(trustFile, damaged);
  Transfer(true, pop, "127.0.0.1:1", true);
  ASSERT_EQ(seen.boxes.size(), 2u);
  EXPECT_EQ(seen.boxes[0],
            Untrusted(pop, "127.0.0.1") + ". " + UnusableTrustFileText(PinState::Unusable));
  EXPECT_EQ(seen.boxes[1], TrustFailureText(TrustResult::Unusable));
  EXPECT_THAT(seen.boxes[1], HasSubstr(trustFile));
  EXPECT_EQ(ReadFileBytes(trustFile), damaged);
  EXPECT_THAT(InboxSubjects(), ElementsAre("over a trusted key"));
}

// The certificate is fetched from each kind of server as its connection was made: STARTTLS or
// TLS from the first byte (ports 995 and 465 on a loopback address of this run's own, skipped
// without root), with no login; a silent server or a cancel ends the fetch within its bounds.
TEST(FetchCertificate, TakesTheCertificateOfEachKindOfServerWithinItsBounds) {
  int error = 0;
  const std::string popsHost = test::FreeLoopbackHost(kPop3sPort, error);
  const std::string smtpsHost = popsHost.empty() ? "" : test::FreeLoopbackHost(kSmtpsPort, error);
  std::vector<std::string> addresses = {"127.0.0.1"};
  if (!smtpsHost.empty()) addresses.insert(addresses.end(), {popsHost, smtpsHost});
  test::TestCertificates certificates(addresses);
  ASSERT_TRUE(certificates.Made()) << certificates.Log();
  const test::ServerTls startTls{certificates.CertFile(), certificates.KeyFile(), {}, 0};
  DovecotServer dovecot(
      smtpsHost.empty()
          ? startTls
          : test::ServerTls{certificates.CertFile(), certificates.KeyFile(), popsHost, kPop3sPort});
  ASSERT_TRUE(dovecot.Running()) << dovecot.Log();
  test::SinkOptions options;
  options.tls = startTls;
  options.login = "alice@example.test";
  options.password = "pw";
  test::SmtpSink sink(options);
  ASSERT_TRUE(sink.Running()) << sink.Log();
  std::unique_ptr<test::SmtpSink> implicitSink;
  if (!smtpsHost.empty()) {
    options.tls = {certificates.CertFile(), certificates.KeyFile(), smtpsHost, kSmtpsPort};
    implicitSink = std::make_unique<test::SmtpSink>(options);
    ASSERT_TRUE(implicitSink->Running()) << implicitSink->Log();
  }
  auto server = [](const std::string& address) {
    const size_t colon = address.rfind(':');
    return ServerAddress{address.substr(0, colon), std::stoi(address.substr(colon + 1))};
  };
  struct Case {
    const char* scheme;
    std::string address;
  };
  std::vector<Case> cases = {{"pop3", dovecot.Address()}, {"smtp", sink.Address()}};
  if (!smtpsHost.empty()) {
    cases.push_back({"pop3s", dovecot.ImplicitTlsAddress()});
    cases.push_back({"smtps", implicitSink->Address()});
  } else {
    std::cerr << "ports 995 and 465 need root: TLS from the first byte not tested\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + "://" + c.address);
    CertificateDetails details;
    std::string why;
    ASSERT_TRUE(FetchCertificate(CertificateRefused("", c.scheme, server(c.address), false),
                                 nullptr, details, why))
        << why;
    EXPECT_EQ(details.subject, "CN=test server");
    EXPECT_EQ(details.names, addresses);
    EXPECT_EQ(details.fingerprint, OpensslSays(certificates.CertFile(), "-fingerprint -sha256"));
    EXPECT_TRUE(IsKeyPin(details.keyPin)) << details.keyPin;
  }
  EXPECT_THAT(dovecot.Log(), Not(HasSubstr("Login: ")));
  EXPECT_TRUE(sink.AuthLog().empty());

  // Bounded like every wait on a server: one that never answers, and a cancel.
  test::ScriptedPop3 silent({});
  silent.Silent();
  CertificateDetails details;
  std::string why;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FetchCertificate(CertificateRefused("", "pop3", server(silent.Address()), false),
                                nullptr, details, why, 1000));
  EXPECT_EQ(why, "The server stopped answering");
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_FALSE(FetchCertificate(CertificateRefused("", "pop3", server(silent.Address()), false),
                                cancel, details, why));
  EXPECT_EQ(why, kCancelledText);
  // Generous: the fault this guards against is a wait of minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace wf
