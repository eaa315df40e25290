// The editor's Send through the whole client against aiosmtpd: what it refuses, what it asks
// before messages already waiting go out with the new one, and what it tells afterwards.
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"
#include "platform/Pauses.h"

#include "store/WfMessage.h"
#include "store/ui/FormEditMessageUnit.h"

#include "transfer/ui/FormConnectUnit.h"

#include "app/Application.h"
#include "app/Main.h"

#include "tests/app/WindowSteps.h"
#include "tests/support/QtApp.h"
#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"
#include "tests/transfer/TestServers.h"

namespace wf {
namespace {

using test::Notice;

// Clicks Save and Send in the editor and checks the Outbox and Sent files, the notices and the
// mails a local SMTP server took. SetUp describes box A on disk, then builds the main window and
// opens the editor through it, so a click runs the same path as in the program. The tests type a
// message, click, let Finish wait for the transfers and then check what is left. An expected
// question must have its answer armed before the click, because ClickSend returns only after the
// box is closed.
constexpr int kBoundMs = 60000;

// Answers the next question box as a user would: clicks the button with that caption once the
// box is up, and keeps its text.
void AnswerNextQuestion(const QString& button, std::string& text) {
  // The timer polls until a message box is up, because the box runs while the click that opened it
  // has not returned. Until then text must stay alive, as it is held by reference.
  auto* timer = new QTimer(QCoreApplication::instance());
  QObject::connect(timer, &QTimer::timeout, [timer, button, &text] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    // Stopped before the click, so one call answers one box; deleteLater because this lambda
    // belongs to the timer and is still running.
    timer->stop();
    timer->deleteLater();
    text = box->text().toStdString();
    // The caption must match exactly: with no match nothing is clicked, and the box stays up with
    // the timer already stopped.
    for (QAbstractButton* candidate : box->buttons())
      if (candidate->text() == button) QTest::mouseClick(candidate, Qt::LeftButton);
  });
  timer->start(10);
}

std::vector<std::string> Subjects(const std::string& path) {
  std::vector<std::string> subjects;
  test::RecordingNotifier quiet;
  ParseMessageFile(test::ReadFileBytes(path), quiet, [&](std::unique_ptr<TWfMessage> message) {
    subjects.push_back(message->subject);
  });
  return subjects;
}

class EditorSend : public ::testing::Test, public test::AppFirst {
 protected:
  void SetUp() override {
    test::EnsureQtApp<TApplication>();
    ASSERT_TRUE(sink.Running()) << sink.Log();
    test::WriteDovecotBox(dir, "127.0.0.1:1", sink.Address());
    form = std::make_unique<TMainForm>(notifier, pauses);
    form->AttachWindows(&editor, &connectWindow, nullptr);
    form->miWriteMess->trigger();
    ASSERT_TRUE(editor.isVisible());
  }
  void TearDown() override { editor.hide(); }

  std::string Outbox() const { return dir / "boxes/A/Outbox/message.wfmg"; }
  std::string Sent() const { return dir / "boxes/A/Sent/message.wfmg"; }

  void Type(const std::string& to, const std::string& subject) {
    editor.edTo->setText(QString::fromStdString(to));
    editor.edSubject->setText(QString::fromStdString(subject));
    editor.memoMessage->setPlainText("body of " + QString::fromStdString(subject));
  }
  void ClickSend() {
    QTest::mouseClick(editor.toolBar->widgetForAction(editor.actionSend), Qt::LeftButton);
  }
  void ClickSave() {
    QTest::mouseClick(editor.toolBar->widgetForAction(editor.actionSave), Qt::LeftButton);
  }
  void Finish() { ASSERT_TRUE(test::FinishTransfers(*form, kBoundMs)); }

  test::SmtpSink sink{{"refused@example.test"}};
  test::TempDir dir;
  test::ScopedCwd cwd{dir.path()};
  test::LockedNotifier notifier;
  NoPauses pauses;
  TFormConnect connectWindow;
  test::ShowCounter shown{&connectWindow};
  TFormEditMessage editor{notifier};
  // Declared last and so destroyed first, while the windows, the notifier and the pauses it was
  // given still exist.
  std::unique_ptr<TMainForm> form;
};

// Refused before anything is stored or sent; Save still stores what it is given.
TEST_F(EditorSend, AMessageWithoutRecipientIsRefusedAndNothingStored) {
  const Notice refused =
      test::WarningBox("The message has no recipient: type one into To: before sending.");
  // Nothing typed, blanks alone, and separators alone all count as no recipient.
  for (const char* to : {"", "   ", " ;, "}) {
    SCOPED_TRACE(std::string("To \"") + to + "\"");
    Type(to, "no one");
    ClickSend();
    Finish();
    EXPECT_EQ(notifier.Notices().back(), refused);
    EXPECT_FALSE(FileExists(Outbox()));
    EXPECT_FALSE(editor.IsSending());
    EXPECT_TRUE(editor.isVisible());
    EXPECT_EQ(editor.edSubject->text(), "no one");
  }
  EXPECT_EQ(notifier.Notices().size(), 3u);
  EXPECT_EQ(shown.shows, 0);
  EXPECT_TRUE(sink.Received().empty());
  ClickSave();
  // Save adds a record at each click, so a single one here shows that none of the three refused
  // sends left a copy.
  EXPECT_EQ(Subjects(Outbox()), std::vector<std::string>{"no one"});
}

// Two copies saved earlier: the Send says they go too, a Cancel stores and sends nothing, and
// after "Send all" the user is told that three went out.
TEST_F(EditorSend, MessagesWaitingInTheOutboxAreToldBeforeAndCountedAfter) {
  Type("bob@example.test", "first");
  ClickSave();
  // Save leaves the editor filled, so the second click adds an equal record and two messages wait.
  ClickSave();
  const std::string waiting = test::ReadFileBytes(Outbox());
  Type("carol@example.test", "new");

  std::string asked;
  AnswerNextQuestion("Cancel", asked);
  ClickSend();
  // Counts the two saved copies and not the new message, which is stored only after the question
  // is agreed to.
  EXPECT_EQ(asked, "2 more messages are waiting in the Outbox and will be sent with this one.");
  Finish();
  EXPECT_FALSE(editor.IsSending());
  EXPECT_EQ(test::ReadFileBytes(Outbox()), waiting);
  EXPECT_EQ(editor.edTo->text(), "carol@example.test");
  EXPECT_EQ(shown.shows, 0);

  asked.clear();
  AnswerNextQuestion("Send all", asked);
  ClickSend();
  EXPECT_FALSE(asked.empty());
  Finish();
  // This is the full list since the start, so the cancelled send told nothing. Two waiting plus
  // one new make three.
  EXPECT_EQ(notifier.Notices(), (std::vector<Notice>{{Notice::Box, "Information",
                                                      "3 messages were sent from the Outbox.",
                                                      NoticeIcon::Information}}));
  EXPECT_EQ(sink.Received().size(), 3u);
  EXPECT_EQ(Subjects(Sent()), (std::vector<std::string>{"first", "first", "new"}));
  EXPECT_FALSE(FileExists(Outbox()));
  EXPECT_FALSE(editor.isVisible());
}

// A send that stops at a message names it: a refused recipient, or a mail saved without one.
TEST_F(EditorSend, AStopNamesTheMessageItStoppedAt) {
  struct Case {
    const char* name;
    std::string to;
    std::string reason;
    std::string named;
  };
  const std::vector<Case> cases{
      {"a refused recipient", "bob@example.test, refused@example.test",
       "The server refused a recipient (550 5.1.1 Recipient refused)",
       "\"saved\" to bob@example.test, refused@example.test"},
      {"a mail saved without recipient", "", "The message has no recipient",
       "\"saved\" to no recipient"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before leaves saved and new in the Outbox; without this they would wait in the next
    // case too, and the send would stop at the old record.
    RemoveFile(Outbox());
    // Sink and notifier keep adding up across the cases, so each case looks only at what came
    // after these counts: the second starts at two notices.
    const size_t before = sink.Received().size();
    const size_t told = notifier.Notices().size();
    Type(c.to, "saved");
    ClickSave();
    Type("carol@example.test", "new");
    std::string asked;
    AnswerNextQuestion("Send all", asked);
    ClickSend();
    Finish();
    const std::vector<Notice> notices = notifier.Notices();
    EXPECT_EQ(std::vector<Notice>(notices.begin() + static_cast<long>(told), notices.end()),
              (std::vector<Notice>{
                  test::PlainMessage("Error connection: Box \"A\", " + sink.Address() + ": " +
                                     c.reason + "\nThe send stopped at the message " + c.named +
                                     "; it and the messages after it stay in the Outbox."),
                  test::WarningBox("The message was not sent. It is kept in the Outbox, ready "
                                   "for \"Send message\".")}));
    // One refused recipient holds back the whole mail, so bob gets nothing either, and the message
    // after it is not tried.
    EXPECT_EQ(sink.Received().size(), before);
    EXPECT_EQ(Subjects(Outbox()), (std::vector<std::string>{"saved", "new"}));
  }
}

}  // namespace
}  // namespace wf
