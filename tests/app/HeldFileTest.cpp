// A failure's box of the message side waits for the user while a real send and a real receive
// end: neither may find a folder file held by the command that shows the box.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "store/FolderView.h"
#include "store/WfMessage.h"

#include "transfer/Clients.h"
#include "transfer/GetMessThread.h"

#include "tests/store/FakeMainWindow.h"
#include "tests/support/FullDisk.h"
#include "tests/support/Recorders.h"
#include "tests/support/RecordingView.h"
#include "tests/support/TempDir.h"
#include "tests/transfer/SteppedSmtp.h"
#include "tests/transfer/TestServers.h"

namespace wf {
namespace {

using test::ErrorBox;
using test::Notice;
using test::ReadFileBytes;
using test::WriteFileBytes;

constexpr auto kBound = std::chrono::seconds(60);

class HeldFile : public ::testing::Test, public test::StoreFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(smtp.Running()) << smtp.Log();
    ASSERT_TRUE(dovecot.Running()) << dovecot.Log();
  }

  TransferContext Context(SmtpFactory makeSmtp = nullptr) {
    TransferContext context;
    context.box = TMailBox({"Work", test::DovecotServer::kUser, test::DovecotServer::kPassword,
                            dovecot.Address(), smtp.Address(), "n", dir / "boxes/"},
                           false);
    context.view = &transferView;
    context.notifier = &transferNotifier;
    context.pauses = &pauses;
    context.makeSmtp = std::move(makeSmtp);
    return context;
  }

  static std::vector<std::string> SubjectsIn(const std::string& path) {
    std::vector<std::string> subjects;
    test::RecordingNotifier quiet;
    ParseMessageFile(ReadFileBytes(path), quiet,
                     [&](std::unique_ptr<TWfMessage> m) { subjects.push_back(m->subject); });
    EXPECT_TRUE(quiet.notices.empty());
    return subjects;
  }

  std::string Outbox() const { return MessageFile("Work", "Outbox"); }
  std::string Sent() const { return MessageFile("Work", "Sent"); }

  test::SmtpSink smtp;
  test::DovecotServer dovecot;
  test::RecordingView transferView;
  test::LockedNotifier transferNotifier;
};

std::string Outgoing(const std::string& subject) {
  return RecordText("message id", "", "bob@example.test", subject, "01/01/24", subject + " body");
}

// The send has delivered all three messages of the Outbox when the user's delete in it is
// refused by a full disk; while that box is up the send files its last Sent copy and takes what
// it sent out of the Outbox.
TEST_F(HeldFile, DeleteRefusedOnAFullDiskWhileASendEnds) {
  test::FullDisk disk(Folder("Work", "Outbox"));
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  WriteFileBytes(Outbox(), Outgoing("one") + Outgoing("two") + Outgoing("three"));
  ASSERT_TRUE(disk.Fill());

  std::promise<void> paused;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  std::thread send([&] {
    TGetMessThread thread(Context([&](CancelToken cancel) -> std::unique_ptr<SmtpClient> {
      // Stops after the last message went out until the test lets it end.
      return std::make_unique<test::SteppedSmtp>(MakeCurlSmtpClient(std::move(cancel)),
                                                 [&paused, resumed](int sent) {
                                                   if (sent != 3) return;
                                                   paused.set_value();
                                                   resumed.wait();
                                                 });
    }));
    thread.SetGetMess(false);
    thread.Execute();
  });
  auto sendPaused = paused.get_future();
  if (sendPaused.wait_for(kBound) != std::future_status::ready) {
    resume.set_value();
    send.join();
    FAIL() << "the send never reached its last message";
  }

  ListNode(kWorkOutbox);
  window.selectedGridRow = 2;
  notifier.notices.clear();
  bool sendEnded = false;
  notifier.whileShown = [&](const Notice&) {
    if (sendEnded) return;
    resume.set_value();
    send.join();  // the send ends while the box is up
    sendEnded = true;
  };
  view.actionDelMessExecute();
  notifier.whileShown = nullptr;
  if (!sendEnded) {
    resume.set_value();
    send.join();
  }
  ASSERT_TRUE(sendEnded) << "no box was shown";
  EXPECT_EQ(notifier.notices[0], ErrorBox("Unable to write data to message file  "));
  EXPECT_TRUE(transferNotifier.Notices().empty());
  EXPECT_EQ(smtp.Received().size(), 3u);
  EXPECT_EQ(SubjectsIn(Sent()), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_FALSE(FileExists(Outbox())) << "the Outbox kept what was sent: it would go out again";
}

// The user's delete in the Inbox cannot make its rewrite; while that box is up a receive fetches
// a new message and appends it to the same Inbox.
TEST_F(HeldFile, DeleteRefusedInTheInboxWhileAReceiveEnds) {
  const std::string inbox = test::NumberedRecord("1") + test::NumberedRecord("2");
  ListInbox(inbox, 2);
  dovecot.Deliver(test::Mail("fetched meanwhile", "new\r\n"));
  bool refused = false;
  testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
    if (refused || op != testing::FileOp::Create || path != Inbox() + ".tmp") return false;
    refused = true;
    return true;
  });
  bool received = false;
  notifier.whileShown = [&](const Notice&) {
    if (received) return;
    received = true;
    TGetMessThread thread(Context());
    thread.SetGetMess(true);
    thread.Execute();
  };
  view.actionDelMessExecute();
  notifier.whileShown = nullptr;
  testing::SetFileFault(nullptr);
  ASSERT_TRUE(received) << "no box was shown";
  EXPECT_EQ(notifier.notices[0], ErrorBox("Unable to create new message file  "));
  EXPECT_TRUE(transferNotifier.Notices().empty());
  EXPECT_EQ(SubjectsIn(Inbox()),
            (std::vector<std::string>{"subject 1", "subject 2", "fetched meanwhile"}));
}

}  // namespace
}  // namespace wf
