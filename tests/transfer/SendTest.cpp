// Sending the Outbox against a real aiosmtpd server.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/DateText.h"
#include "platform/FileLayer.h"

#include "store/Compose.h"

#include "transfer/GetMessThread.h"
#include "transfer/SmtpWire.h"

#include "tests/store/FakeMainWindow.h"
#include "tests/support/FullDisk.h"
#include "tests/support/Recorders.h"
#include "tests/support/RecordingView.h"
#include "tests/support/TempDir.h"
#include "tests/transfer/ScriptedSmtp.h"
#include "tests/transfer/SteppedSmtp.h"
#include "tests/transfer/TestServers.h"

namespace wf {
namespace {

using test::ErrorBox;
using test::PlainMessage;
using test::ReadFileBytes;
using test::WarningBox;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

struct Outgoing {
  std::string from, to, subject, body;
};

std::string Records(const std::vector<Outgoing>& messages) {
  std::string data;
  for (const auto& m : messages)
    data += RecordText("message id", m.from, m.to, m.subject, "01/01/24", m.body);
  return data;
}

class Send : public ::testing::Test {
 protected:
  virtual std::vector<std::string> Refused() const { return {}; }

  void SetUp() override {
    server_ = std::make_unique<test::SmtpSink>(Refused());
    ASSERT_TRUE(server_->Running());
    for (const char* folder : {"Outbox", "Sent"})
      std::filesystem::create_directories(dir / (std::string("box/") + folder));
  }

  void Run(SmtpFactory factory = nullptr, bool withBox = true) {
    TransferContext context;
    if (withBox)
      context.box = TMailBox({boxName, "alice@example.test", password, "127.0.0.1:1",
                              smtpServer.empty() ? server_->Address() : smtpServer, "n", boxPath},
                             false);
    context.view = &view;
    context.notifier = sendNotifier;
    context.pauses = &pauses;
    context.makeSmtp = std::move(factory);
    TGetMessThread thread(std::move(context));
    thread.SetGetMess(false);
    thread.Execute();
  }

  static std::vector<TWfMessage> Read(const std::string& path) {
    std::vector<TWfMessage> messages;
    test::RecordingNotifier quiet;
    ParseMessageFile(ReadFileBytes(path), quiet,
                     [&](std::unique_ptr<TWfMessage> message) { messages.push_back(*message); });
    EXPECT_TRUE(quiet.notices.empty());
    return messages;
  }

  static std::vector<std::string> Subjects(const std::vector<TWfMessage>& messages) {
    std::vector<std::string> subjects;
    for (const auto& message : messages) subjects.push_back(message.subject);
    return subjects;
  }

  std::unique_ptr<test::SmtpSink> server_;
  test::TempDir dir;
  std::string boxName = "box";
  std::string password = "pw";
  std::string smtpServer;  // empty: server_'s address
  std::string boxPath = dir.path();
  const std::string outboxPath = dir / "box/Outbox/message.wfmg";
  const std::string sentPath = dir / "box/Sent/message.wfmg";
  test::RecordingNotifier notifier;
  Notifier* sendNotifier = &notifier;
  test::RecordingView view;
  NoPauses pauses;
};

using SendToSink = Send;

class SendToRefusingSink : public Send {
 protected:
  std::vector<std::string> Refused() const override { return {"refused@example.test"}; }
};

TEST_F(SendToSink, ThreeMessagesGoOutAndAreFiledUnderSent) {
  const std::vector<Outgoing> outbox = {
      {"typed@x.test", "bob@example.test", "Hello", "line one\r\n.starts with a dot\r\n.\r\nend"},
      {"", "a@example.test; Carol <c@example.test>",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "na\xC3\xAFve text\n"},
      {"", "d@example.test", "Hi\rBcc: eve@example.test", "x"},
  };
  test::WriteFileBytes(outboxPath, Records(outbox));
  Run();
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
  EXPECT_THAT(view.EventsStartingWith("num:"),
              ElementsAre("num:", "num:Sending 1 message", "num:Sending 2 message",
                          "num:Sending 3 message"));
  EXPECT_EQ(view.Events().back(), "hide");

  auto mails = server_->Received();
  ASSERT_EQ(mails.size(), 3u);
  for (const auto& mail : mails) {
    EXPECT_EQ(mail.from, "alice@example.test");
    EXPECT_EQ(mail.helo, "alice");
    EXPECT_THAT(mail.bytes, HasSubstr("From: alice <alice@example.test>\r\n"));
    EXPECT_THAT(mail.bytes, HasSubstr("MIME-Version: 1.0\r\n"));
    EXPECT_THAT(mail.bytes, HasSubstr("Message-Id: <"));
  }
  EXPECT_THAT(mails[0].to, ElementsAre("bob@example.test"));
  EXPECT_THAT(mails[0].bytes, HasSubstr("Subject: Hello\r\n"));
  EXPECT_THAT(mails[0].bytes, HasSubstr("charset=us-ascii"));
  EXPECT_THAT(mails[0].bytes, HasSubstr("\r\n\r\nline one\r\n.starts with a dot\r\n.\r\nend"));
  EXPECT_THAT(mails[1].to, ElementsAre("a@example.test", "c@example.test"));
  EXPECT_THAT(mails[1].bytes, HasSubstr("charset=utf-8"));
  EXPECT_THAT(mails[1].bytes, HasSubstr("na=C3=AFve text"));
  EXPECT_THAT(mails[1].bytes, HasSubstr("Subject: =?UTF-8?"));
  EXPECT_THAT(mails[2].bytes, Not(HasSubstr("\nBcc:")));
  // The server offers no AUTH: the box's password is never tried.
  EXPECT_TRUE(server_->AuthLog().empty());

  auto sent = Read(sentPath);
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].messageId, "-1");
    EXPECT_EQ(sent[i].date, TodayText());
    EXPECT_EQ(sent[i].from, outbox[i].from);
    EXPECT_EQ(sent[i].to, outbox[i].to);
    EXPECT_EQ(sent[i].body, outbox[i].body);
  }
  EXPECT_FALSE(std::filesystem::exists(outboxPath));
}

TEST_F(SendToRefusingSink, FailureAtTheSecondKeepsOnlyTheUnsentInTheOutbox) {
  test::WriteFileBytes(outboxPath, Records({{"", "bob@example.test", "first", "1"},
                                            {"", "refused@example.test", "second", "2"},
                                            {"", "bob@example.test", "third", "3"}}));
  Run();
  EXPECT_EQ(notifier.notices,
            std::vector<test::Notice>{
                PlainMessage("Error connection: Box \"box\", " + server_->Address() +
                             ": The server refused a recipient (550 5.1.1 Recipient refused)\n"
                             "The send stopped at the message \"second\" to refused@example.test; "
                             "it and the messages after it stay in the Outbox.")});
  EXPECT_EQ(view.Events().back(), "hide");
  EXPECT_EQ(server_->Received().size(), 1u);
  EXPECT_THAT(Subjects(Read(sentPath)), ElementsAre("first"));
  auto outbox = Read(outboxPath);
  EXPECT_THAT(Subjects(outbox), ElementsAre("second", "third"));
  EXPECT_EQ(outbox[0].messageId, "message id");
  EXPECT_EQ(outbox[0].date, "01/01/24");
}

// A server that asks for a login gets the box's address and password, once per send: a wrong
// password is refused before any message goes out and leaves the Outbox as it was.
TEST_F(SendToSink, LogsInWhereTheServerAsksForIt) {
  test::TestCertificates certificates({"127.0.0.1"});
  ASSERT_TRUE(certificates.Made()) << certificates.Log();
  struct Case {
    const char* name;
    bool tls;
    std::string mechanisms;
    std::string chosen;
  };
  const std::vector<Case> cases{
      {"on loopback without TLS", false, "PLAIN,LOGIN", "PLAIN"},
      {"CRAM-MD5 offered", false, "PLAIN,LOGIN,CRAM-MD5", "CRAM-MD5"},
      {"over STARTTLS with the test CA", true, "PLAIN,LOGIN", "PLAIN"},
  };
  const std::string outbox =
      Records({{"", "bob@example.test", "first", "1"}, {"", "carol@example.test", "second", "2"}});
  SmtpFactory factory = [&](CancelToken cancel) {
    return MakeCurlSmtpClient(std::move(cancel), certificates.CaFile());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SinkOptions options;
    options.login = "alice@example.test";
    options.password = "right-pw";
    options.mechanisms = c.mechanisms;
    if (c.tls) {
      options.tls = {certificates.CertFile(), certificates.KeyFile(), {}, 0};
      options.authNeedsTls = true;
    }
    test::SmtpSink sink(options);
    ASSERT_TRUE(sink.Running()) << sink.Log();
    smtpServer = sink.Address();
    RemoveFile(sentPath);
    test::WriteFileBytes(outboxPath, outbox);

    notifier.notices.clear();
    password = "wrong-pw";
    Run(factory);
    EXPECT_EQ(notifier.notices,
              std::vector<test::Notice>{PlainMessage(
                  "Error connection: Box \"box\", " + sink.Address() +
                  ": The login was refused (535 5.7.8 Authentication credentials invalid)")});
    EXPECT_EQ(view.Events().back(), "hide");
    EXPECT_TRUE(sink.Received().empty());
    EXPECT_EQ(ReadFileBytes(outboxPath), outbox);
    EXPECT_FALSE(std::filesystem::exists(sentPath));

    notifier.notices.clear();
    password = "right-pw";
    Run(factory);
    EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
    auto mails = sink.Received();
    ASSERT_EQ(mails.size(), 2u);
    for (const auto& mail : mails) {
      EXPECT_TRUE(mail.authenticated);
      EXPECT_EQ(mail.tls, c.tls);
      EXPECT_EQ(mail.helo, "alice");  // the greeting keeps the local part
      EXPECT_EQ(mail.from, "alice@example.test");
    }
    EXPECT_THAT(Subjects(Read(sentPath)), ElementsAre("first", "second"));
    EXPECT_FALSE(std::filesystem::exists(outboxPath));
    const std::string over = c.tls ? " tls" : " plain";
    EXPECT_THAT(sink.AuthLog(),
                ElementsAre("AUTH " + c.chosen + over, "LOGIN alice@example.test refused" + over,
                            "AUTH " + c.chosen + over, "LOGIN alice@example.test accepted" + over));
  }
}

// Each failure names the box, the server and port, and what went wrong, and sends nothing.
TEST_F(SendToSink, FailureTextsNameTheBoxTheServerAndTheReason) {
  test::ScriptedPop3 silent({});
  silent.Silent();
  const std::string closed = "127.0.0.1:" + std::to_string(test::FreePort());
  const std::string prefix = "Error connection: Box \"box\", ";
  struct Case {
    const char* name;
    std::string server;
    std::string told;
  };
  const std::vector<Case> cases{
      {"a closed port", closed,
       prefix + closed + ": The server could not be reached: it refused the connection"},
      {"a server that never answers", silent.Address(),
       prefix + silent.Address() + ": The server stopped answering"},
      {"no server name", "mail.example.test:99999",
       "Error connection: Box \"box\": The server name is not valid"},
  };
  const std::string outbox = Records({{"", "bob@example.test", "first", "1"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFileBytes(outboxPath, outbox);
    notifier.notices.clear();
    smtpServer = c.server;
    Run([](CancelToken cancel) { return MakeCurlSmtpClient(std::move(cancel), {}, 1000); });
    EXPECT_EQ(notifier.notices, std::vector<test::Notice>{PlainMessage(c.told)});
    EXPECT_EQ(ReadFileBytes(outboxPath), outbox);
  }
  EXPECT_TRUE(server_->Received().empty());
}

TEST_F(SendToSink, SaveDuringTheSendLandsInTheOutbox) {
  test::WriteFileBytes(outboxPath, Records({{"", "bob@example.test", "first", "1"},
                                            {"", "bob@example.test", "second", "2"}}));
  Run([&](CancelToken cancel) -> std::unique_ptr<SmtpClient> {
    return std::make_unique<test::SteppedSmtp>(MakeCurlSmtpClient(cancel), [&](int sent) {
      if (sent != 1) return;
      // The editor's own save, which may not wait: the send holds no lock on the network.
      test::RecordingNotifier editor;
      EXPECT_TRUE(
          SaveMessage(dir / "box/", "", "bob@example.test", "saved meanwhile", "3", editor, 0));
    });
  });
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_EQ(server_->Received().size(), 2u);
  EXPECT_THAT(Subjects(Read(sentPath)), ElementsAre("first", "second"));
  EXPECT_THAT(Subjects(Read(outboxPath)), ElementsAre("saved meanwhile"));
}

TEST_F(SendToSink, NothingGoesOutWithoutBoxOutboxOrIntactOutbox) {
  Run(nullptr, false);
  Run();
  std::string damaged = Records({{"", "bob@example.test", "first", "1"}}) +
                        "beginofmessagewf\nid\nf\nt\ns\nd\nbody without its end marker";
  test::WriteFileBytes(outboxPath, damaged);
  Run();
  EXPECT_EQ(notifier.notices,
            (std::vector<test::Notice>{WarningBox("There is no selected boxes"),
                                       WarningBox("There is no message to send"),
                                       ErrorBox("The message file is corrupted  ")}));
  EXPECT_TRUE(view.EventsStartingWith("show").empty());
  EXPECT_TRUE(server_->Received().empty());
  EXPECT_EQ(ReadFileBytes(outboxPath), damaged);
  EXPECT_FALSE(std::filesystem::exists(sentPath));
}

}  // namespace
}  // namespace wf

namespace wf {
namespace {

class SentFileFaults : public Send {
 protected:
  void TearDown() override { testing::SetFileFault(nullptr); }
};

TEST_F(SentFileFaults, UnwritableSentRecordAndUncreatableSentFile) {
  const std::string outbox = Records({{"", "bob@example.test", "first", "1"},
                                      {"", "bob@example.test", "second", "2"},
                                      {"", "bob@example.test", "third", "3"}});
  test::WriteFileBytes(outboxPath, outbox);
  // The Sent file cannot be made: nothing goes out, nothing changes.
  testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
    return op == testing::FileOp::Create && path == sentPath;
  });
  Run();
  EXPECT_EQ(notifier.notices,
            std::vector<test::Notice>{ErrorBox("Unable to create message file  ")});
  EXPECT_EQ(view.Events().back(), "hide");
  EXPECT_TRUE(server_->Received().empty());
  EXPECT_EQ(ReadFileBytes(outboxPath), outbox);

  // The second Sent record cannot be written: it went out all the same and leaves the Outbox.
  notifier.notices.clear();
  int writes = 0;
  testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
    return op == testing::FileOp::Write && path == sentPath && ++writes == 2;
  });
  Run();
  EXPECT_EQ(notifier.notices,
            std::vector<test::Notice>{ErrorBox("Unable write data to message file  ")});
  EXPECT_EQ(server_->Received().size(), 3u);
  EXPECT_THAT(Subjects(Read(sentPath)), ElementsAre("first", "third"));
  EXPECT_FALSE(std::filesystem::exists(outboxPath));
}

}  // namespace
}  // namespace wf

namespace wf {
namespace {

using test::Notice;
using ::testing::UnorderedElementsAreArray;

constexpr auto kHangBound = std::chrono::seconds(30);

// The chooser answering "Work's Outbox" at once.
class OutboxChooser final : public FolderChooserPort {
 public:
  void SetCaption(const std::string&) override {}
  void LoadTree(const std::string& treeFile) override { RemoveFile(treeFile); }
  bool ShowModal() override { return true; }
  int SelectedNodeIndex() override { return test::StoreFixture::kWorkOutbox; }
};

// The send of the store fixture's box "Work", beside the user's Save into its Outbox and Move of
// an Inbox message into it.
class SendBesideTheStore : public Send {
 protected:
  void SetUp() override {
    Send::SetUp();
    boxName = "Work";
    boxPath = store.dir / "boxes";
    store.view.SetFileWait(60000);
  }
  void TearDown() override { testing::SetFileFault(nullptr); }

  std::string Outbox() const { return store.MessageFile("Work", "Outbox"); }
  std::string Sent() const { return store.MessageFile("Work", "Sent"); }
  std::string BoxFolder() const { return store.boxes.GetBoxFolder(0); }

  test::StoreFixture store;
  OutboxChooser chooser;
};

// The send is stopped between its last read of the Outbox and the replace or removal of it (at
// the file layer's hook on that step) until a Save and a Move into the Outbox are both waiting
// for it. They must land after the step, and go out with the next send only.
TEST_F(SendBesideTheStore, SaveAndMoveAtTheLastStepWaitAndLandOnce) {
  struct Case {
    const char* name;
    bool saveOnTheNetwork;  // a save while the first message goes out leaves a record to keep
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases{
      {"the Outbox is removed", false, {"moved", "saved"}},
      {"the Outbox is replaced", true, {"moved", "saved", "saved on the network"}},
  };
  const std::string inbox = RecordText("m", "", "bob@example.test", "moved", "01/01/24", "4");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFileBytes(Outbox(), Records({{"", "bob@example.test", "first", "1"},
                                            {"", "bob@example.test", "second", "2"}}));
    RemoveFile(Sent());
    store.ListInbox(inbox, 1);
    const size_t sentBefore = server_->Received().size();

    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::thread::id> waiting;
    std::atomic<bool> paused{false};
    std::thread saving;
    std::thread moving;
    bool saved = false;
    test::RecordingNotifier editor;
    testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
      if (op == testing::FileOp::Busy && path == Outbox()) {
        std::lock_guard lock(mutex);
        waiting.insert(std::this_thread::get_id());
        changed.notify_all();
        return false;
      }
      const bool lastStep = (op == testing::FileOp::Create && path == Outbox() + ".tmp") ||
                            (op == testing::FileOp::Remove && path == Outbox());
      if (!lastStep || paused.exchange(true)) return false;
      saving = std::thread([&] {
        saved = SaveMessage(BoxFolder(), "", "bob@example.test", "saved", "5", editor, 60000);
      });
      moving = std::thread([&] { store.view.actionMoveMessExecute(chooser); });
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, kHangBound, [&] { return waiting.size() == 2; }))
          << "the save and the move did not both wait for the Outbox";
      return false;
    });
    Run([&](CancelToken cancel) -> std::unique_ptr<SmtpClient> {
      return std::make_unique<test::SteppedSmtp>(MakeCurlSmtpClient(cancel), [&](int sent) {
        if (!c.saveOnTheNetwork || sent != 1) return;
        test::RecordingNotifier quiet;
        EXPECT_TRUE(SaveMessage(BoxFolder(), "", "bob@example.test", "saved on the network", "3",
                                quiet, 0));
      });
    });
    ASSERT_TRUE(paused) << "the send never reached its last step";
    saving.join();
    moving.join();
    testing::SetFileFault(nullptr);

    EXPECT_TRUE(notifier.notices.empty());
    EXPECT_TRUE(saved);
    EXPECT_TRUE(editor.notices.empty());
    EXPECT_TRUE(store.notifier.notices.empty());
    EXPECT_FALSE(FileExists(store.Inbox()));
    EXPECT_EQ(server_->Received().size(), sentBefore + 2);
    EXPECT_THAT(Subjects(Read(Sent())), ElementsAre("first", "second"));
    EXPECT_THAT(Subjects(Read(Outbox())), UnorderedElementsAreArray(c.kept));

    // The next send takes exactly what arrived, once.
    Run();
    EXPECT_TRUE(notifier.notices.empty());
    EXPECT_EQ(server_->Received().size(), sentBefore + 2 + c.kept.size());
    auto sent = Subjects(Read(Sent()));
    ASSERT_EQ(sent.size(), 2 + c.kept.size());
    EXPECT_THAT(std::vector<std::string>(sent.begin() + 2, sent.end()),
                UnorderedElementsAreArray(c.kept));
    EXPECT_FALSE(FileExists(Outbox()));
  }
}

// Shows each report on the test's own thread, which stands for the window thread: the worker
// waits until the message box has been answered, as it does for a real one.
class WindowThreadNotifier final : public Notifier {
 public:
  void MessageBox(const std::string& caption, const std::string& text, NoticeIcon icon) override {
    Show({Notice::Box, caption, text, icon});
  }
  void ShowMessage(const std::string& text) override {
    Show({Notice::Plain, "", text, NoticeIcon::Information});
  }
  // On the window thread: true while a message box is up; false once the worker has ended, or when
  // neither happened within the bound (timedOut).
  bool NextBox(bool& timedOut) {
    std::unique_lock lock(mutex_);
    timedOut = !changed_.wait_for(lock, kHangBound, [&] { return up_ || done_; });
    return up_;
  }
  void Answer() {
    std::lock_guard lock(mutex_);
    up_ = false;
    changed_.notify_all();
  }
  void WorkerDone() {
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  std::vector<Notice> Shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  void Show(Notice notice) {
    std::unique_lock lock(mutex_);
    shown_.push_back(std::move(notice));
    up_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !up_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool up_ = false;
  bool done_ = false;
  std::vector<Notice> shown_;
};

// While a box of the send waits for the user, the editor saves into the Outbox and the user
// lists Sent: neither may wait for the worker, which holds no file while its message box is up.
TEST_F(SentFileFaults, ABoxOfTheSendNeverHoldsUpTheWindowThread) {
  struct Case {
    const char* name;
    std::function<bool(testing::FileOp, const std::string&)> fault;
    Notice box;
    std::vector<std::string> outboxAfter;
  };
  const std::vector<Case> cases{
      {"a Sent record cannot be written",
       [&](testing::FileOp op, const std::string& path) {
         return op == testing::FileOp::Write && path == sentPath;
       },
       ErrorBox("Unable write data to message file  "),
       {"saved"}},
      {"the Outbox cannot be put back",
       [&](testing::FileOp op, const std::string& path) {
         return (op == testing::FileOp::Remove && path == outboxPath) ||
                (op == testing::FileOp::Create && path == outboxPath + ".tmp");
       },
       ErrorBox("Unable to create new message file for outbox "),
       {"first", "saved"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFileBytes(outboxPath, Records({{"", "bob@example.test", "first", "1"}}));
    RemoveFile(sentPath);
    WindowThreadNotifier window;
    sendNotifier = &window;
    testing::SetFileFault(c.fault);
    std::thread worker([&] {
      Run();
      window.WorkerDone();
    });
    bool timedOut = false;
    while (window.NextBox(timedOut)) {
      test::RecordingNotifier editor;
      auto save = std::async(std::launch::async, [&] {
        return SaveMessage(dir / "box/", "", "bob@example.test", "saved", "9", editor, 0);
      });
      EXPECT_EQ(save.wait_for(kHangBound), std::future_status::ready)
          << "the editor's save froze behind the send's message box";
      if (FileExists(sentPath)) {
        EXPECT_TRUE(File::Open(sentPath, OpenMode::Read).IsOpen()) << "Sent held behind the box";
      }
      window.Answer();
      EXPECT_TRUE(save.get());
      EXPECT_TRUE(editor.notices.empty());
    }
    EXPECT_FALSE(timedOut) << "the send neither ended nor showed a box";
    worker.join();
    testing::SetFileFault(nullptr);
    sendNotifier = &notifier;
    EXPECT_EQ(window.Shown(), std::vector<Notice>{c.box});
    EXPECT_THAT(Subjects(Read(outboxPath)), ElementsAreArray(c.outboxAfter));
  }
}

// A really full disk under Sent: each record stops part way at the end of the file's last
// block, with no room to rewrite the file. The messages go out, and Sent stays as it was.
TEST_F(SentFileFaults, FullDiskUnderSentKeepsTheSentFileAsItWas) {
  test::FullDisk disk(dir / "box/Sent");
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  std::string before = Records({{"", "bob@example.test", "old", "0"}});
  before += std::string(static_cast<size_t>(2 * disk.BlockSize() - 40) - before.size(), '\n');
  test::WriteFileBytes(sentPath, before);
  ASSERT_TRUE(disk.Fill());
  test::WriteFileBytes(outboxPath,
                       Records({{"", "bob@example.test", "first", std::string(5000, '1')},
                                {"", "bob@example.test", "second", std::string(5000, '2')}}));
  Run();
  EXPECT_EQ(notifier.notices,
            (std::vector<Notice>{ErrorBox("Unable write data to message file  "),
                                 ErrorBox("Unable write data to message file  ")}));
  EXPECT_EQ(server_->Received().size(), 2u);
  EXPECT_EQ(ReadFileBytes(sentPath), before);
  EXPECT_THAT(Subjects(Read(sentPath)), ElementsAre("old"));
  EXPECT_FALSE(std::filesystem::exists(outboxPath));
}

}  // namespace
}  // namespace wf

namespace wf {
namespace {

std::string Record(const char* to, const char* subject, const char* body) {
  return RecordText("message id", "", to, subject, "01/01/24", body);
}
// Other shapes a file holds a record in, which every reader takes alike.
std::string OneLineFeed(const std::string& record) { return record.substr(0, record.size() - 2); }
std::string BytesAfterTheMarker(const std::string& record) {
  return record.substr(0, record.size() - 3) + " kept\n";
}
std::string AtTheEndWithoutLineFeed(const std::string& record) {
  return record.substr(0, record.size() - 3);
}

// The Outbox is replaced while the first message goes out (a delete, another process), or added
// to, its records in the other valid shapes: exactly the records that went out leave, each once
// for each time it went out; what was saved meanwhile stays, every kept byte as it was.
TEST_F(SendToRefusingSink, TheOutboxLosesExactlyTheRecordsThatWentOut) {
  const std::string a = Record("bob@example.test", "a", "1");
  const std::string b = Record("bob@example.test", "b", "2");
  const std::string c = Record("refused@example.test", "c", "3");  // the send stops here
  const std::string d = Record("bob@example.test", "d", "4");
  const std::string e = Record("bob@example.test", "e saved meanwhile", "5");
  const std::string x = Record("bob@example.test", "x", "same");
  struct Case {
    const char* name;
    std::string before;
    std::string during;  // what the Outbox is made while the first message goes out
    bool replaced;       // else appended to
    size_t wentOut;
    std::string after;
  };
  const std::vector<Case> cases{
      {"replaced: reordered, one deleted, one saved",
       OneLineFeed(a) + BytesAfterTheMarker(b) + c + AtTheEndWithoutLineFeed(d),
       "\n\n" + BytesAfterTheMarker(b) + c + OneLineFeed(a) + e, true, 2, "\n\n" + c + e},
      {"replaced: identical records, one more saved", x + x,
       OneLineFeed(x) + BytesAfterTheMarker(x) + AtTheEndWithoutLineFeed(x), true, 2, ""},
      {"added to", OneLineFeed(a) + BytesAfterTheMarker(b) + c + d, e, false, 2, c + d + e},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    test::WriteFileBytes(outboxPath, c2.before);
    RemoveFile(sentPath);
    notifier.notices.clear();
    const size_t before = server_->Received().size();
    Run([&](CancelToken cancel) -> std::unique_ptr<SmtpClient> {
      return std::make_unique<test::SteppedSmtp>(MakeCurlSmtpClient(cancel), [&](int sent) {
        if (sent != 1) return;
        if (c2.replaced)
          EXPECT_EQ(ReplaceFileAtomically(outboxPath, c2.during), ReplaceResult::Ok);
        else
          EXPECT_EQ(AppendToFile(outboxPath, c2.during), AppendResult::Ok);
      });
    });
    EXPECT_EQ(server_->Received().size(), before + c2.wentOut);
    EXPECT_EQ(Read(sentPath).size(), c2.wentOut);
    if (c2.name == cases[1].name) {
      // Two of three identical records went out: one stays, in whichever shape.
      EXPECT_THAT(Subjects(Read(outboxPath)), ElementsAre("x"));
    } else {
      EXPECT_EQ(ReadFileBytes(outboxPath), c2.after);
    }
  }
}

// A send killed (SIGKILL) once the server has taken k of 20 messages, then a second send: no
// message reaches the server twice but the one in flight at the kill, and Sent holds each once.
TEST_F(SendToSink, ASendKilledMidwaySendsNothingTwiceButTheMessageInFlight) {
  constexpr size_t kMessages = 20;
  std::string outbox;
  std::vector<std::string> subjects;
  for (size_t i = 0; i < kMessages; ++i) {
    subjects.push_back("m" + std::to_string(100 + i));
    outbox += RecordText("message id", "", "bob@example.test", subjects.back(), "01/01/24",
                         std::string(2000, static_cast<char>('a' + i)));
  }
  const std::string journal = dir / "box/Outbox/sent.wfj";
  for (size_t k : {1u, 6u, 13u, 18u}) {
    SCOPED_TRACE("killed after " + std::to_string(k));
    test::SmtpSink sink;
    ASSERT_TRUE(sink.Running()) << sink.Log();
    smtpServer = sink.Address();
    test::WriteFileBytes(outboxPath, outbox);
    RemoveFile(sentPath);
    notifier.notices.clear();

    const pid_t child = ::fork();
    if (child == 0) {
      Run();
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    bool ended = false;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (sink.Received().size() < k && std::chrono::steady_clock::now() < bound) {
      if (::waitpid(child, &status, WNOHANG) == child) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // between two looks
    }
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    const size_t atKill = sink.Received().size();
    EXPECT_GE(atKill, k);

    // Killed after the Outbox went, the send had nothing left to do.
    const bool left = FileExists(outboxPath);
    Run();
    if (left)
      EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
    else
      EXPECT_EQ(notifier.notices,
                std::vector<test::Notice>{WarningBox("There is no message to send")});
    std::map<std::string, int> times;
    for (const auto& mail : sink.Received()) {
      const size_t at = mail.bytes.find("Subject: ");
      ASSERT_NE(at, std::string::npos);
      ++times[mail.bytes.substr(at + 9, mail.bytes.find('\r', at) - at - 9)];
    }
    int twice = 0;
    for (const auto& subject : subjects) {
      EXPECT_GE(times[subject], 1) << subject;
      EXPECT_LE(times[subject], 2) << subject;
      if (times[subject] == 2) ++twice;
    }
    EXPECT_LE(twice, 1) << "only the message in flight may go out twice";
    auto sent = Subjects(Read(sentPath));
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, subjects) << "Sent holds each message once";
    EXPECT_FALSE(FileExists(outboxPath));
    EXPECT_FALSE(FileExists(journal));
  }
}

}  // namespace
}  // namespace wf

namespace wf {
namespace {

// The send killed at the file layer right before the second message's journal line, or right
// before its Sent copy: the second send sends again only what was not noted as taken, and files
// the copy the kill kept from Sent.
TEST_F(SentFileFaults, AKillBetweenItsStepsLeavesOneSentCopyOfEach) {
  const std::string journal = dir / "box/Outbox/sent.wfj";
  struct Case {
    const char* name;
    std::string killedAt;
    std::vector<int> delivered;  // times each message reached the server
  };
  const std::vector<Case> cases{
      {"before its journal line", journal, {1, 2, 1}},
      {"before its Sent copy", sentPath, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SmtpSink sink;
    ASSERT_TRUE(sink.Running()) << sink.Log();
    smtpServer = sink.Address();
    test::WriteFileBytes(outboxPath, Records({{"", "bob@example.test", "first", "1"},
                                              {"", "bob@example.test", "second", "2"},
                                              {"", "bob@example.test", "third", "3"}}));
    RemoveFile(sentPath);
    const pid_t child = ::fork();
    if (child == 0) {
      int writes = 0;
      testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
        if (op == testing::FileOp::Write && path == c.killedAt && ++writes == 2) ::raise(SIGKILL);
        return false;
      });
      Run();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    notifier.notices.clear();
    Run();
    EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
    std::map<std::string, int> times;
    for (const auto& mail : sink.Received())
      for (const char* subject : {"first", "second", "third"})
        if (mail.bytes.find(std::string("Subject: ") + subject + "\r\n") != std::string::npos)
          ++times[subject];
    EXPECT_EQ((std::vector<int>{times["first"], times["second"], times["third"]}), c.delivered);
    EXPECT_THAT(Subjects(Read(sentPath)), ElementsAre("first", "second", "third"));
    EXPECT_FALSE(FileExists(outboxPath));
    EXPECT_FALSE(FileExists(journal));
  }
}

}  // namespace
}  // namespace wf

namespace wf {
namespace {

// A server that offers PIPELINING gets each mail's envelope and DATA together (it answers none of
// them before the DATA has come), one that does not gets one command at a time; a recipient
// refused in the middle of a group stops the send there with the same text either way: what went
// before is in Sent, the rest stays in the Outbox, and nothing of the refused mail is delivered.
TEST_F(SendToSink, PipelinedWhereTheServerOffersItOneCommandAtATimeElse) {
  const std::string outbox =
      Records({{"", "a@example.test", "first", "line\r\n.dot\r\n"},
               {"", "b@example.test, refused@example.test; c@example.test", "second", "2"},
               {"", "d@example.test", "third", "3"}});
  const std::string refusal =
      ": The server refused a recipient (550 5.1.1 Recipient refused)\nThe send stopped at the "
      "message \"second\" to b@example.test, refused@example.test; c@example.test; it and the "
      "messages after it stay in the Outbox.";
  for (bool pipelining : {true, false}) {
    for (bool refusing : {true, false}) {
      SCOPED_TRACE(std::string(pipelining ? "PIPELINING" : "no PIPELINING") +
                   (refusing ? ", the second RCPT of a group refused" : ""));
      test::ScriptedSmtp server(pipelining, refusing
                                                ? std::vector<std::string>{"refused@example.test"}
                                                : std::vector<std::string>{});
      smtpServer = server.Address();
      test::WriteFileBytes(outboxPath, outbox);
      RemoveFile(sentPath);
      notifier.notices.clear();
      // A client that waited for each reply from a pipelining server would get none: it gives up
      // after a second, and the test fails on its text.
      Run([](CancelToken cancel) { return MakeCurlSmtpClient(std::move(cancel), {}, 1000); });

      const auto mails = server.Received();
      if (refusing) {
        EXPECT_EQ(notifier.notices,
                  std::vector<test::Notice>{PlainMessage("Error connection: Box \"box\", " +
                                                         server.Address() + refusal)});
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_THAT(Subjects(Read(sentPath)), ElementsAre("first"));
        EXPECT_THAT(Subjects(Read(outboxPath)), ElementsAre("second", "third"));
      } else {
        EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
        ASSERT_EQ(mails.size(), 3u);
        EXPECT_THAT(mails[1].to,
                    ElementsAre("b@example.test", "refused@example.test", "c@example.test"));
        EXPECT_THAT(Subjects(Read(sentPath)), ElementsAre("first", "second", "third"));
        EXPECT_FALSE(FileExists(outboxPath));
      }
      EXPECT_THAT(mails[0].to, ElementsAre("a@example.test"));
      EXPECT_THAT(mails[0].data, HasSubstr("\r\n\r\nline\r\n.dot\r\n"));
      if (!pipelining) {
        EXPECT_EQ(server.RepliesOverrun(), 0);
      }
      EXPECT_THAT(server.Commands(), Contains("RCPT TO:<refused@example.test>"));
    }
  }
}

}  // namespace
}  // namespace wf

namespace wf {
namespace {

// Each message the server takes is on the disk in the journal before the next is asked for; their
// Sent copies go to the disk together, once, and before the Outbox loses any of them.
TEST_F(SentFileFaults, SentIsFlushedOnceASendAndBeforeTheOutboxGoes) {
  test::WriteFileBytes(outboxPath, Records({{"", "bob@example.test", "first", "1"},
                                            {"", "bob@example.test", "second", "2"},
                                            {"", "bob@example.test", "third", "3"}}));
  const std::string journal = dir / "box/Outbox/sent.wfj";
  std::vector<std::string> steps;
  testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
    if (op == testing::FileOp::Flush && (path == sentPath || path == journal))
      steps.push_back(path == sentPath ? "flush Sent" : "flush journal");
    if (op == testing::FileOp::Remove && path == outboxPath) steps.push_back("remove Outbox");
    return false;
  });
  Run();
  testing::SetFileFault(nullptr);
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts()[0];
  EXPECT_THAT(steps, ElementsAre("flush journal", "flush journal", "flush journal", "flush Sent",
                                 "remove Outbox"));
  EXPECT_THAT(Subjects(Read(sentPath)), ElementsAre("first", "second", "third"));
}

}  // namespace
}  // namespace wf

namespace wf {
namespace {

// A server that takes a mail's text and then hangs: the send gives up after its time-out (or,
// for one that drips its reply, after three time-outs), or at once on Cancel, names the message,
// and keeps it in the Outbox (the server may or may not have taken it: it goes again with the
// next send, as a connection lost at that moment would).
TEST_F(SendToSink, AServerThatHangsAfterTheTextIsGivenUpOrCancelled) {
  const std::string outbox =
      Records({{"", "a@example.test", "first", "1"}, {"", "b@example.test", "second", "2"}});
  struct Case {
    const char* name;
    long timeoutMs;
    bool cancel;
    bool drips;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"silent past the time-out", 1000, false, false, "The server stopped answering"},
      {"cancelled while it is silent", 600000, true, false, kCancelledText},
      {"dripping its reply", 1000, false, true, "The server was too slow (under 1 KB a second)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool pipelining : {true, false}) {
      test::ScriptedSmtp server(pipelining, {});
      if (c.drips)
        server.DripsAfterData();
      else
        server.SilentAfterData();
      smtpServer = server.Address();
      test::WriteFileBytes(outboxPath, outbox);
      RemoveFile(sentPath);
      notifier.notices.clear();
      std::atomic<bool> ended{false};
      std::thread canceller;
      const auto start = std::chrono::steady_clock::now();
      Run([&](CancelToken cancel) {
        if (c.cancel)
          canceller = std::thread([&, cancel] {
            while (!ended && server.Received().empty())
              std::this_thread::sleep_for(std::chrono::milliseconds(5));  // between two looks
            cancel->store(true);
          });
        return MakeCurlSmtpClient(std::move(cancel), {}, c.timeoutMs);
      });
      ended = true;
      if (canceller.joinable()) canceller.join();
      // Far below the time-out of ten minutes: the cancel ended the wait, not the clock.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
      const std::string named =
          "\nThe send stopped at the message \"first\" to a@example.test; it and the messages "
          "after it stay in the Outbox.";
      EXPECT_EQ(notifier.notices,
                std::vector<test::Notice>{PlainMessage(
                    "Error connection: " +
                    (c.cancel ? c.reason : "Box \"box\", " + server.Address() + ": " + c.reason) +
                    named)});
      EXPECT_EQ(server.Received().size(), 1u);
      EXPECT_EQ(ReadFileBytes(outboxPath), outbox);
      EXPECT_TRUE(Read(sentPath).empty());
    }
  }
}

}  // namespace
}  // namespace wf

namespace wf {
namespace {

// No text of a mail can end its DATA phase early, for a server that takes a bare CR or LF for a
// line end as for one that does not: every line end goes out as CR LF and every line that starts
// with a dot gets one more.
TEST(DataPhaseText, NoTextEndsTheMailEarly) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ".\r\n"},
      {"end\r\n", "end\r\n.\r\n"},
      {"no line end", "no line end\r\n.\r\n"},
      {".first\r\nsecond", "..first\r\nsecond\r\n.\r\n"},
      {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"a\n.\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"a\r.\rb", "a\r\n..\r\nb\r\n.\r\n"},
      {"a\n.\r\nafter", "a\r\n..\r\nafter\r\n.\r\n"},
      {"a. b\r\n x.", "a. b\r\n x.\r\n.\r\n"},
  };
  for (const auto& [text, sent] : cases) EXPECT_EQ(DataPhaseText(text), sent) << text;
}

}  // namespace
}  // namespace wf
