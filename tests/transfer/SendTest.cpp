// Sending the Outbox against a real aiosmtpd server.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/DateText.h"
#include "platform/FileLayer.h"

#include "transfer/GetMessThread.h"

#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"
#include "tests/transfer/TestServers.h"

namespace wf {
namespace {

using test::ErrorBox;
using test::PlainMessage;
using test::ReadFileBytes;
using test::WarningBox;
using ::testing::ElementsAre;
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

// Around a real client: runs a step of the test right after a given message went out.
class SteppedSmtp final : public SmtpClient {
 public:
  SteppedSmtp(std::unique_ptr<SmtpClient> real, std::function<void(int)> after)
      : real_(std::move(real)), after_(std::move(after)) {}
  void Connect(const std::string& host, const std::string& userId) override {
    real_->Connect(host, userId);
  }
  bool Connected() const override { return real_->Connected(); }
  void Disconnect() override { real_->Disconnect(); }
  void SendMail(const OutgoingMail& mail) override {
    real_->SendMail(mail);
    after_(++sent_);
  }

 private:
  std::unique_ptr<SmtpClient> real_;
  std::function<void(int)> after_;
  int sent_ = 0;
};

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
      context.box = TMailBox(
          {"box", "alice@example.test", "pw", "127.0.0.1:1", server_->Address(), "n", dir.path()},
          false);
    context.view = &view;
    context.notifier = &notifier;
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
  const std::string outboxPath = dir / "box/Outbox/message.wfmg";
  const std::string sentPath = dir / "box/Sent/message.wfmg";
  test::RecordingNotifier notifier;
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
  ASSERT_EQ(notifier.notices.size(), 1u);
  EXPECT_EQ(notifier.notices[0].kind, test::Notice::Plain);
  EXPECT_THAT(notifier.notices[0].text, ::testing::StartsWith("Error connection: "));
  EXPECT_EQ(view.Events().back(), "hide");
  EXPECT_EQ(server_->Received().size(), 1u);
  EXPECT_THAT(Subjects(Read(sentPath)), ElementsAre("first"));
  auto outbox = Read(outboxPath);
  EXPECT_THAT(Subjects(outbox), ElementsAre("second", "third"));
  EXPECT_EQ(outbox[0].messageId, "message id");
  EXPECT_EQ(outbox[0].date, "01/01/24");
}

TEST_F(SendToSink, SaveDuringTheSendLandsInTheOutbox) {
  test::WriteFileBytes(outboxPath, Records({{"", "bob@example.test", "first", "1"},
                                            {"", "bob@example.test", "second", "2"}}));
  const std::string saved = Records({{"", "bob@example.test", "saved meanwhile", "3"}});
  Run([&](CancelToken cancel) -> std::unique_ptr<SmtpClient> {
    return std::make_unique<SteppedSmtp>(MakeCurlSmtpClient(cancel), [&](int sent) {
      if (sent != 1) return;
      // What the editor's save does: append under the Outbox's path lock.
      auto lock = LockPath(outboxPath);
      File file = File::Open(outboxPath, OpenMode::Write);
      ASSERT_TRUE(file.IsOpen() && file.SeekEnd() && file.Write(saved));
    });
  });
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_EQ(server_->Received().size(), 2u);
  EXPECT_THAT(Subjects(Read(sentPath)), ElementsAre("first", "second"));
  EXPECT_EQ(ReadFileBytes(outboxPath), saved);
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
