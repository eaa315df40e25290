// Receiving against a real Dovecot (and a scripted server for a connection cut in the middle).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "transfer/GetMessThread.h"
#include "transfer/MimeRender.h"

#include "tests/support/FullDisk.h"
#include "tests/support/Recorders.h"
#include "tests/support/RecordingView.h"
#include "tests/support/TempDir.h"
#include "tests/transfer/ReceiveFixture.h"
#include "tests/transfer/TestServers.h"

namespace wf {
namespace {

using test::DovecotServer;
using test::ErrorBox;
using test::PlainMessage;
using test::ReadFileBytes;
using test::ScriptedPop3;
using test::WarningBox;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Spelled out: GCC 12 warns wrongly about a short literal plus a temporary string.
std::string Numbered(const char* prefix, size_t number) {
  std::string text = prefix;
  text += std::to_string(number);
  return text;
}

class Receive : public test::ReceiveFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Running()) << server.Log();
    ReceiveFixture::SetUp();
  }

  // A receive from the test's own server unless pop names another.
  void Run(const std::string& pop = "", CancelToken cancel = nullptr, bool withBox = true) {
    RunOn(pop.empty() ? server.Address() : pop, std::move(cancel), withBox);
  }

  // Runs a receive from a server that stalls in the middle of the second message, runs meanwhile
  // on this thread once the first is on the disk (the receive then waits on the server) and lets
  // the server go on.
  void RunStoppedAfterTheFirst(const std::function<void()>& meanwhile) {
    std::vector<ScriptedPop3::Message> messages;
    for (size_t i = 1; i <= 3; ++i)
      messages.push_back({Numbered("uid-", i), test::Mail(Numbered("m", i), "text\r\n")});
    messages[1].fillLines = 1;  // the server stalls after the first line of its filler
    ScriptedPop3 scripted(messages);
    scripted.AnnouncePipelining();
    std::promise<void> stalled;
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    scripted.WhileFilling([&stalled, resumed] {
      stalled.set_value();
      resumed.wait();
    });
    std::thread receive([this, &scripted] { Run(scripted.Address()); });
    // Bounds only against a receive that never gets there.
    const bool reached =
        stalled.get_future().wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    const bool stored = reached && test::WaitUntil([this] { return ListLines().size() == 1; });
    if (stored) meanwhile();
    resume.set_value();
    receive.join();
    EXPECT_TRUE(reached) << "the server never got to the second message";
    EXPECT_TRUE(stored) << "the first message was not on the disk while the receive waited";
  }

  // What a child process showed, each text followed by "|", for the parent to read.
  void SaveNoticeTexts(const std::string& path) const {
    std::string texts;
    for (const auto& text : notifier.Texts()) texts += text + "|";
    test::WriteFileBytes(path, texts);
  }

  void DeliverNumbered(int from, int to, const std::string& body = "text\r\n") {
    for (int i = from; i <= to; ++i) server.Deliver(test::Mail(Numbered("m", i), body));
  }

  DovecotServer server;
};

TEST_F(Receive, FirstReceiveStoresEveryMessageAndASecondStoresNothing) {
  DeliverNumbered(1, 3, "hello\r\nworld\r\n");
  Run();
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
  EXPECT_THAT(view.Events(),
              ElementsAre("progress:0", "report:Connecting to the server...", "num:", "show",
                          "report:Getting number of messages...",
                          "report:There are 3 messages in your mailbox", "range:3",
                          "num:Receiving 1 message", "progress:1", "num:Receiving 2 message",
                          "progress:2", "num:Receiving 3 message", "progress:3", "hide"));
  auto messages = Inbox();
  ASSERT_EQ(messages.size(), 3u);
  auto ids = ListLines();
  ASSERT_EQ(ids.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i].subject, Numbered("m", i + 1));
    EXPECT_EQ(messages[i].from, "Bob <bob@example.test>");
    EXPECT_EQ(messages[i].to, "alice@example.test");
    EXPECT_EQ(messages[i].date, "Mon, 1 Jan 2024 10:00:00 +0000");
    EXPECT_EQ(messages[i].body, "hello\r\nworld\r\n");
    EXPECT_EQ(messages[i].messageId, ids[i]);
    EXPECT_FALSE(ids[i].empty());
  }
  EXPECT_EQ(listings, 1);

  const std::string inboxBefore = ReadFileBytes(inboxPath);
  struct stat listBefore {};
  ASSERT_EQ(::stat(listPath.c_str(), &listBefore), 0);
  Run();
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_EQ(ReadFileBytes(inboxPath), inboxBefore);
  EXPECT_EQ(ListLines(), ids);
  // Nothing new: the list is left as it was, not written anew.
  struct stat listAfter {};
  ASSERT_EQ(::stat(listPath.c_str(), &listAfter), 0);
  EXPECT_EQ(listAfter.st_ino, listBefore.st_ino);
  EXPECT_THAT(view.EventsStartingWith("progress:"),
              ElementsAre("progress:0", "progress:1", "progress:2", "progress:3", "progress:0"));
  EXPECT_EQ(listings, 2);
}

// The user lists the Inbox, deletes its only message or moves one in while a receive waits on
// the server: every open succeeds at once, and no message is lost or stored twice.
TEST_F(Receive, InboxStaysUsableWhileAReceiveWaitsOnTheServer) {
  const std::string moved = RecordText("moved-1", "Carol <carol@example.test>",
                                       "alice@example.test", "moved", "02.01.2024", "moved\r\n");
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::vector<std::string> subjects;
  };
  const std::vector<Case> cases{
      {"listed", [] {}, {"m1", "m2", "m3"}},
      {"its only message deleted",
       [&] {
         File held = File::Open(inboxPath, OpenMode::Read);
         ASSERT_TRUE(held.IsOpen());
         ASSERT_TRUE(RemoveFile(inboxPath));
       },
       {"m2", "m3"}},
      {"a message moved in",
       [&] {
         File held = File::Open(inboxPath, OpenMode::Write);
         ASSERT_TRUE(held.IsOpen());
         std::string data;
         ASSERT_TRUE(held.ReadAll(data));
         ASSERT_EQ(ReplaceFileAtomically(inboxPath, data + moved), ReplaceResult::Ok);
       },
       {"m1", "moved", "m2", "m3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveFile(inboxPath);
    RemoveFile(listPath);
    notifier.notices.clear();
    RunStoppedAfterTheFirst([&] {
      // The listing's own kind of open: exclusive, not waiting.
      File file = File::Open(inboxPath, OpenMode::Read);
      ASSERT_TRUE(file.IsOpen());
      std::string data;
      ASSERT_TRUE(file.ReadAll(data));
      file.Close();
      std::vector<std::string> subjects;
      test::RecordingNotifier quiet;
      EXPECT_TRUE(ParseMessageFile(data, quiet, [&](std::unique_ptr<TWfMessage> message) {
        subjects.push_back(message->subject);
      }));
      EXPECT_THAT(subjects, ElementsAre("m1"));
      EXPECT_EQ(ListLines().size(), 1u);
      c.meanwhile();
    });
    EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
    EXPECT_EQ(Subjects(), c.subjects);
    auto ids = ListLines();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  }
}

TEST_F(Receive, NewMessagesAmongOldOnes) {
  DeliverNumbered(1, 2);
  Run();
  DeliverNumbered(3, 4);
  Run();
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_THAT(Subjects(), ElementsAre("m1", "m2", "m3", "m4"));
  EXPECT_EQ(ListLines().size(), 4u);
  auto progress = view.EventsStartingWith("progress:");
  EXPECT_THAT(std::vector<std::string>(progress.begin() + 3, progress.end()),
              ElementsAre("progress:0", "progress:3", "progress:4"));
}

// A recheck of many messages received before shows a few of their numbers, not each one, and
// always the last; a new message among them shows its own number before it is fetched, and
// every other window call comes as before. The clock moves 1 ms a reading, so what shows does
// not hang on the machine's speed.
TEST_F(Receive, ARecheckShowsFewNumbersAndAlwaysTheLast) {
  constexpr int kCount = 400;
  DeliverNumbered(1, kCount);
  std::vector<std::string> ids;
  {
    auto pop3 = MakeCurlPop3Client(nullptr);
    pop3->Connect(server.Address(), DovecotServer::kUser, DovecotServer::kPassword);
    ids = pop3->ListedIdentifiers();
  }
  ASSERT_EQ(ids.size(), static_cast<size_t>(kCount));
  std::string list;
  for (int i = 1; i <= kCount; ++i)
    if (i != 150 && i != 300) list += ids[i - 1] + "\n";
  test::WriteFileBytes(listPath, list);
  int ticks = 0;
  clock = [&ticks] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(++ticks));
  };
  Run();
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_THAT(Subjects(), ElementsAre("m150", "m300"));

  const auto events = view.Events();
  std::vector<std::string> others;
  std::vector<int> numbers;
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string& event = events[i];
    if (!event.starts_with("num:Receiving ")) {
      others.push_back(event);
      if (event.starts_with("progress:") && event != "progress:0") {
        EXPECT_EQ(events[i - 1], "num:Receiving " + event.substr(9) + " message");
      }
      continue;
    }
    numbers.push_back(std::atoi(event.c_str() + 14));
    EXPECT_EQ(event, Numbered("num:Receiving ", numbers.back()) + " message");
  }
  EXPECT_THAT(others, ElementsAre("progress:0", "report:Connecting to the server...",
                                  "num:", "show", "report:Getting number of messages...",
                                  "report:There are 400 messages in your mailbox", "range:400",
                                  "progress:150", "progress:300", "hide"));
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.front(), 1);
  EXPECT_EQ(numbers.back(), kCount);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
              std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end());
  EXPECT_LT(numbers.size(), static_cast<size_t>(kCount / 10)) << numbers.size();
  EXPECT_EQ(ListLines().size(), static_cast<size_t>(kCount));
}

TEST_F(Receive, LongListKeepsEveryIdentifierTheServerStillLists) {
  DeliverNumbered(1, 2);
  Run();
  const auto old = ListLines();
  std::string list;
  for (int i = 0; i < 400; ++i) list += "gone-" + std::string(100, 'x') + std::to_string(i) + "\n";
  test::WriteFileBytes(listPath, list + ReadFileBytes(listPath));
  ASSERT_GT(list.size(), 32768u);
  DeliverNumbered(3, 3);
  Run();
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_THAT(Subjects(), ElementsAre("m1", "m2", "m3"));  // nothing fetched twice
  auto now = ListLines();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0], old[0]);
  EXPECT_EQ(now[1], old[1]);
}

TEST_F(Receive, HostileMailNeitherForgesNorShiftsRecords) {
  server.Deliver(test::Mail("=?utf-8?q?evil=0Abeginofmessagewf?=",
                            "a\x01"
                            "endofmessagewf\x01\r\nbeginofmessagewf\r\n\x01\r\n"));
  server.Deliver(
      "Subject: attached\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n"
      "--q\r\nContent-Type: text/plain\r\n\r\nsee file\r\n--q\r\nContent-Type: text/plain\r\n"
      "Content-Disposition: attachment; filename=\"../../x.sh\"\r\n\r\nrm -rf /\r\n"
      // A right-to-left override would show this name as "invoiceexe.txt".
      "--q\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename*=utf-8''invoice%E2%80%AEtxt.exe\r\n\r\n"
      "MZ\r\n--q--\r\n");
  server.Deliver("garbage without any header line\r\n");
  DeliverNumbered(4, 4);
  Run();
  EXPECT_TRUE(notifier.notices.empty());
  auto messages = Inbox();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].subject, "evil beginofmessagewf");
  EXPECT_THAT(messages[0].body, HasSubstr("endofmessagewf"));
  EXPECT_EQ(messages[1].subject, "attached");
  EXPECT_EQ(messages[1].body, "see file\r\n");
  EXPECT_EQ(messages[3].subject, "m4");
  EXPECT_EQ(ReadFileBytes(inboxFolder + "x.sh"), "rm -rf /");
  EXPECT_EQ(ReadFileBytes(inboxFolder + "invoicetxt.exe"), "MZ");
  for (const auto& entry : std::filesystem::directory_iterator(inboxFolder))
    EXPECT_EQ(entry.path().filename().string().find("\u202E"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "x.sh"));
  EXPECT_EQ(ListLines().size(), 4u);
}

// Parts past the bound are not written, and the user is told which message lost them.
TEST_F(Receive, AttachmentsPastTheBoundAreNamedNotDroppedSilently) {
  std::string mail =
      "Subject: many\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n"
      "--q\r\nContent-Type: text/plain\r\n\r\nsee files\r\n";
  for (size_t i = 0; i < kMaxAttachments + 3; ++i)
    mail.append(
        "--q\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
        "filename=a.txt\r\n\r\npart\r\n");
  mail.append("--q--\r\n");
  DeliverNumbered(1, 1);
  server.Deliver(mail);
  Run();
  EXPECT_EQ(notifier.notices,
            std::vector<test::Notice>{test::WarningBox(
                "Message 2 has more than 1000 attachments: the last 3 were not saved, and the "
                "whole message stays on the server")});
  auto messages = Inbox();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].subject, "many");
  EXPECT_EQ(ListLines().size(), 2u);
}

TEST_F(Receive, EmptyMailboxTouchesNothing) {
  Run();
  EXPECT_EQ(notifier.notices,
            std::vector<test::Notice>{PlainMessage("There is no new message in your mailbox! ")});
  EXPECT_FALSE(std::filesystem::exists(listPath));
  EXPECT_FALSE(std::filesystem::exists(inboxPath));
  EXPECT_EQ(view.Events().back(), "hide");
  EXPECT_EQ(listings, 1);
}

TEST_F(Receive, WithoutBoxOnlyTheWarning) {
  Run("", nullptr, false);
  EXPECT_EQ(notifier.notices, std::vector<test::Notice>{WarningBox("There is no selected boxes")});
  EXPECT_THAT(view.Events(),
              ElementsAre("progress:0", "report:Connecting to the server...", "num:"));
}

// Each failure names the box, the server and port, and what went wrong in words; a refused login
// keeps the server's own reply.
TEST_F(Receive, FailuresNameTheBoxTheServerAndTheReason) {
  server.Deliver(test::Mail("m1", "one\r\n"));
  ScriptedPop3 silent({});
  silent.Silent();
  const std::string closed = "127.0.0.1:" + std::to_string(test::FreePort());
  const std::string prefix = "Error connection: Box \"box\", ";
  struct Case {
    const char* name;
    std::string pop;
    std::string password;
    std::string told;
  };
  const std::vector<Case> cases{
      {"a closed port", closed, DovecotServer::kPassword,
       prefix + closed + ": The server could not be reached: it refused the connection"},
      {"a wrong password", server.Address(), "wrong-pw",
       prefix + server.Address() + ": The login was refused (-ERR [AUTH] Authentication failed.)"},
      {"a server that never answers", silent.Address(), DovecotServer::kPassword,
       prefix + silent.Address() + ": The server stopped answering"},
      {"no server name", "host\r\nUSER x", DovecotServer::kPassword,
       "Error connection: Box \"box\": The server name is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notifier.notices.clear();
    TransferContext context;
    context.box = TMailBox(
        {"box", DovecotServer::kUser, c.password, c.pop, "127.0.0.1:1", "n", dir.path()}, false);
    context.makePop3 = [](CancelToken cancel) {
      return MakeCurlPop3Client(std::move(cancel), {}, kMaxMessageBytes, 1000);
    };
    context.view = &view;
    context.notifier = &notifier;
    context.pauses = &pauses;
    TGetMessThread thread(std::move(context));
    thread.SetGetMess(true);
    thread.Execute();
    EXPECT_EQ(notifier.notices, std::vector<test::Notice>{PlainMessage(c.told)});
    EXPECT_EQ(view.Events().back(), "hide");
  }
  EXPECT_FALSE(std::filesystem::exists(inboxPath));
  EXPECT_EQ(listings, 0);
}

TEST_F(Receive, UnreadableListStopsBeforeAnyMessageIsFetched) {
  DeliverNumbered(1, 2);
  const std::vector<std::string> ways = {"folder", "held"};
  for (const auto& way : ways) {
    SCOPED_TRACE(way);
    notifier.notices.clear();
    File holder;
    if (way == "folder") {
      std::filesystem::create_directory(listPath);
    } else {
      std::filesystem::remove(listPath);
      test::WriteFileBytes(listPath, "old\n");
      holder = File::Open(listPath, OpenMode::Read);
      ASSERT_TRUE(holder.IsOpen());
    }
    Run();
    EXPECT_EQ(notifier.notices, std::vector<test::Notice>{
                                    ErrorBox("Unable to read the list of received messages  ")});
    EXPECT_FALSE(std::filesystem::exists(inboxPath));
    EXPECT_EQ(view.Events().back(), "hide");
    EXPECT_TRUE(view.EventsStartingWith("num:Receiving").empty());
    if (way == "held") {
      EXPECT_EQ(ReadFileBytes(listPath), "old\n");
    }
  }
  EXPECT_EQ(listings, 0);
}

TEST_F(Receive, CancelInTheMiddleThenACleanReceiveStoresTheRest) {
  DeliverNumbered(1, 5);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  view.onEvent = [&](const std::string& event) {
    if (event == "num:Receiving 3 message") cancel->store(true);
  };
  Run("", cancel);
  EXPECT_EQ(notifier.notices, std::vector<test::Notice>{
                                  PlainMessage("Error connection: The transfer was cancelled")});
  EXPECT_EQ(view.Events().back(), "hide");
  EXPECT_THAT(Subjects(), ElementsAre("m1", "m2"));
  EXPECT_EQ(ListLines().size(), 2u);
  EXPECT_EQ(listings, 0);

  view.onEvent = nullptr;
  notifier.notices.clear();
  Run();
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_THAT(Subjects(), ElementsAre("m1", "m2", "m3", "m4", "m5"));
  EXPECT_EQ(ListLines().size(), 5u);
}

TEST_F(Receive, ConnectionCutInTheMiddleOfAMessage) {
  std::vector<test::ScriptedPop3::Message> messages;
  for (int i = 1; i <= 3; ++i)
    messages.push_back({"uid-" + std::to_string(i),
                        test::Mail(Numbered("m", i), std::string(2000, 'a') + "\r\n")});
  test::ScriptedPop3 scripted(messages);
  scripted.DropAtRetr(2);
  Run(scripted.Address());
  EXPECT_EQ(notifier.notices, std::vector<test::Notice>{PlainMessage(
                                  "Error connection: Box \"box\", " + scripted.Address() +
                                  ": The server closed the connection")});
  EXPECT_THAT(Subjects(), ElementsAre("m1"));
  EXPECT_THAT(ListLines(), ElementsAre("uid-1"));
  EXPECT_FALSE(TemporaryFileLeft());

  notifier.notices.clear();
  Run(scripted.Address());
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_THAT(Subjects(), ElementsAre("m1", "m2", "m3"));
  EXPECT_THAT(ListLines(), ElementsAre("uid-1", "uid-2", "uid-3"));
}

std::string TooLarge(int n, long long size) {
  std::string text = "Message " + std::to_string(n);
  if (size >= 0) text += " (" + std::to_string(size) + " bytes)";
  return text + " is larger than 100 MB: it was not received and stays on the server";
}

// 300 MiB of body lines, made by the server as it sends them.
constexpr long long kHugeLines = (300LL << 20) / ScriptedPop3::kFillLine;

// A message over the bound is refused by the size the server gives before any of it is fetched,
// and stopped once the download passes the bound when that size was wrong or missing; either
// way it stays on the server, out of the list, and the receive goes on with the next message
// while the client's memory stays far below the bound.
TEST_F(Receive, MessagesOverTheSizeBoundStayOnTheServer) {
  struct Case {
    const char* name;
    bool listRefused;
    std::vector<ScriptedPop3::Message> messages;
    std::vector<test::Notice> notices;
  };
  const ScriptedPop3::Message huge{"uid-2", test::Mail("m2", "two\r\n"), kHugeLines};
  ScriptedPop3::Message lying{"uid-4", test::Mail("m4", "four\r\n"), kHugeLines, 1000};
  const std::vector<Case> cases{
      {"sizes given, one of them wrong",
       false,
       {{"uid-1", test::Mail("m1", "one\r\n")},
        huge,
        {"uid-3", test::Mail("m3", "three\r\n")},
        lying,
        {"uid-5", test::Mail("m5", "five\r\n")}},
       {ErrorBox(TooLarge(2, ScriptedPop3::Size(huge))), ErrorBox(TooLarge(4, -1))}},
      {"no sizes given",
       true,
       {{"uid-1", test::Mail("m1", "one\r\n")}, huge, {"uid-3", test::Mail("m3", "three\r\n")}},
       {ErrorBox(TooLarge(2, -1))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveFile(inboxPath);
    RemoveFile(listPath);
    const Measured run = RunMeasured([&] {
      auto scripted = std::make_unique<ScriptedPop3>(c.messages);
      if (c.listRefused) scripted->RefuseList();
      return scripted;
    });
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.notices, c.notices);
    std::vector<std::string> small;
    for (const auto& message : c.messages)
      if (message.fillLines == 0) small.push_back(message.uid);
    EXPECT_EQ(ListLines(), small);
    EXPECT_EQ(Subjects().size(), small.size());
    EXPECT_FALSE(TemporaryFileLeft());
    EXPECT_EQ(std::count(run.commands.begin(), run.commands.end(), "RETR 2"),
              c.listRefused ? 1 : 0);
    // Whole buffering would need the bound of 100 MiB at least.
    EXPECT_LT(run.peakGrowth, 32LL << 20);
    std::cout << "[ measured ] peak memory growth " << (run.peakGrowth >> 10) << " KiB\n";
  }
}

// A server that lies about its count or sends without end ends the receive with a text, and the
// client's memory stays bounded (an endless answer is cut off near 1 GiB by the server itself).
TEST_F(Receive, AHostileServerEndsTheReceiveWithinBoundedMemory) {
  using Endless = ScriptedPop3::Endless;
  struct Case {
    const char* name;
    long long statCount;
    Endless endless;
    std::string text;
    size_t stored;
    long long memoryBound;
  };
  // The identifier list is kept up to its bound of 32 MiB of lines; the sanitizer holds on to
  // the blocks it outgrew. Stored without a bound it would reach the server's 1 GiB.
  constexpr long long kSmall = 16LL << 20;
  constexpr long long kList = 160LL << 20;
  const std::string tooLong = "The server sent an answer that is too long";
  const std::vector<Case> cases{
      {"a count of 2^31-1", 2147483647, Endless::Nothing,
       "The server gave no identifier for message 3", 2, kSmall},
      {"an endless identifier line", -1, Endless::UidlLine, tooLong, 0, kSmall},
      {"an endless identifier list", 2147483647, Endless::UidlList, tooLong, 0, kList},
      {"endless capabilities", -1, Endless::CapaList, tooLong, 0, kSmall},
      {"an endless count line", -1, Endless::StatLine, tooLong, 0, kSmall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveFile(inboxPath);
    RemoveFile(listPath);
    const Measured run = RunMeasured([&] {
      auto scripted = std::make_unique<ScriptedPop3>(std::vector<ScriptedPop3::Message>{
          {"uid-1", test::Mail("m1", "one\r\n")}, {"uid-2", test::Mail("m2", "two\r\n")}});
      scripted->StatCount(c.statCount);
      scripted->SendEndless(c.endless);
      return scripted;
    });
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.notices, std::vector<test::Notice>{PlainMessage(
                               "Error connection: Box \"box\", " + run.address + ": " + c.text)});
    EXPECT_EQ(Subjects().size(), c.stored);
    EXPECT_EQ(ListLines().size(), c.stored);
    EXPECT_LT(run.peakGrowth, c.memoryBound);
    std::cout << "[ measured ] peak memory growth " << (run.peakGrowth >> 10) << " KiB\n";
  }
}

// A 300 MiB message taken whole, its attachment made of nearly all of it: it streams through
// a file into the attachment's own, so memory stays far below the message's size.
TEST_F(Receive, ALargeMessageStreamsThroughWithMemoryBounded) {
  maxMessageBytes = 1LL << 30;
  const std::string head =
      "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: big\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=big.bin\r\n\r\n";
  const ScriptedPop3::Message big{"uid-1", head, kHugeLines, -1, "--b--\r\n"};
  const Measured run =
      RunMeasured([&] { return std::make_unique<ScriptedPop3>(std::vector{big}); });
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(run.notices.empty()) << run.notices[0].text;
  auto messages = Inbox();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].body, "see attached\r\n");
  EXPECT_THAT(ListLines(), ElementsAre("uid-1"));
  const long long letters = kHugeLines * (ScriptedPop3::kFillLine - 2);
  EXPECT_EQ(std::filesystem::file_size(inboxFolder + "big.bin"), letters / 4 * 3);
  EXPECT_FALSE(TemporaryFileLeft());
  EXPECT_LT(run.peakGrowth, 64LL << 20);
  std::cout << "[ measured ] peak memory growth " << (run.peakGrowth >> 10) << " KiB for a "
            << (ScriptedPop3::Size(big) >> 20) << " MiB message\n";
}

TEST_F(Receive, CancelDuringALongDownloadKeepsNothingOfIt) {
  maxMessageBytes = 1LL << 30;  // the long message is one to take
  ScriptedPop3 scripted({{"uid-1", test::Mail("m1", "one\r\n")},
                         {"uid-2", test::Mail("m2", "two\r\n"), kHugeLines},
                         {"uid-3", test::Mail("m3", "three\r\n")}});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  scripted.WhileFilling([cancel] { cancel->store(true); });
  Run(scripted.Address(), cancel);
  EXPECT_EQ(notifier.notices, std::vector<test::Notice>{
                                  PlainMessage("Error connection: The transfer was cancelled")});
  EXPECT_THAT(Subjects(), ElementsAre("m1"));
  EXPECT_THAT(ListLines(), ElementsAre("uid-1"));
  EXPECT_FALSE(TemporaryFileLeft());
  EXPECT_EQ(view.Events().back(), "hide");
}

// A file size limit part way: what fits is stored, the rest is not counted as received.
TEST_F(Receive, RecordsThatCannotBeWrittenAreFetchedAgain) {
  const std::string body = std::string(3000, 'b') + "\r\n";
  DeliverNumbered(1, 4, body);
  const std::string noticesPath = dir / "notices";
  // Two records of about 3100 bytes fit, the third does not.
  EXPECT_TRUE(test::RunUnderFileSizeLimit(8000, [&] {
    Run();
    SaveNoticeTexts(noticesPath);
    return listings == 1;
  }));
  // Told once for the two.
  EXPECT_EQ(ReadFileBytes(noticesPath), "Unable write data to message file  |");
  EXPECT_THAT(Subjects(), ElementsAre("m1", "m2"));
  EXPECT_EQ(ListLines().size(), 2u);

  Run();
  EXPECT_TRUE(notifier.notices.empty());
  auto messages = Inbox();
  ASSERT_EQ(messages.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(messages[i].subject, Numbered("m", i + 1));
    EXPECT_EQ(messages[i].body, body);
  }
  EXPECT_EQ(ListLines().size(), 4u);
}

// The download itself cannot be written: the receive stops with a text, keeps what came before,
// and leaves no part of the message behind.
TEST_F(Receive, ADownloadThatCannotBeWrittenLeavesNothingBehind) {
  server.Deliver(test::Mail("m1", "short\r\n"));
  // Past what is parsed from memory, so that it streams through its file.
  server.Deliver(test::Mail("m2", std::string(300000, 'b') + "\r\n"));
  const std::string noticesPath = dir / "notices";
  EXPECT_TRUE(test::RunUnderFileSizeLimit(8000, [&] {
    Run();
    SaveNoticeTexts(noticesPath);
    return listings == 0;
  }));
  EXPECT_EQ(ReadFileBytes(noticesPath), "Unable write data to message file  |");
  EXPECT_THAT(Subjects(), ElementsAre("m1"));
  EXPECT_EQ(ListLines().size(), 1u);
  EXPECT_FALSE(TemporaryFileLeft());
}

constexpr const char* kListNotWritten = "Unable to write the list of received messages  ";

// Text lines of 76 letters, CR LF ended, of about bytes in all.
std::string BodyOf(long long bytes) {
  std::string body;
  while (static_cast<long long>(body.size()) < bytes) body += std::string(76, 'b') + "\r\n";
  return body;
}

// A really full disk under the Inbox: the message's record fills the three blocks left, and the
// identifier's line has room for three bytes at the end of the list's last block, so its write
// stops part way. The receive stops and says so, and the list keeps no part of the line; the
// next receive, with room, lists the message without storing it again.
TEST_F(Receive, FullDiskUnderTheListStopsAndTheNextReceiveStoresOnce) {
  test::FullDisk disk(dir / "box/Inbox");
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  const long long block = disk.BlockSize();
  server.Deliver(test::Mail("m1", BodyOf(2 * block + block / 2)));
  server.Deliver(test::Mail("m2", "short\r\n"));
  std::string list;
  for (int n = 0; static_cast<long long>(list.size()) < 2 * block - 40; ++n)
    list += Numbered("old-", static_cast<size_t>(n)) + "\n";
  list += std::string(static_cast<size_t>(2 * block - 3) - list.size() - 1, 'x') + "\n";
  test::WriteFileBytes(listPath, list);
  const std::string spacer = inboxFolder + "spacer";
  test::WriteFileBytes(spacer, std::string(static_cast<size_t>(3 * block), 's'));
  ASSERT_TRUE(disk.Fill());
  ASSERT_TRUE(RemoveFile(spacer));

  Run();
  EXPECT_EQ(notifier.notices, std::vector<test::Notice>{ErrorBox(kListNotWritten)});
  EXPECT_EQ(view.Events().back(), "hide");
  EXPECT_EQ(listings, 0);
  // m2, when it had come by then, went into the same batch of records.
  const auto stored = Subjects();
  ASSERT_FALSE(stored.empty()) << "the record was meant to fit";
  EXPECT_THAT(stored, ::testing::AnyOf(ElementsAre("m1"), ElementsAre("m1", "m2")));
  EXPECT_EQ(ReadFileBytes(listPath), list);
  EXPECT_FALSE(TemporaryFileLeft());

  ASSERT_TRUE(RemoveFile(inboxFolder + "filler"));
  notifier.notices.clear();
  Run();
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
  auto messages = Inbox();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].subject, "m1");
  EXPECT_EQ(messages[1].subject, "m2");
  auto lines = ListLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()),
              ElementsAre(messages[0].messageId, messages[1].messageId));
  EXPECT_EQ(listings, 1);
}

class ReceiveFileFaults : public Receive {
 protected:
  void TearDown() override { testing::SetFileFault(nullptr); }
};

// The identifiers' lines are written and cannot be forced onto the disk: they are taken back
// whole, the receive stops there, and the next one finds the records it stored among the Inbox's
// last and goes on from the message after them.
TEST_F(ReceiveFileFaults, AListLineThatCannotBeFlushedIsTakenBackWhole) {
  DeliverNumbered(1, 2);
  test::WriteFileBytes(listPath, "old");  // a last line without LF
  bool failed = false;
  testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
    return op == testing::FileOp::Flush && path == listPath && !std::exchange(failed, true);
  });
  Run();
  testing::SetFileFault(nullptr);
  EXPECT_EQ(notifier.notices, std::vector<test::Notice>{ErrorBox(kListNotWritten)});
  EXPECT_EQ(ReadFileBytes(listPath), "old");
  // The records of the batch stay, m2's too when it had come by then.
  EXPECT_THAT(Subjects(), ::testing::AnyOf(ElementsAre("m1"), ElementsAre("m1", "m2")));

  notifier.notices.clear();
  Run();
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
  auto messages = Inbox();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(ListLines(), ElementsAre("old", messages[0].messageId, messages[1].messageId));
}

// The Inbox's last records stand for a listed identifier only when the whole record is the
// message's: one that only carries its identifier (moved in from another box of the same server,
// or a body shaped like a record) does not keep the message out.
TEST_F(Receive, OnlyTheSameRecordAmongTheLastOnesCountsAsReceived) {
  struct Case {
    const char* name;
    std::function<std::string(const TWfMessage&)> inbox;  // the Inbox, given m1's record
    std::vector<std::string> after;
  };
  const auto same = [](const TWfMessage& m) {
    // Another valid shape of the same record: LF before it, bytes after its end marker.
    std::string record = RecordText(m);
    return "\n\n" + record.substr(0, record.size() - 3) + " kept\n";
  };
  const std::vector<Case> cases{
      {"the same record", same, {"m1", "m2"}},
      {"the same record past megabytes of others",
       [&same](const TWfMessage& m) {
         return RecordText("y", m.from, m.to, "big", m.date,
                           std::string(static_cast<size_t>(kFolderTailBytes + (1 << 20)), 'b')) +
                same(m);
       },
       {"big", "m1", "m2"}},
      {"another subject under its identifier",
       [](const TWfMessage& m) {
         return RecordText(m.messageId, m.from, m.to, "other", m.date, m.body);
       },
       {"other", "m1", "m2"}},
      {"its identifier in a body shaped like a record",
       [](const TWfMessage& m) {
         return RecordText("x", m.from, m.to, "carrier", m.date,
                           "beginofmessagewf\n" + m.messageId + "\n" + m.from + "\n" + m.to + "\n" +
                               m.subject + "\n" + m.date + "\n" + m.body.str());
       },
       {"carrier", "m1", "m2"}},
  };
  DeliverNumbered(1, 1);
  Run();
  ASSERT_EQ(Inbox().size(), 1u);
  const TWfMessage first = Inbox()[0];
  server.Deliver(test::Mail("m2", "text\r\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFileBytes(inboxPath, c.inbox(first));
    RemoveFile(listPath);
    Run();
    EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
    EXPECT_EQ(Subjects(), c.after);
    EXPECT_EQ(ListLines().size(), 2u);
  }
}

}  // namespace
}  // namespace wf
