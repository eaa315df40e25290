// Records of several messages go to the disk together, then their identifiers, then their
// deletions: a kill between the records and the identifiers, a full disk in the middle of a
// batch, a cancel while a message parsed from memory saves its attachments; and the flushes and
// deletions a pipelined receive makes.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "transfer/GetMessThread.h"

#include "tests/support/FullDisk.h"
#include "tests/support/Recorders.h"
#include "tests/transfer/ReceiveFixture.h"
#include "tests/transfer/TestServers.h"

namespace wf {
namespace {

using test::DovecotServer;
using test::ErrorBox;
using test::PlainMessage;
using test::ReadFileBytes;
using test::ScriptedPop3;
using ::testing::ElementsAreArray;

constexpr const char* kRecordNotWritten = "Unable write data to message file  ";
constexpr const char* kListNotWritten = "Unable to write the list of received messages  ";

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

std::vector<std::string> Numbered(std::string (*name)(int), int from, int to) {
  std::vector<std::string> names;
  for (int i = from; i <= to; ++i) names.push_back(name(i));
  return names;
}

std::vector<ScriptedPop3::Message> Messages(int count, const std::string& body) {
  std::vector<ScriptedPop3::Message> messages;
  for (int i = 1; i <= count; ++i) messages.push_back({Uid(i), test::Mail(Subject(i), body)});
  return messages;
}

bool HasLine(const std::string& text, const std::string& line) {
  return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
}

// The real client, each deletion checked against the disk as it is asked: the message's record
// in the Inbox and its identifier in the list. What was asked too soon lands in early.
class CheckedDeletes final : public Pop3Client {
 public:
  CheckedDeletes(std::unique_ptr<Pop3Client> client, std::string inboxPath, std::string listPath,
                 std::vector<int>& early)
      : client_(std::move(client)),
        inboxPath_(std::move(inboxPath)),
        listPath_(std::move(listPath)),
        early_(early) {}
  void SetAttachFilePath(const std::string& folder) override { client_->SetAttachFilePath(folder); }
  void Connect(const std::string& host, const std::string& user,
               const std::string& password) override {
    client_->Connect(host, user, password);
  }
  bool Connected() const override { return client_->Connected(); }
  void Disconnect() override { client_->Disconnect(); }
  int MessageCount() const override { return client_->MessageCount(); }
  void GetMailMessage(int n) override { client_->GetMailMessage(n); }
  const std::string& Identifier() const override { return client_->Identifier(); }
  const ReceivedMail& Content() override { return client_->Content(); }
  const std::vector<std::string>& ListedIdentifiers() override {
    return client_->ListedIdentifiers();
  }
  void WillFetch(std::function<bool(const std::string&)> wanted) override {
    client_->WillFetch(std::move(wanted));
  }
  bool IdentifiersUnique() const override { return client_->IdentifiersUnique(); }
  bool InHand(int n, Pop3Need need) override { return client_->InHand(n, need); }
  void Delete(int n) override {
    const std::string id = client_->ListedIdentifiers().at(static_cast<size_t>(n - 1));
    if (!HasLine(ReadFileBytes(listPath_), id) || !HasLine(ReadFileBytes(inboxPath_), id))
      early_.push_back(n);
    client_->Delete(n);
  }

 private:
  std::unique_ptr<Pop3Client> client_;
  std::string inboxPath_;
  std::string listPath_;
  std::vector<int>& early_;
};

class ReceiveBatch : public test::ReceiveFixture {
 protected:
  void TearDown() override { testing::SetFileFault(nullptr); }
};

// Deletion on: every DELE is asked only once the message's record and identifier are on the
// disk, and goes out once; where the server's answers come ahead, a flush of the Inbox and one
// of the list serve many messages, and a batch never holds more than 64.
TEST_F(ReceiveBatch, DeletionsFollowTheDiskAndFlushesServeManyMessages) {
  constexpr int kCount = 150;
  ScriptedPop3 server(Messages(kCount, "text\r\n"));
  server.AnnouncePipelining();
  deleteFromServer = true;
  std::vector<int> early;
  makePop3 = [&](CancelToken cancel) {
    return std::make_unique<CheckedDeletes>(MakeCurlPop3Client(std::move(cancel)), inboxPath,
                                            listPath, early);
  };
  std::atomic<int> inboxFlushes{0};
  std::atomic<int> listFlushes{0};
  testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
    if (op == testing::FileOp::Flush && path == inboxPath) ++inboxFlushes;
    if (op == testing::FileOp::Flush && path == listPath) ++listFlushes;
    return false;
  });
  RunOn(server.Address());
  testing::SetFileFault(nullptr);
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
  EXPECT_THAT(Subjects(), ElementsAreArray(Numbered(Subject, 1, kCount)));
  EXPECT_THAT(ListLines(), ElementsAreArray(Numbered(Uid, 1, kCount)));
  EXPECT_TRUE(early.empty()) << "message " << early[0] << " was deleted before it was on the disk";
  std::vector<std::string> deletes;
  for (const auto& command : server.Commands())
    if (command.starts_with("DELE ")) deletes.push_back(command);
  std::vector<std::string> expected;
  for (int i = 1; i <= kCount; ++i) expected.push_back("DELE " + std::to_string(i));
  EXPECT_EQ(deletes, expected);
  EXPECT_EQ(server.Commands().back(), "QUIT");
  // At least one batch per 64 messages; the list's write-back flushes once more.
  EXPECT_GE(inboxFlushes.load(), (kCount + 63) / 64);
  EXPECT_LE(inboxFlushes.load(), kCount / 4);
  EXPECT_LE(listFlushes.load(), kCount / 4 + 1);
  std::cout << "[ measured ] " << inboxFlushes.load() << " Inbox flushes, " << listFlushes.load()
            << " list flushes for " << kCount << " messages\n";
}

class ReceiveBatchFromDovecot : public ReceiveBatch {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Running()) << server.Log();
    ReceiveBatch::SetUp();
  }
  int OnServer() {
    auto pop3 = MakeCurlPop3Client(nullptr);
    pop3->Connect(server.Address(), DovecotServer::kUser, DovecotServer::kPassword);
    const int count = pop3->MessageCount();
    pop3->Disconnect();
    return count;
  }
  DovecotServer server;
};

// A receive killed right after the Inbox flush of its first or second batch, before their
// identifiers are written, with deletion on: the server deletes nothing, and the next receive
// finds the records the list lacks among the Inbox's last ones, stores every message exactly
// once, lists them all and deletes them.
TEST_F(ReceiveBatchFromDovecot, AKillBetweenTheRecordsAndTheIdentifiersStoresNothingTwice) {
  constexpr int kCount = 100;  // more than one batch
  deleteFromServer = true;
  for (const int killAtFlush : {1, 2}) {
    SCOPED_TRACE("killed after Inbox flush " + std::to_string(killAtFlush));
    RemoveFile(inboxPath);
    RemoveFile(listPath);
    notifier.notices.clear();
    if (OnServer() == 0)
      for (int i = 1; i <= kCount; ++i) server.Deliver(test::Mail(Subject(i), "text\r\n"));
    ASSERT_EQ(OnServer(), kCount);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The kill comes as the list is opened for the identifiers of the batch just flushed.
      std::atomic<int> flushes{0};
      testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
        if (op == testing::FileOp::Flush && path == inboxPath) ++flushes;
        if (path == listPath && op != testing::FileOp::Read && flushes.load() >= killAtFlush)
          ::kill(::getpid(), SIGKILL);
        return false;
      });
      RunOn(server.Address());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the receive was never cut between its records and its identifiers";
    const auto stored = Subjects();
    const auto listed = ListLines();
    EXPECT_GT(stored.size(), listed.size()) << "the kill left no record the list lacks";
    EXPECT_EQ(stored, Numbered(Subject, 1, static_cast<int>(stored.size())));
    const auto records = Inbox();
    for (size_t i = 0; i < listed.size() && i < records.size(); ++i)
      EXPECT_EQ(listed[i], records[i].messageId);
    EXPECT_EQ(OnServer(), kCount) << "a session cut off deleted messages";

    RunOn(server.Address());
    EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
    EXPECT_THAT(Subjects(), ElementsAreArray(Numbered(Subject, 1, kCount)));
    auto ids = ListLines();
    EXPECT_EQ(ids.size(), static_cast<size_t>(kCount));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an identifier twice";
    EXPECT_EQ(OnServer(), 0);
  }
}

// A really full disk under the Inbox while a batch of records is written: those that fit stay,
// each that does not is taken back whole and told, nothing is held while a box is up, the
// identifiers of the stored ones reach the list, and the next receive, with room, stores the
// rest: every message once.
TEST_F(ReceiveBatch, AFullDiskInTheMiddleOfABatchLosesAndDoublesNothing) {
  test::FullDisk disk(dir / "box/Inbox");
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  const long long block = disk.BlockSize();
  constexpr int kCount = 20;
  ScriptedPop3 server(Messages(kCount, std::string(static_cast<size_t>(block / 4), 'b') + "\r\n"));
  server.AnnouncePipelining();
  test::WriteFileBytes(listPath, "old\n");  // its block has room for every identifier
  const std::string spacer = inboxFolder + "spacer";
  test::WriteFileBytes(spacer, std::string(static_cast<size_t>(2 * block), 's'));
  ASSERT_TRUE(disk.Fill());
  ASSERT_TRUE(RemoveFile(spacer));
  int heldAtABox = 0;
  notifier.whileShown = [&](const test::Notice&) {
    if (!File::Open(inboxPath, OpenMode::Read).IsOpen() ||
        !File::Open(listPath, OpenMode::Read).IsOpen())
      ++heldAtABox;
  };

  RunOn(server.Address());
  notifier.whileShown = nullptr;
  const auto stored = Subjects();
  ASSERT_GT(stored.size(), 1u) << "two records were meant to fit";
  ASSERT_LT(stored.size(), static_cast<size_t>(kCount)) << "the disk was meant to fill";
  const int kept = static_cast<int>(stored.size());
  EXPECT_EQ(stored, Numbered(Subject, 1, kept));
  std::vector<std::string> listed{"old"};
  for (const auto& id : Numbered(Uid, 1, kept)) listed.push_back(id);
  EXPECT_EQ(ListLines(), listed);
  // One box for the messages not stored, however many; the write-back of the list finds no room
  // either.
  EXPECT_EQ(notifier.notices,
            (std::vector<test::Notice>{ErrorBox(kRecordNotWritten), ErrorBox(kListNotWritten)}));
  EXPECT_EQ(heldAtABox, 0);

  ASSERT_TRUE(RemoveFile(inboxFolder + "filler"));
  notifier.notices.clear();
  RunOn(server.Address());
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
  EXPECT_THAT(Subjects(), ElementsAreArray(Numbered(Subject, 1, kCount)));
  listed.resize(1);
  for (const auto& id : Numbered(Uid, 1, kCount)) listed.push_back(id);
  EXPECT_EQ(ListLines(), listed);
}

// The Inbox cannot be forced onto the disk once: the whole batch written before it is taken back,
// told once, and the receive goes on; nothing of them stays listed or half written, and the next
// receive stores them, every message once.
TEST_F(ReceiveBatch, AnInboxFlushThatFailsTakesBackItsWholeBatch) {
  constexpr int kCount = 100;
  ScriptedPop3 server(Messages(kCount, "text\r\n"));
  server.AnnouncePipelining();
  bool failed = false;
  testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
    return op == testing::FileOp::Flush && path == inboxPath && !std::exchange(failed, true);
  });
  RunOn(server.Address());
  testing::SetFileFault(nullptr);
  const auto records = Inbox();  // and no damage in it
  const auto listed = ListLines();
  ASSERT_EQ(listed.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].messageId, listed[i]);
  ASSERT_LT(records.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(records.front().subject, Subject(kCount - static_cast<int>(records.size()) + 1));
  EXPECT_EQ(notifier.notices, std::vector<test::Notice>{ErrorBox(kRecordNotWritten)});

  notifier.notices.clear();
  RunOn(server.Address());
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
  std::vector<std::string> subjects;
  for (const auto& message : Inbox()) subjects.push_back(message.subject);
  std::sort(subjects.begin(), subjects.end());
  auto expected = Numbered(Subject, 1, kCount);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(subjects, expected);
  EXPECT_EQ(ListLines().size(), static_cast<size_t>(kCount));
}

// A message small enough to be parsed from memory is cancelled as one read from its file is:
// while its attachments are saved, none of them stays, it is not stored, what came before it
// is, and the next receive brings it with each attachment once.
TEST_F(ReceiveBatch, CancelWhileAMessageFromMemorySavesItsAttachments) {
  std::string attached =
      "Subject: m2\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n"
      "--q\r\nContent-Type: text/plain\r\n\r\nsee files\r\n";
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    attached += std::string(
                    "--q\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
                    "filename=") +
                name + "\r\n\r\n" + std::string(60000, 'p') + "\r\n";
  attached += "--q--\r\n";
  ASSERT_LT(attached.size(), 256u * 1024) << "meant to be parsed from memory";
  ScriptedPop3 server({{Uid(1), test::Mail(Subject(1), "one\r\n")},
                       {Uid(2), attached},
                       {Uid(3), test::Mail(Subject(3), "three\r\n")}});
  server.AnnouncePipelining();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
    if (op == testing::FileOp::Create && path == inboxFolder + "b.txt") cancel->store(true);
    return false;
  });
  RunOn(server.Address(), cancel);
  testing::SetFileFault(nullptr);
  EXPECT_EQ(notifier.notices, std::vector<test::Notice>{
                                  PlainMessage("Error connection: The transfer was cancelled")});
  EXPECT_THAT(Subjects(), ::testing::ElementsAre("m1"));
  EXPECT_THAT(ListLines(), ::testing::ElementsAre(Uid(1)));
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    EXPECT_FALSE(std::filesystem::exists(inboxFolder + name)) << name;
  EXPECT_FALSE(TemporaryFileLeft());

  notifier.notices.clear();
  RunOn(server.Address());
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
  EXPECT_THAT(Subjects(), ::testing::ElementsAre("m1", "m2", "m3"));
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    EXPECT_EQ(ReadFileBytes(inboxFolder + name), std::string(60000, 'p')) << name;
  EXPECT_FALSE(std::filesystem::exists(inboxFolder + "a_1.txt"));
}

}  // namespace
}  // namespace wf
