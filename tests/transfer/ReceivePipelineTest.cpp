// The receive's command loop: pipelined where the server announces it, one command at a time
// where it does not, every message stored once whatever cuts a window short; and the box's
// "Delete messages from the server" against a real Dovecot.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "transfer/GetMessThread.h"

#include "tests/support/Recorders.h"
#include "tests/transfer/ReceiveFixture.h"
#include "tests/transfer/TestServers.h"

namespace wf {
namespace {

using test::DovecotServer;
using test::ErrorBox;
using test::PlainMessage;
using test::ScriptedPop3;
using ::testing::ElementsAreArray;

constexpr int kMessages = 600;  // more than two windows

std::string Subject(int n) {
  std::string text = "m";
  text += std::to_string(n);
  return text;
}

std::string Uid(int n) {
  std::string text = "uid-";
  text += std::to_string(n);
  return text;
}

std::vector<ScriptedPop3::Message> Messages() {
  std::vector<ScriptedPop3::Message> messages;
  for (int i = 1; i <= kMessages; ++i)
    messages.push_back({Uid(i), test::Mail(Subject(i), "line one\r\n.dotted\r\n..two\r\n")});
  return messages;
}

std::vector<std::string> Numbered(std::string (*name)(int), int from, int to) {
  std::vector<std::string> names;
  for (int i = from; i <= to; ++i) names.push_back(name(i));
  return names;
}

class ReceivePipeline : public test::ReceiveFixture {};

// Where the server announces PIPELINING, commands go out several before their answers are read;
// where it does not, each waits for the answer before. Either way one UIDL and one LIST serve
// the whole session, no command is sent a message at a time beyond its RETR, and each message
// comes whole, its stuffed dots taken out.
TEST_F(ReceivePipeline, CommandsWaitForTheirAnswersOnlyWhereTheServerDoesNotPipeline) {
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelining announced" : "no pipelining");
    RemoveFile(inboxPath);
    RemoveFile(listPath);
    ScriptedPop3 server(Messages());
    if (pipelined) server.AnnouncePipelining();
    RunOn(server.Address());
    EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
    EXPECT_THAT(Subjects(), ElementsAreArray(Numbered(Subject, 1, kMessages)));
    EXPECT_THAT(ListLines(), ElementsAreArray(Numbered(Uid, 1, kMessages)));
    // A stuffed dot goes; a lone one a careless server left unstuffed stays.
    EXPECT_EQ(Inbox().back().body, "line one\r\n.dotted\r\n.two\r\n");
    const auto commands = server.Commands();
    std::vector<std::string> others;
    for (const auto& command : commands)
      if (!command.starts_with("RETR ")) others.push_back(command);
    EXPECT_THAT(others, ::testing::ElementsAre("CAPA", "USER alice@example.test", "PASS secret-pw",
                                               "STAT", "UIDL", "LIST", "QUIT"));
    EXPECT_EQ(commands.size(), others.size() + kMessages);
    if (pipelined)
      EXPECT_GT(server.MostCommandsWaiting(), 1);
    else
      EXPECT_EQ(server.MostCommandsWaiting(), 0);
  }
}

// A window cut short, by the connection closing in the middle of a message or by a RETR
// refused, ends the receive with the failure named; what came before it is stored and listed
// (a server that closes on commands it has not read resets the connection, and what was on its
// way is lost with it), and the next receive fetches the rest, nothing twice.
TEST_F(ReceivePipeline, AWindowCutShortStoresWhatCameAndTheNextReceiveTheRest) {
  struct Case {
    const char* name;
    bool pipelined;
    bool refused;  // else the connection closes
  };
  const std::vector<Case> cases{
      {"closed, pipelined", true, false},
      {"refused, pipelined", true, true},
      {"closed, one at a time", false, false},
      {"refused, one at a time", false, true},
  };
  constexpr int kCut = 300;  // inside the second window
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveFile(inboxPath);
    RemoveFile(listPath);
    notifier.notices.clear();
    ScriptedPop3 server(Messages());
    if (c.pipelined) server.AnnouncePipelining();
    if (c.refused)
      server.RefuseRetrOnce(kCut);
    else
      server.DropAtRetr(kCut);
    RunOn(server.Address());
    const std::string prefix = "Error connection: Box \"box\", " + server.Address() + ": ";
    ASSERT_EQ(notifier.notices.size(), 1u);
    if (c.refused)
      EXPECT_EQ(notifier.notices[0],
                PlainMessage(prefix + "The server answered with an error (-ERR message locked)"));
    else
      EXPECT_THAT(notifier.notices[0].text,
                  ::testing::AnyOf(prefix + "The server closed the connection",
                                   prefix + "The connection to the server was lost"));
    const auto stored = Subjects();
    const int kept = static_cast<int>(stored.size());
    if (c.refused || !c.pipelined) {
      EXPECT_EQ(kept, kCut - 1);
    }
    EXPECT_LT(kept, kCut);
    EXPECT_EQ(stored, Numbered(Subject, 1, kept));
    EXPECT_EQ(ListLines(), Numbered(Uid, 1, kept));
    EXPECT_FALSE(TemporaryFileLeft());

    notifier.notices.clear();
    RunOn(server.Address());
    EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
    EXPECT_THAT(Subjects(), ElementsAreArray(Numbered(Subject, 1, kMessages)));
    EXPECT_THAT(ListLines(), ElementsAreArray(Numbered(Uid, 1, kMessages)));
  }
}

class DeleteFromServer : public test::ReceiveFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Running()) << server.Log();
    ReceiveFixture::SetUp();
    for (int i = 1; i <= 5; ++i) server.Deliver(test::Mail(Subject(i), "text\r\n"));
  }
  // What the server holds, seen by a session that deletes nothing.
  int OnServer() {
    auto pop3 = MakeCurlPop3Client(nullptr);
    pop3->Connect(server.Address(), DovecotServer::kUser, DovecotServer::kPassword);
    const int count = pop3->MessageCount();
    pop3->Disconnect();
    return count;
  }
  DovecotServer server;
};

// With the box's choice on, a receive leaves the server's mailbox empty, the messages received
// before included; off, nothing goes. A receive cut before its end (cancelled, or stopped by a
// list line that cannot be flushed) deletes nothing; the next one stores nothing twice and
// deletes every message.
TEST_F(DeleteFromServer, OnlyMessagesOnTheDiskGoAndOnlyWhenTheSessionEnds) {
  struct Case {
    const char* name;
    bool firstDeletes;
    bool cancelAtThird;
    bool listFlushFails;
    std::vector<test::Notice> firstNotices;
    std::vector<std::string> firstStored;
    int leftAfterFirst;
  };
  const std::vector<Case> cases{
      {"on", true, false, false, {}, Numbered(Subject, 1, 5), 0},
      {"off, then on", false, false, false, {}, Numbered(Subject, 1, 5), 5},
      {"cancelled",
       true,
       true,
       false,
       {PlainMessage("Error connection: The transfer was cancelled")},
       Numbered(Subject, 1, 2),
       5},
      {"a list line not flushed",
       true,
       false,
       true,
       {ErrorBox("Unable to write the list of received messages  ")},
       Numbered(Subject, 1, 1),
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveFile(inboxPath);
    RemoveFile(listPath);
    notifier.notices.clear();
    if (OnServer() == 0)
      for (int i = 1; i <= 5; ++i) server.Deliver(test::Mail(Subject(i), "text\r\n"));
    ASSERT_EQ(OnServer(), 5);

    deleteFromServer = c.firstDeletes;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    view.onEvent = [&](const std::string& event) {
      if (c.cancelAtThird && event == "num:Receiving 3 message") cancel->store(true);
    };
    bool failed = false;
    testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
      return c.listFlushFails && op == testing::FileOp::Flush && path == listPath &&
             !std::exchange(failed, true);
    });
    RunOn(server.Address(), cancel);
    testing::SetFileFault(nullptr);
    view.onEvent = nullptr;
    EXPECT_EQ(notifier.notices, c.firstNotices);
    // A list line not flushed stops a batch whose records stay: the first message's, and those
    // that came with it.
    const auto stored = Subjects();
    if (c.listFlushFails)
      EXPECT_EQ(stored, Numbered(Subject, 1, std::max<int>(1, static_cast<int>(stored.size()))));
    else
      EXPECT_EQ(stored, c.firstStored);
    EXPECT_EQ(OnServer(), c.leftAfterFirst);

    notifier.notices.clear();
    deleteFromServer = true;
    RunOn(server.Address());
    if (c.leftAfterFirst == 0)
      EXPECT_EQ(notifier.notices, std::vector<test::Notice>{
                                      PlainMessage("There is no new message in your mailbox! ")});
    else
      EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
    EXPECT_EQ(Subjects(), Numbered(Subject, 1, 5));
    EXPECT_EQ(ListLines().size(), 5u);
    EXPECT_EQ(OnServer(), 0);
  }
}

// A message received before is deleted by its identifier only where the server gives unique
// ones; where the messages' own identifier headers stand in, a message that shares one with a
// stored message is neither stored nor deleted, and only what this receive stored goes.
TEST_F(ReceivePipeline, OnlyUniqueIdentifiersDeleteMessagesReceivedBefore) {
  struct Case {
    const char* name;
    bool uidlRefused;
    std::vector<std::string> firstDeletes;
    std::vector<std::string> againDeletes;
  };
  const std::vector<Case> cases{
      {"unique identifiers", false, {"DELE 1", "DELE 2", "DELE 3"}, {"DELE 1", "DELE 2", "DELE 3"}},
      {"identifier headers", true, {"DELE 1", "DELE 3"}, {}},
  };
  deleteFromServer = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveFile(inboxPath);
    RemoveFile(listPath);
    // The first two share their Message-ID.
    ScriptedPop3 server({{"uid-1", test::Mail("shared", "first\r\n")},
                         {"uid-2", test::Mail("shared", "second\r\n")},
                         {"uid-3", test::Mail("own", "third\r\n")}});
    server.AnnouncePipelining();
    if (c.uidlRefused) server.RefuseUidl();
    auto deletes = [&server](size_t from) {
      std::vector<std::string> sent;
      const auto commands = server.Commands();
      for (size_t i = from; i < commands.size(); ++i)
        if (commands[i].starts_with("DELE ")) sent.push_back(commands[i]);
      return sent;
    };
    RunOn(server.Address());
    EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
    const size_t firstEnd = server.Commands().size();
    EXPECT_EQ(deletes(0), c.firstDeletes);
    RunOn(server.Address());
    EXPECT_EQ(deletes(firstEnd), c.againDeletes);
    EXPECT_EQ(Inbox().size(), c.uidlRefused ? 2u : 3u);
  }
}

// Over STARTTLS the loop reads what the encryption has taken in before it waits on the
// connection again: a pipelined receive of messages larger and smaller than one TLS record
// brings each one whole, and deletes them all.
TEST_F(ReceivePipeline, AnEncryptedPipelinedReceiveBringsEveryMessageWhole) {
  test::TestCertificates certificates({"127.0.0.1"});
  ASSERT_TRUE(certificates.Made()) << certificates.Log();
  DovecotServer server(test::ServerTls{certificates.CertFile(), certificates.KeyFile(), "", 0});
  ASSERT_TRUE(server.Running()) << server.Log();
  std::vector<std::string> bodies;
  for (int i = 1; i <= kMessages; ++i) {
    // Every seventh spans several records.
    std::string body = i % 7 == 0 ? std::string(40000 + i, 'b') : std::string(i, 's');
    body += "\r\n";
    bodies.push_back(body);
    server.Deliver(test::Mail(Subject(i), body));
  }
  const std::string caFile = certificates.CaFile();
  makePop3 = [&caFile](CancelToken cancel) {
    return MakeCurlPop3Client(std::move(cancel), caFile);
  };
  deleteFromServer = true;
  RunOn(server.Address());
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
  const auto messages = Inbox();
  ASSERT_EQ(messages.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(messages[i].subject, Subject(i + 1));
    EXPECT_EQ(messages[i].body, bodies[i]) << Subject(i + 1);
  }
  EXPECT_THAT(server.Log(), ::testing::HasSubstr(", TLS"));
  auto pop3 = MakeCurlPop3Client(nullptr, caFile);
  pop3->Connect(server.Address(), DovecotServer::kUser, DovecotServer::kPassword);
  EXPECT_EQ(pop3->MessageCount(), 0);
}

}  // namespace
}  // namespace wf
