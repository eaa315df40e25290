// Receiving against a real Dovecot (and a scripted server for a connection cut in the middle).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "transfer/GetMessThread.h"

#include "tests/support/FullDisk.h"
#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"
#include "tests/transfer/TestServers.h"

namespace wf {
namespace {

using test::DovecotServer;
using test::ErrorBox;
using test::PlainMessage;
using test::ReadFileBytes;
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

class Receive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Running()) << server.Log();
    std::filesystem::create_directories(inboxFolder);
  }

  TMailBox Box(const std::string& pop) const {
    return TMailBox({"box", DovecotServer::kUser, DovecotServer::kPassword, pop, "127.0.0.1:1", "n",
                     dir.path()},
                    false);
  }

  void Run(const std::string& pop = "", CancelToken cancel = nullptr, bool withBox = true) {
    TransferContext context;
    if (withBox) context.box = Box(pop.empty() ? server.Address() : pop);
    context.view = &view;
    context.notifier = &notifier;
    context.pauses = &pauses;
    context.listFolderAgain = [this] { ++listings; };
    context.cancel = std::move(cancel);
    TGetMessThread thread(std::move(context));
    thread.SetGetMess(true);
    thread.Execute();
  }

  std::vector<TWfMessage> Inbox() const {
    std::vector<TWfMessage> messages;
    test::RecordingNotifier quiet;
    ParseMessageFile(ReadFileBytes(inboxPath), quiet,
                     [&](std::unique_ptr<TWfMessage> message) { messages.push_back(*message); });
    EXPECT_TRUE(quiet.notices.empty()) << "Inbox file damaged";
    return messages;
  }

  std::vector<std::string> Subjects() const {
    std::vector<std::string> subjects;
    for (const auto& message : Inbox()) subjects.push_back(message.subject);
    return subjects;
  }

  std::vector<std::string> ListLines() const {
    std::vector<std::string> lines;
    std::string data = ReadFileBytes(listPath);
    size_t start = 0;
    while (start < data.size()) {
      size_t end = data.find('\n', start);
      lines.push_back(data.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // Runs a receive that stops after storing the first message, before it asks the server for
  // the second, runs meanwhile on this thread and lets the receive go on.
  void RunStoppedAfterTheFirst(const std::function<void()>& meanwhile) {
    std::promise<void> stopped;
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    view.onEvent = [&stopped, resumed](const std::string& event) {
      if (event != "num:Receiving 2 message") return;
      stopped.set_value();
      resumed.wait();
    };
    std::thread receive([this] { Run(); });
    // A bound only against a receive that never gets there.
    const bool reached =
        stopped.get_future().wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    if (reached) meanwhile();
    resume.set_value();
    receive.join();
    view.onEvent = nullptr;
    EXPECT_TRUE(reached) << "the receive never reached the second message";
  }

  void DeliverNumbered(int from, int to, const std::string& body = "text\r\n") {
    for (int i = from; i <= to; ++i) server.Deliver(test::Mail(Numbered("m", i), body));
  }

  test::TempDir dir;
  DovecotServer server;
  const std::string inboxFolder = dir / "box/Inbox/";
  const std::string inboxPath = inboxFolder + "message.wfmg";
  const std::string listPath = inboxFolder + "received.wfr";
  test::RecordingNotifier notifier;
  test::RecordingView view;
  NoPauses pauses;
  int listings = 0;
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
  Run();
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_EQ(ReadFileBytes(inboxPath), inboxBefore);
  EXPECT_EQ(ListLines(), ids);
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
  DeliverNumbered(1, 3);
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
      "Content-Disposition: attachment; filename=\"../../x.sh\"\r\n\r\nrm -rf /\r\n--q--\r\n");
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
  EXPECT_FALSE(std::filesystem::exists(dir / "x.sh"));
  EXPECT_EQ(ListLines().size(), 4u);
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

TEST_F(Receive, UnreachableServerAndBadServerNameEndInTheErrorPath) {
  for (const std::string& pop : {std::string("127.0.0.1:") + std::to_string(test::FreePort()),
                                 std::string("host\r\nUSER x")}) {
    notifier.notices.clear();
    Run(pop);
    ASSERT_EQ(notifier.notices.size(), 1u);
    EXPECT_THAT(notifier.notices[0].text, StartsWith("Error connection: "));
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
                                  "Error connection: The server closed the connection")});
  EXPECT_THAT(Subjects(), ElementsAre("m1"));
  EXPECT_THAT(ListLines(), ElementsAre("uid-1"));

  notifier.notices.clear();
  Run(scripted.Address());
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_THAT(Subjects(), ElementsAre("m1", "m2", "m3"));
  EXPECT_THAT(ListLines(), ElementsAre("uid-1", "uid-2", "uid-3"));
}

// A file size limit part way: what fits is stored, the rest is not counted as received.
TEST_F(Receive, RecordsThatCannotBeWrittenAreFetchedAgain) {
  const std::string body = std::string(3000, 'b') + "\r\n";
  DeliverNumbered(1, 4, body);
  const std::string noticesPath = dir / "notices";
  // Two records of about 3100 bytes fit, the third does not.
  EXPECT_TRUE(test::RunUnderFileSizeLimit(8000, [&] {
    Run();
    std::string texts;
    for (const auto& text : notifier.Texts()) texts += text + "|";
    test::WriteFileBytes(noticesPath, texts);
    return listings == 1;
  }));
  EXPECT_EQ(ReadFileBytes(noticesPath),
            "Unable write data to message file  |Unable write data to message file  |");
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

}  // namespace
}  // namespace wf
