// What one message or one server can cost a receive: headers that would swell the parse, a
// server that drips, a download left by a crash or planted as a link, a full disk, and
// attachments named like the store's own files.
#include <chrono>
#include <filesystem>
#include <map>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "store/FolderFiles.h"

#include "transfer/CurlSession.h"
#include "transfer/GetMessThread.h"
#include "transfer/MimeRender.h"

#include "tests/store/FakeMainWindow.h"
#include "tests/support/FullDisk.h"
#include "tests/support/Recorders.h"
#include "tests/support/RecordingView.h"
#include "tests/support/TempDir.h"
#include "tests/transfer/ReceiveFixture.h"
#include "tests/transfer/TestServers.h"

namespace wf {
namespace {

namespace fs = std::filesystem;
using test::DovecotServer;
using test::ErrorBox;
using test::PlainMessage;
using test::ReadFileBytes;
using test::ScriptedPop3;
using test::WriteFileBytes;
using ::testing::ElementsAre;

class ReceiveBounds : public test::ReceiveFixture {
 protected:
  void Run(const std::string& pop) { RunOn(pop); }

  // A receive in a child process against a scripted server of these messages.
  Measured RunMeasured(const std::vector<ScriptedPop3::Message>& messages) {
    return ReceiveFixture::RunMeasured(
        [&messages] { return std::make_unique<ScriptedPop3>(messages); });
  }
};

std::string Refused(int n, const std::string& why) {
  return "Message " + std::to_string(n) + " has " + why +
         ": it was not received and stays on the server";
}

const std::string kTop = "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\n";
const std::string kMultipart =
    kTop +
    "Subject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";

// Headers that the parser would keep line by line (gigabytes for tens of megabytes) are refused
// as they stream in: named in a box, not stored, left on the server, and the next message still
// comes. Headers as large as real mail has are taken.
TEST_F(ReceiveBounds, HeadersPastTheirBoundsAreRefusedWithinBoundedMemory) {
  struct Case {
    const char* name;
    ScriptedPop3::Message message;
    std::string why;  // empty: stored
  };
  const std::string lines = "a header of more than 10000 lines";
  const std::vector<Case> cases{
      {"two million short header lines",
       {"uid-2", kTop + "Subject: many\r\n", 2000000, -1, "\r\nbody\r\n", "X-H: v\r\n"},
       lines},
      {"a Subject folded into eight million lines",
       {"uid-2", kTop + "Subject: a\r\n", 8000000, -1, "\r\nbody\r\n", " a\r\n"},
       lines},
      {"a header in bare line feeds",
       {"uid-2", "Subject: lf\n", 2000000, -1, "\nbody\n", "X-H: v\n"},
       lines},
      {"a header line of 20 MB",
       {"uid-2", kTop + "Subject: ", 320, -1, "\r\n\r\nbody\r\n", std::string(65536, 'a')},
       "a header line of more than 256 KB"},
      {"300000 parts",
       {"uid-2", kMultipart, 300000, -1, "--b--\r\n", "--b\r\nX: y\r\n\r\nz\r\n"},
       "more than 10000 parts"},
      {"a part header of two million lines",
       {"uid-2", kMultipart + "--b\r\nContent-Type: text/plain\r\n", 2000000, -1,
        "\r\nz\r\n--b--\r\n", "X-P: v\r\n"},
       lines},
      {"an inner message's Subject folded into eight million lines",
       {"uid-2", kMultipart + "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: a\r\n", 8000000,
        -1, "\r\nz\r\n--b--\r\n", " a\r\n"},
       lines},
      {"9000 parts of 20 header lines",
       {"uid-2", kMultipart, 9000, -1, "--b--\r\n",
        "--b\r\n" +
            [] {
              std::string header;
              for (int i = 0; i < 20; ++i) header += "X-P: v\r\n";
              return header;
            }() +
            "\r\nz\r\n"},
       "headers of more than 100000 lines in all"},
      {"a real large header: 3000 lines, 500 parts, a long body of header-like lines",
       {"uid-2", kMultipart, 500, -1,
        "--b\r\nContent-Type: text/plain\r\n\r\n" +
            [] {
              std::string body;
              for (int i = 0; i < 50000; ++i) body += "Received: not a header here\r\n";
              return body;
            }() +
            "--b--\r\n",
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=a.bin\r\nContent-Transfer-Encoding: base64\r\n\r\nYWJj\r\n"},
       ""},
      {"the costliest Subject within the bounds: 250 KB of 128000 words",
       {"uid-2", kTop + "Subject: a\r\n", 2500, -1, "\r\nbody\r\n",
        " " +
            [] {
              std::string words;
              for (int i = 0; i < 49; ++i) words += "a ";
              return words;
            }() +
            "a\r\n"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(inboxFolder);
    fs::create_directories(inboxFolder);
    ScriptedPop3::Message hostile = c.message;
    if (c.why.empty() && c.message.fillLines == 500) {
      // 3000 trace lines ahead of the multipart's header.
      std::string trace;
      for (int i = 0; i < 3000; ++i) trace += "Received: from relay" + std::to_string(i) + "\r\n";
      hostile.bytes = trace + hostile.bytes;
    }
    const Measured run = RunMeasured({{"uid-1", test::Mail("m1", "one\r\n")},
                                      hostile,
                                      {"uid-3", test::Mail("m3", "three\r\n")}});
    ASSERT_TRUE(run.finished);
    if (c.why.empty()) {
      EXPECT_TRUE(run.notices.empty()) << run.notices[0].text;
      EXPECT_EQ(Subjects().size(), 3u);
      EXPECT_THAT(ListLines(), ElementsAre("uid-1", "uid-2", "uid-3"));
    } else {
      EXPECT_EQ(run.notices, std::vector<test::Notice>{ErrorBox(Refused(2, c.why))});
      EXPECT_THAT(Subjects(), ElementsAre("m1", "m3"));
      EXPECT_THAT(ListLines(), ElementsAre("uid-1", "uid-3"));
    }
    EXPECT_FALSE(TemporaryFileLeft());
    // A refused message is never parsed: the parse of any of these held 250 MB to gigabytes,
    // or ran for many minutes. A stored one is parsed: the sanitizer keeps up to 256 MB of the
    // blocks it frees, and the costliest Subject within the bounds takes 64 MB besides.
    EXPECT_LT(run.peakGrowth, c.why.empty() ? 600LL << 20 : 150LL << 20);
    std::cout << "[ measured ] " << c.name << ": " << (ScriptedPop3::Size(hostile) >> 20)
              << " MiB message, peak memory growth " << (run.peakGrowth >> 20) << " MiB\n";
  }
}

// A server that sends a RETR answer a few bytes a second, above the low-speed limit, is ended
// by the receive itself within seconds (its time-outs lowered), with the message named; bytes
// sent fast first earn only their share of time at the slowest rate (raised here).
TEST_F(ReceiveBounds, ADrippingServerEndsAndTheMessageIsNamed) {
  struct Case {
    const char* name;
    size_t fastBytes;
    long long slowestRate;
    std::string rateText;
  };
  const std::vector<Case> cases{
      {"dripped from the start", 0, kSlowestRate, "1 KB a second"},
      {"a megabyte at once, then dripped", 1 << 20, 256 << 10, "256 KB a second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(inboxFolder);
    fs::create_directories(inboxFolder);
    notifier.notices.clear();
    // 50 bytes a second: the answer would take about two minutes after its fast part.
    ScriptedPop3 server({{"uid-1", test::Mail("m1", "one\r\n")},
                         {"uid-2", test::Mail("m2", std::string(1 << 20, 'd') + "\r\n" +
                                                        std::string(6000, 'e') + "\r\n")}});
    server.DripRetr(2, 50, c.fastBytes);
    makePop3 = [&c](CancelToken cancel) {
      return MakeCurlPop3Client(std::move(cancel), {}, kMaxMessageBytes, 1000, c.slowestRate);
    };
    const auto start = std::chrono::steady_clock::now();
    Run(server.Address());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(notifier.notices,
              std::vector<test::Notice>{PlainMessage(
                  "Error connection: Box \"box\", " + server.Address() +
                  ": The server was too slow sending message 2 (under " + c.rateText + ")")});
    EXPECT_THAT(Subjects(), ElementsAre("m1"));
    EXPECT_THAT(ListLines(), ElementsAre("uid-1"));
    EXPECT_FALSE(TemporaryFileLeft());
    // Three time-outs of one second and a few for the bytes, where the drip takes minutes.
    EXPECT_LT(took, std::chrono::seconds(60));
    std::cout << "[ measured ] ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  }
}

// The same bound holds for SMTP: a greeting dripped without end fails the send.
TEST(SmtpBounds, ADrippingServerEnds) {
  test::DrippingSmtp server(50);
  auto smtp = MakeCurlSmtpClient(nullptr, {}, 1000);
  const auto start = std::chrono::steady_clock::now();
  std::string failure;
  try {
    smtp->Connect(server.Address(), "alice", "alice@example.test", "");
    smtp->SendMail({"alice@example.test", "Alice", "s", "bob@example.test", "body\r\n"});
  } catch (const TransferFailure& error) {
    failure = error.what();
  }
  EXPECT_FALSE(failure.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  std::cout << "[ measured ] ended with: " << failure << "\n";
}

class ReceiveFromDovecot : public ReceiveBounds {
 protected:
  void SetUp() override {
    ReceiveBounds::SetUp();
    ASSERT_TRUE(server.Running()) << server.Log();
  }
  DovecotServer server;
};

// A download left by a crash goes at the next receive's start, received anything or not; one
// planted as a link is removed as a link: what it points at is neither written nor made.
TEST_F(ReceiveFromDovecot, ALeftDownloadGoesAndALinkIsNotFollowed) {
  struct Case {
    const char* name;
    bool link;
    bool dangling;
    bool anythingNew;
  };
  const std::vector<Case> cases{
      {"a stale download of 1 MB", false, false, true},
      {"a stale download and nothing new", false, false, false},
      {"a link to a file outside", true, false, true},
      {"a link to a file outside and nothing new", true, false, false},
      {"a link to nothing", true, true, true},
  };
  const std::string outside = dir / "outside.txt";
  const std::string body = "the body\r\nof a message\r\n";
  int delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.anythingNew) server.Deliver(test::Mail("m" + std::to_string(++delivered), body));
    RemoveFile(outside);
    if (!c.dangling) WriteFileBytes(outside, "outside, untouched");
    const std::string retrieved = inboxFolder + kRetrievedFileName;
    if (c.link)
      ASSERT_EQ(::symlink(outside.c_str(), retrieved.c_str()), 0);
    else
      WriteFileBytes(retrieved, std::string(1 << 20, 's'));
    Run(server.Address());
    EXPECT_TRUE(notifier.notices.empty()) << notifier.notices[0].text;
    EXPECT_FALSE(TemporaryFileLeft());
    if (c.dangling)
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    else
      EXPECT_EQ(ReadFileBytes(outside), "outside, untouched");
    const auto messages = Inbox();
    ASSERT_EQ(messages.size(), static_cast<size_t>(delivered));
    EXPECT_EQ(messages.back().subject, "m" + std::to_string(delivered));
    EXPECT_EQ(messages.back().body, body);
  }
}

// A download that cannot be written leaves nothing, is told as not written (the routine says
// so in its own words), and the client goes on with the next message once there is room. A
// message small enough to be parsed from memory needs no room for its download.
TEST_F(ReceiveFromDovecot, ADownloadOnAFullDiskIsNotWritten) {
  server.Deliver(test::Mail("m1", std::string(300000, 'b') + "\r\n"));
  server.Deliver(test::Mail("m2", "small\r\n"));
  test::FullDisk disk(inboxFolder, 1 << 20);
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  ASSERT_TRUE(disk.Fill());
  auto pop3 = MakeCurlPop3Client(nullptr);
  pop3->SetAttachFilePath(inboxFolder);
  pop3->Connect(server.Address(), DovecotServer::kUser, DovecotServer::kPassword);
  ASSERT_EQ(pop3->MessageCount(), 2);
  pop3->GetMailMessage(1);
  EXPECT_THROW(pop3->Content(), MessageNotWritten);
  EXPECT_FALSE(TemporaryFileLeft());
  pop3->GetMailMessage(2);
  EXPECT_EQ(pop3->Content().body, "small\r\n");
  EXPECT_FALSE(TemporaryFileLeft());
  RemoveFile(inboxFolder + "filler");
  pop3->GetMailMessage(1);
  EXPECT_EQ(pop3->Content().subject, "m1");
  EXPECT_EQ(pop3->Content().body, std::string(300000, 'b') + "\r\n");
  EXPECT_FALSE(TemporaryFileLeft());
}

// Attachments named like the files the store writes, or like their shadows, in any case, are
// stored under other names, and showing the messages afterwards (the viewer writes its pages
// through such shadows) leaves every one of them as it came.
TEST_F(ReceiveFromDovecot, AttachmentsNamedLikeTheStoresFilesOutliveTheViewer) {
  const std::vector<std::string> names{
      "html.tmp.tmp",  "HTML1.TMP.TMP", "message.wfmg.tmp", "received.wfr.tmp",
      "retrieved.tmp", "html.tmp",      "html1.tmp",        "message.wfmg",
      "Received.WFR",  "clear.tmp.tmp", "treeview.tmp",     "Retrieved.Tmp.tmp",
  };
  auto message = [&](const std::string& subject, const std::string& type, const std::string& text) {
    std::string raw =
        "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: " + subject +
        "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n"
        "--q\r\nContent-Type: " +
        type + "\r\n\r\n" + text + "\r\n";
    for (const auto& name : names)
      raw +=
          "--q\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
          "filename=\"" +
          name + "\"\r\n\r\ncontent of " + subject + " " + name + "\r\n";
    return raw + "--q--\r\n";
  };
  server.Deliver(message("page", "text/html", "<html><body>a page</body></html>"));
  server.Deliver(message("plain", "text/plain", "plain words"));
  Run(server.Address());
  ASSERT_TRUE(notifier.notices.empty()) << notifier.notices[0].text;
  ASSERT_THAT(Subjects(), ElementsAre("page", "plain"));

  // Which file holds each attachment's bytes.
  auto holders = [&] {
    std::map<std::string, std::string> holder;  // content to file name
    for (const auto& entry : fs::directory_iterator(inboxFolder)) {
      const std::string bytes = ReadFileBytes(entry.path().string());
      if (bytes.rfind("content of ", 0) == 0) holder[bytes] = entry.path().filename().string();
    }
    return holder;
  };
  const auto stored = holders();
  ASSERT_EQ(stored.size(), 2 * names.size());
  for (const auto& [content, file] : stored) {
    SCOPED_TRACE(content);
    EXPECT_FALSE(IsOwnFileName(file)) << file;
  }

  TBoxesManager boxes;
  boxes.AddBoxFromSettings(
      {"box", DovecotServer::kUser, "", server.Address(), "smtp", "n", dir.path()}, false);
  test::FakeMainWindow window;
  test::RecordingNotifier shown;
  const std::string working = dir / "work";
  ForceDirectories(working);
  FolderView folder(boxes, window, shown, pauses, working);
  window.Select(1);  // the box's Inbox
  folder.actionTreeClickExecute();
  for (int row : {1, 2, 1}) folder.sgMessagesSelectCell(row);
  EXPECT_TRUE(shown.notices.empty()) << shown.notices[0].text;
  EXPECT_EQ(window.navigated.back(), inboxFolder + kHtmlPageName);
  EXPECT_EQ(ReadFileBytes(inboxFolder + kHtmlPageName), "<html><body>a page</body></html>\r\n");
  EXPECT_NE(ReadFileBytes(inboxFolder + kPlainPageName).find("plain words"), std::string::npos);
  EXPECT_EQ(holders(), stored);
  EXPECT_THAT(Subjects(), ElementsAre("page", "plain"));
  EXPECT_EQ(ListLines().size(), 2u);
}

}  // namespace
}  // namespace wf
