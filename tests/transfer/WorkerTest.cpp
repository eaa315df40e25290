// The transfer worker: one transfer at a time in the order asked for, and Cancel.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transfer/TransferWorker.h"

#include "tests/support/Recorders.h"
#include "tests/support/RecordingView.h"
#include "tests/support/TempDir.h"
#include "tests/transfer/TestServers.h"

namespace wf {
namespace {

using test::PlainMessage;
using test::WarningBox;
using ::testing::ElementsAre;

// These tests drive a TransferWorker against real loopback servers and judge it by what it leaves
// behind: recorded notices, view events, listing calls and the stored inbox file. Requests queue
// up and run off the test's thread, so a test calls WaitIdle or lets the worker be destroyed
// before it reads the results. The silent server holds a transfer in its network wait, which gives
// Cancel and the destructor something to interrupt.
class Worker : public ::testing::Test {
 protected:
  TMailBox Box(const std::string& pop) const {
    // Port 1 fills the SMTP place because each request made with a box here is a receive.
    return TMailBox({"box", test::DovecotServer::kUser, test::DovecotServer::kPassword, pop,
                     "127.0.0.1:1", "n", dir.path()},
                    false);
  }

  test::TempDir dir;
  test::RecordingNotifier notifier;
  test::RecordingView view;
  NoPauses pauses;
  // Atomic because the callback that raises it belongs to a worker running beside the test's
  // thread.
  std::atomic<int> listings{0};
};

TEST_F(Worker, TransfersRunOneAfterAnotherInTheOrderAskedFor) {
  test::DovecotServer server;
  ASSERT_TRUE(server.Running()) << server.Log();
  std::filesystem::create_directories(dir / "box/Inbox");
  server.Deliver(test::Mail("only", "x\r\n"));
  // Declared outside the worker's block, so the pointer given to Request outlives the worker.
  TMailBox box = Box(server.Address());
  {
    TransferWorker worker(view, notifier, pauses, [&] { ++listings; });
    worker.Cancel();  // nothing runs: reaches no later transfer
    worker.Request(true, &box);
    worker.Request(false, nullptr);
    worker.Request(true, &box);
    worker.WaitIdle();
  }
  EXPECT_EQ(notifier.notices, std::vector<test::Notice>{WarningBox("There is no selected boxes")});
  // Three requests, two calls: the one without a box adds none.
  EXPECT_EQ(listings.load(), 2);
  auto windows = view.EventsStartingWith("show");
  auto hides = view.EventsStartingWith("hide");
  EXPECT_EQ(windows.size(), 2u);
  EXPECT_EQ(hides.size(), 2u);
  std::vector<std::string> order;
  for (const auto& event : view.Events())
    if (event == "show" || event == "hide" || event == "progress:0") order.push_back(event);
  // The lone "progress:0" in the middle is the request without a box: it took its turn between the
  // two receives but opened no window.
  EXPECT_THAT(
      order, ElementsAre("progress:0", "show", "hide", "progress:0", "progress:0", "show", "hide"));
  std::string inbox = test::ReadFileBytes(dir / "box/Inbox/message.wfmg");
  EXPECT_EQ(inbox.find("beginofmessagewf"), inbox.rfind("beginofmessagewf"));  // stored once
}

TEST_F(Worker, CancelEndsAWaitOnASilentServer) {
  test::ScriptedPop3 silent({});
  silent.Silent();
  TMailBox box = Box(silent.Address());
  TransferWorker worker(view, notifier, pauses, [&] { ++listings; });
  worker.Request(true, &box);
  // Waits for the transfer to be inside its network wait (bounded).
  for (int i = 0; i < 6000 && silent.Connections() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above also ends after 6000 waits of 5 ms, about 30 seconds, so this tells a
  // connection from a timeout.
  ASSERT_EQ(silent.Connections(), 1);
  worker.Cancel();
  worker.WaitIdle();
  EXPECT_EQ(notifier.notices, std::vector<test::Notice>{
                                  PlainMessage("Error connection: The transfer was cancelled")});
  EXPECT_EQ(view.Events().back(), "hide");
  // A cancelled transfer does not reach the listing callback.
  EXPECT_EQ(listings.load(), 0);
}

TEST_F(Worker, DestructionCancelsTheRunningTransfer) {
  test::ScriptedPop3 silent({});
  silent.Silent();
  TMailBox box = Box(silent.Address());
  {
    TransferWorker worker(view, notifier, pauses, [&] { ++listings; });
    worker.Request(true, &box);
    worker.Request(true, &box);  // never starts
    for (int i = 0; i < 6000 && silent.Connections() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A second connection or a second "show" would mean the queued request had started.
  EXPECT_EQ(silent.Connections(), 1);
  EXPECT_EQ(view.EventsStartingWith("show").size(), 1u);
}

}  // namespace
}  // namespace wf
