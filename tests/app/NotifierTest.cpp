/*
 * Checks that boxes reported through a notifier come up on the window thread with the right
 * caption, icon and text, and that work handed over from another thread runs there while its
 * caller waits. The fixture gives QtNotifier a callback that records a box instead of running it,
 * so no click is needed. Tests that expect work to be served start a worker, poll an atomic flag
 * with qWaitFor, which keeps events running, and join afterwards. Joining first would block the
 * very thread the worker is waiting for.
 */
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include "app/Application.h"
#include "app/QtNotifier.h"
#include "app/UiPauses.h"
#include "app/UiThread.h"

#include "tests/support/QtApp.h"
#include "tests/support/Recorders.h"

namespace wf {
namespace {

// What a box would have shown, recorded instead of run.
struct ShownBox {
  QMessageBox::Icon icon;
  std::string caption;
  std::string text;
  Qt::TextFormat format;
  std::vector<std::string> buttons;
  bool hasParent;
  QThread* thread;
};

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { test::EnsureQtApp<TApplication>(); }

  // The callback uses members declared below notifier, which are built after it. That holds
  // because it captures just this and touches them when a box is reported, not while the fixture
  // is being built.
  QtNotifier notifier{[this](QMessageBox& box) {
    ShownBox shown{
        box.icon(), box.windowTitle().toStdString(), box.text().toStdString(), box.textFormat(),
        {},         box.parentWidget() != nullptr,   QThread::currentThread()};
    for (QAbstractButton* button : box.buttons())
      shown.buttons.push_back(button->text().toStdString());
    // Stores true while callerReturned is still unset, which is how a test sees that the reporting
    // thread was held until the box was done.
    shownWhileCallerWaited.push_back(!callerReturned.load());
    boxes.push_back(shown);
  }};
  std::vector<ShownBox> boxes;
  std::vector<bool> shownWhileCallerWaited;
  std::atomic<bool> callerReturned{false};
};

TEST_F(NotifierTest, ShowsCaptionIconAndOkWithoutParent) {
  struct Case {
    std::function<void(Notifier&)> report;
    QMessageBox::Icon icon;
    std::string caption;
    std::string text;
  };
  // A warning is expected with the Information icon, and a plain message with no icon and the
  // program's name as its caption.
  const std::vector<Case> cases{
      {[](Notifier& n) { ShowError(n, "Unable to open message file  "); }, QMessageBox::Critical,
       "Error", "Unable to open message file  "},
      {[](Notifier& n) { ShowWarning(n, "There is no selected boxes"); }, QMessageBox::Information,
       "Warning", "There is no selected boxes"},
      {[](Notifier& n) { n.ShowMessage("Error connection: <b>refused</b>"); }, QMessageBox::NoIcon,
       "Wrenfield", "Error connection: <b>refused</b>"},
  };
  for (const Case& c : cases) {
    boxes.clear();
    c.report(notifier);
    // Must stop the test on failure, because boxes[0] is read next.
    ASSERT_EQ(boxes.size(), 1u) << c.text;
    EXPECT_EQ(boxes[0].icon, c.icon) << c.text;
    EXPECT_EQ(boxes[0].caption, c.caption);
    // Trailing blanks belong to the texts, and outside text is never read as markup.
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].format, Qt::PlainText);
    EXPECT_EQ(boxes[0].buttons, (std::vector<std::string>{"OK"}));
    EXPECT_FALSE(boxes[0].hasParent);
    EXPECT_EQ(boxes[0].thread, qApp->thread());
  }
}

TEST_F(NotifierTest, ReportFromAnotherThreadIsShownOnTheWindowThreadAndWaitsForOk) {
  std::thread worker([this] {
    ShowError(notifier, "Unable write data to message file  ");
    callerReturned = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([this] { return callerReturned.load(); }, 30000));
  worker.join();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].thread, qApp->thread());
  EXPECT_EQ(boxes[0].text, "Unable write data to message file  ");
  // The worker was still inside the call while the box was up.
  EXPECT_EQ(shownWhileCallerWaited, std::vector<bool>{true});
}

TEST_F(NotifierTest, ClosedCallsReleaseAWaitingThreadWithoutShowingAnything) {
  // Closing comes before the worker starts, so its call is made when calls are already closed and
  // the join below can return without events being served.
  CloseUiThreadCalls();
  std::thread worker([this] { ShowError(notifier, "never shown"); });
  worker.join();  // returns although the window thread never served the call
  // Runs whatever might still be queued, so that an empty list also rules out a box shown late.
  QCoreApplication::processEvents();
  // The closed state is not part of the fixture, so it is undone here for the tests that follow.
  ReopenUiThreadCalls();
  EXPECT_TRUE(boxes.empty());
}

TEST(UiThreadCalls, WorkRunsOnTheWindowThreadAndTheCallerGetsItsEffects) {
  test::EnsureQtApp<TApplication>();
  std::atomic<bool> done{false};
  QThread* ranOn = nullptr;
  int value = 0;
  std::thread worker([&] {
    EXPECT_TRUE(RunOnUiThreadAndWait([&] {
      ranOn = QThread::currentThread();
      value = 42;
    }));
    EXPECT_EQ(value, 42);  // the call returned only after the work ran
    done = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 30000));
  worker.join();
  EXPECT_EQ(ranOn, qApp->thread());
}

TEST(UiThreadCalls, ThrowingWorkStillReleasesItsCaller) {
  test::EnsureQtApp<TApplication>();
  // The application object is shared by the whole process and may have been made by another test
  // as a different class, which has no exception notifier to set.
  auto* app = dynamic_cast<TApplication*>(qApp);
  if (app == nullptr) GTEST_SKIP() << "another test made a plain QApplication first";
  test::RecordingNotifier recorder;
  app->SetExceptionNotifier(&recorder);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    RunOnUiThreadAndWait([] { throw std::runtime_error("handler failed"); });
    done = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 30000));
  worker.join();
  // The recorder is a local of this test, so the application must drop its pointer before the test
  // ends.
  app->SetExceptionNotifier(nullptr);
  // The application object reported it and its message loop went on.
  EXPECT_EQ(recorder.notices, (std::vector<test::Notice>{{test::Notice::Box, "Wrenfield",
                                                          "handler failed", NoticeIcon::Error}}));
}

TEST(UiPausesTest, WindowThreadKeepsServingEventsDuringAPause) {
  test::EnsureQtApp<TApplication>();
  bool served = false;
  // A queued call waits in the event queue even when posted from the same thread, so served turns
  // true only if the pause processes events.
  QMetaObject::invokeMethod(
      qApp, [&] { served = true; }, Qt::QueuedConnection);
  UiPauses pauses;
  pauses.Pause(1);
  EXPECT_TRUE(served);

  // On another thread a pause only blocks that thread.
  bool otherServed = false;
  QMetaObject::invokeMethod(
      qApp, [&] { otherServed = true; }, Qt::QueuedConnection);
  std::thread worker([&] { pauses.Pause(1); });
  // The join blocks the window thread without serving events, so the queued call must still be
  // waiting until processEvents below.
  worker.join();
  EXPECT_FALSE(otherServed);
  QCoreApplication::processEvents();
  EXPECT_TRUE(otherServed);
}

}  // namespace
}  // namespace wf
