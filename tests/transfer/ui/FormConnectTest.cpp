#include <thread>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QWindow>
#include <gtest/gtest.h>

#include "transfer/ui/FormConnectUnit.h"

#include "tests/support/QtApp.h"

namespace wf {
namespace {

class FormConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { test::EnsureQtApp(); }
};

TEST_F(FormConnectTest, HasItsCaptionLayoutAndTexts) {
  TFormConnect form;
  EXPECT_EQ(form.windowTitle(), "Connect to server");
  EXPECT_EQ(form.size(), QSize(458, 170));
  EXPECT_EQ(form.minimumSize(), form.maximumSize());
  EXPECT_EQ(form.parentWidget(), nullptr);
  EXPECT_TRUE(form.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(form.isVisible());

  EXPECT_EQ(form.labelReport->text(), "Connecting to the server...");
  EXPECT_EQ(form.labelReport->pos(), QPoint(8, 16));
  EXPECT_EQ(form.labelNumMess->text(), "");
  EXPECT_EQ(form.labelNumMess->geometry(), QRect(8, 48, 441, 17));
  EXPECT_EQ(form.progressBar->geometry(), QRect(8, 91, 441, 25));
  EXPECT_EQ(form.progressBar->minimum(), 0);
  EXPECT_EQ(form.progressBar->maximum(), 100);
  EXPECT_EQ(form.btnCancel->text(), "Cancel");
  EXPECT_EQ(form.btnCancel->geometry(), QRect(168, 128, 121, 33));
}

TEST_F(FormConnectTest, CancelAndEscapeRunTheCancelHandlerAndClosingOnlyHides) {
  TFormConnect form;
  int cancels = 0;
  form.SetCancelHandler([&] { ++cancels; });
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

  QTest::mouseClick(form.btnCancel, Qt::LeftButton);
  EXPECT_EQ(cancels, 1);
  form.activateWindow();
  QTest::keyClick(&form, Qt::Key_Escape);
  EXPECT_EQ(cancels, 2);
  // Cancel keeps the window open: only the transfer's end hides it.
  EXPECT_TRUE(form.isVisible());

  form.close();
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(cancels, 2);
  // Still usable for the next transfer.
  form.ShowWindow();
  EXPECT_TRUE(form.isVisible());
  form.HideWindow();
}

TEST_F(FormConnectTest, LongReportWidensItsLabel) {
  TFormConnect form;
  const int before = form.labelReport->width();
  form.SetReport("Receiving the messages of a rather long box name from the server...");
  EXPECT_GT(form.labelReport->width(), before);
}

// The routines call the window from the transfer thread: nothing may touch a widget there, and
// the calls must land on the window's thread in the order they were made.
TEST_F(FormConnectTest, CallsFromAnotherThreadLandOnTheWindowThreadInOrder) {
  TFormConnect form;
  std::vector<QThread*> progressThreads;
  QObject::connect(
      form.progressBar, &QProgressBar::valueChanged, form.progressBar,
      [&](int) { progressThreads.push_back(QThread::currentThread()); }, Qt::DirectConnection);

  std::thread worker([&form] {
    form.SetReport("Getting message 1");
    form.SetNumMess("1 of 3");
    form.SetProgressRange(3);
    form.SetProgress(1);
    form.ShowWindow();
    form.SetProgress(2);
    form.SetReport("Done");
    form.HideWindow();
    form.ShowWindow();
  });
  worker.join();

  // Nothing has changed yet: every call waits for the window's thread.
  EXPECT_EQ(form.labelReport->text(), "Connecting to the server...");
  EXPECT_EQ(form.progressBar->maximum(), 100);
  EXPECT_FALSE(form.isVisible());

  QCoreApplication::processEvents();
  EXPECT_EQ(form.labelReport->text(), "Done");
  EXPECT_EQ(form.labelNumMess->text(), "1 of 3");
  EXPECT_EQ(form.progressBar->maximum(), 3);
  EXPECT_EQ(form.progressBar->value(), 2);
  EXPECT_TRUE(form.isVisible());  // the last of hide and show wins
  ASSERT_EQ(progressThreads.size(), 2u);
  for (QThread* thread : progressThreads) EXPECT_EQ(thread, form.thread());

  std::thread hider([&form] { form.HideWindow(); });
  hider.join();
  QCoreApplication::processEvents();
  EXPECT_FALSE(form.isVisible());
}

TEST_F(FormConnectTest, ReportTextIsNeverReadAsMarkup) {
  TFormConnect form;
  form.SetReport("<b>Error</b> <img src=\"http://127.0.0.1/x\">");
  EXPECT_EQ(form.labelReport->textFormat(), Qt::PlainText);
  EXPECT_EQ(form.labelReport->text(), "<b>Error</b> <img src=\"http://127.0.0.1/x\">");
}

// The box line stands between the count and the bar, in its own place, and takes its text from
// the transfer thread like the other calls.
TEST_F(FormConnectTest, BoxLineNamesTheBoxFromTheTransferThread) {
  TFormConnect form;
  EXPECT_EQ(form.labelBox->text(), "");
  EXPECT_EQ(form.labelBox->geometry(), QRect(8, 68, 441, 17));
  EXPECT_FALSE(form.labelBox->geometry().intersects(form.labelNumMess->geometry()));
  EXPECT_FALSE(form.labelBox->geometry().intersects(form.progressBar->geometry()));

  std::thread worker([&form] { form.SetBoxName("Work", "ana@example.test"); });
  worker.join();
  EXPECT_EQ(form.labelBox->text(), "");
  QCoreApplication::processEvents();
  EXPECT_EQ(form.labelBox->text(), "Box: Work <ana@example.test>");
  // The other texts stay as they were.
  EXPECT_EQ(form.labelReport->text(), "Connecting to the server...");
  EXPECT_EQ(form.windowTitle(), "Connect to server");

  form.SetBoxName("<b>Work</b>", "a@x");
  EXPECT_EQ(form.labelBox->textFormat(), Qt::PlainText);
  EXPECT_EQ(form.labelBox->text(), "Box: <b>Work</b> <a@x>");
  const std::string longName(300, 'w');
  form.SetBoxName(longName, "a@x");
  EXPECT_LE(form.labelBox->fontMetrics().horizontalAdvance(form.labelBox->text()),
            form.labelBox->width());
  EXPECT_EQ(form.labelBox->toolTip().toStdString(), "Box: " + longName + " <a@x>");
  form.SetBoxName("", "");
  EXPECT_EQ(form.labelBox->text(), "");
}

// Given an owner it becomes a child window of it: the window system keeps it above its owner. It
// keeps its frame and place, and the owner never deletes it.
TEST_F(FormConnectTest, OwnerWindowKeepsItAboveAndDoesNotOwnIt) {
  TFormConnect form;
  const QPoint place = form.pos();
  const Qt::WindowFlags flags = form.windowFlags();
  {
    QWidget owner;
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    form.SetOwnerWindow(&owner);
    EXPECT_EQ(form.parentWidget(), &owner);
    EXPECT_TRUE(form.isWindow());
    EXPECT_EQ(form.windowFlags(), flags);
    EXPECT_EQ(form.pos(), place);
    EXPECT_FALSE(form.isVisible());
    form.ShowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ASSERT_NE(form.windowHandle(), nullptr);
    EXPECT_EQ(form.windowHandle()->transientParent(), owner.windowHandle());
    EXPECT_EQ(form.size(), QSize(458, 170));
    // Hidden, it leaves the keys to its owner, also when a quick transfer hid it before its
    // own activation arrived.
    form.HideWindow();
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), &owner);
    form.ShowWindow();
    form.HideWindow();
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), &owner);
    form.ShowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    // Taken back while shown: still shown, a window of its own again.
    form.SetOwnerWindow(nullptr);
    EXPECT_EQ(form.parentWidget(), nullptr);
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.windowFlags(), flags);
  }
  form.HideWindow();
  EXPECT_FALSE(form.isVisible());
}

}  // namespace
}  // namespace wf
