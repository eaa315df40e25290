#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include "platform/DateText.h"
#include "platform/FileLayer.h"

#include "store/WfMessage.h"
#include "store/ui/FormEditMessageUnit.h"

#include "tests/support/QtApp.h"
#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ReadFileBytes;
using test::Shown;

// Action texts in order as shown, separators as "|".
std::vector<std::string> Texts(const QList<QAction*>& actions) {
  std::vector<std::string> texts;
  for (QAction* action : actions) {
    texts.push_back(action->isSeparator() ? "|" : Shown(action->text()));
  }
  return texts;
}

// The Alt key of each caption's mnemonic, as letters ("-" where there is none).
std::string Mnemonics(const QList<QAction*>& actions) {
  std::string keys;
  for (QAction* action : actions) {
    if (action->isSeparator()) continue;
    const QKeySequence key = QKeySequence::mnemonic(action->text());
    keys += key.isEmpty() ? std::string("-") : key.toString().toStdString().substr(4);
  }
  return keys;
}

bool Greyed(TFormEditMessage& editor) {
  return !editor.centralWidget()->isEnabled() && !editor.actionSave->isEnabled() &&
         !editor.actionSend->isEnabled();
}

// The editor shown and active, so that its keys reach it as a user's would.
void ShowActive(TFormEditMessage& editor) {
  editor.show();
  editor.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
}

class Editor : public ::testing::Test, private test::AppFirst {
 protected:
  Editor() {
    ForceDirectories(dir / "Work/Outbox");
    SetDateTextProvider([] { return std::string("22.12.2025"); });
    editor.SetBoxFolder(dir / "Work/");
    // Messages already waiting go out with the new one unless a test answers otherwise.
    editor.SetSendAllQuestion([this](const QString& text) {
      questions.push_back(text.toStdString());
      return true;
    });
  }
  ~Editor() override { SetDateTextProvider(nullptr); }

  std::string Outbox() const { return dir / "Work/Outbox/message.wfmg"; }

  test::TempDir dir;
  test::RecordingNotifier notifier;
  TFormEditMessage editor{notifier};
  std::vector<std::string> questions;
};

TEST_F(Editor, WindowLayout) {
  EXPECT_EQ(editor.windowTitle(), "Edit message");
  EXPECT_EQ(editor.size(), QSize(544, 375));
  EXPECT_EQ(editor.parentWidget(), nullptr);
  EXPECT_TRUE(editor.isWindow());
  EXPECT_EQ(
      Texts(editor.toolBar->actions()),
      (std::vector<std::string>{"|", "Send", "Save", "|", "Cut", "Copy", "Paste", "|", "Exit"}));
  for (QAction* action : editor.toolBar->actions()) {
    if (!action->isSeparator()) {
      EXPECT_EQ(action->toolTip().toStdString(), Shown(action->text()));
      // The tool buttons show the caption without its mnemonic mark.
      auto* button = qobject_cast<QToolButton*>(editor.toolBar->widgetForAction(action));
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->text().toStdString(), Shown(action->text()));
    }
  }
  const auto menus = editor.menuBar()->actions();
  ASSERT_EQ(menus.size(), 2);
  EXPECT_EQ(Texts(menus), (std::vector<std::string>{"File", "Edit"}));
  EXPECT_EQ(Mnemonics(menus), "FE");
  EXPECT_EQ(Texts(menus[0]->menu()->actions()),
            (std::vector<std::string>{"Send", "Save", "|", "Exit"}));
  EXPECT_EQ(Mnemonics(menus[0]->menu()->actions()), "ESX");
  EXPECT_EQ(Texts(menus[1]->menu()->actions()), (std::vector<std::string>{"Cut", "Copy", "Paste"}));
  EXPECT_EQ(Mnemonics(menus[1]->menu()->actions()), "TCP");
  EXPECT_EQ(editor.actionSave->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
  EXPECT_EQ(editor.actionSend->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Return));
  EXPECT_EQ(editor.lblFrom->text(), "From:");
  EXPECT_EQ(editor.lblTo->text(), "To:");
  EXPECT_EQ(editor.lblSubject->text(), "Subject:");
  EXPECT_EQ(editor.edFrom->palette().color(QPalette::Base),
            editor.edFrom->palette().color(QPalette::Button));
  // Tab order: body, From, To, Subject.
  EXPECT_EQ(test::NextTabStop(editor.memoMessage), editor.edFrom);
  EXPECT_EQ(test::NextTabStop(editor.edFrom), editor.edTo);
  EXPECT_EQ(test::NextTabStop(editor.edTo), editor.edSubject);
  // The inputs stretch with the window.
  const int width = editor.edFrom->width();
  editor.resize(744, 475);
  editor.show();
  QApplication::processEvents();
  EXPECT_EQ(editor.edFrom->width(), width + 200);
  EXPECT_GT(editor.memoMessage->height(), 200);
}

TEST_F(Editor, SaveActionAppendsTheTypedMessage) {
  editor.edFrom->setText("ann@x");
  editor.edTo->setText("bob@y");
  editor.edSubject->setText(
      QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                        "e"));
  editor.memoMessage->setPlainText("first\nsecond");
  editor.actionSave->trigger();
  editor.actionSave->trigger();
  EXPECT_TRUE(notifier.notices.empty());
  const std::string record = RecordText("message id", "ann@x", "bob@y",
                                        "Gr\xC3\xBC\xC3\x9F"
                                        "e",
                                        "22.12.2025", "first\r\nsecond");
  EXPECT_EQ(ReadFileBytes(Outbox()), record + record);
  // The inputs keep their text.
  EXPECT_EQ(editor.edFrom->text(), "ann@x");
}

TEST_F(Editor, SendSavesAndAsksForTheBoxToBeSent) {
  QSignalSpy sent(&editor, &TFormEditMessage::sendRequested);
  editor.OpenFor(dir / "Work/");
  editor.edTo->setText("bob@y");
  editor.actionSend->trigger();
  ASSERT_EQ(sent.count(), 1);
  EXPECT_EQ(sent[0][0].toString().toStdString(), dir / "Work/");
  const std::string saved = ReadFileBytes(Outbox());
  EXPECT_EQ(saved, RecordText("message id", "", "bob@y", "", "22.12.2025", ""));

  // Until the send ends the window stays with its text, greyed: no key or command saves again.
  EXPECT_TRUE(editor.IsSending());
  EXPECT_TRUE(editor.isVisible());
  EXPECT_TRUE(Greyed(editor));
  EXPECT_EQ(editor.edTo->text(), "bob@y");
  editor.actionSend->trigger();
  editor.actionSave->trigger();
  editor.actionSendExecute();
  EXPECT_EQ(sent.count(), 1);
  EXPECT_EQ(ReadFileBytes(Outbox()), saved);
  EXPECT_TRUE(notifier.notices.empty());

  // A save that fails sends nothing and keeps the window as it was.
  editor.SendEnded(false);
  editor.OpenFor(dir / "Gone/");
  editor.edTo->setText("carol@z");
  editor.actionSend->trigger();
  EXPECT_EQ(sent.count(), 1);
  EXPECT_FALSE(editor.IsSending());
  EXPECT_FALSE(Greyed(editor));
  EXPECT_TRUE(editor.isVisible());
  EXPECT_EQ(editor.edTo->text(), "carol@z");
  EXPECT_EQ(notifier.notices,
            std::vector<test::Notice>{test::ErrorBox("Unable to create message file  ")});
  editor.hide();
}

// However the send ended, the message has left the editor: it is in the Outbox or gone out.
TEST_F(Editor, EndOfTheSendEmptiesAndHidesTheEditorAndTellsWhenTheMessageStayed) {
  const test::Notice kept = test::WarningBox(
      "The message was not sent. It is kept in the Outbox, ready for \"Send message\".");
  for (bool keptInOutbox : {false, true}) {
    notifier.notices.clear();
    editor.OpenFor(dir / "Work/");
    editor.edFrom->setText("ann@x");
    editor.edTo->setText("bob@y");
    editor.edSubject->setText("subject");
    editor.memoMessage->setPlainText("first\nsecond");
    editor.actionSend->trigger();
    ASSERT_TRUE(editor.IsSending());

    editor.SendEnded(keptInOutbox);
    EXPECT_FALSE(editor.isVisible()) << keptInOutbox;
    EXPECT_FALSE(editor.IsSending());
    EXPECT_FALSE(Greyed(editor));
    for (QLineEdit* line : {editor.edFrom, editor.edTo, editor.edSubject}) {
      EXPECT_TRUE(line->text().isEmpty()) << keptInOutbox;
    }
    EXPECT_TRUE(editor.memoMessage->toPlainText().isEmpty());
    EXPECT_EQ(notifier.notices,
              keptInOutbox ? std::vector<test::Notice>{kept} : std::vector<test::Notice>{});

    // An answer for no send of its own changes nothing.
    editor.OpenFor(dir / "Work/");
    editor.edTo->setText("typed since");
    editor.SendEnded(true);
    EXPECT_TRUE(editor.isVisible());
    EXPECT_EQ(editor.edTo->text(), "typed since");
    EXPECT_EQ(notifier.notices.size(), keptInOutbox ? 1u : 0u);
    editor.edTo->clear();
    editor.hide();
  }
}

// Send asks before the messages already waiting go out with this one; a No stores and sends
// nothing.
TEST_F(Editor, SendAsksAboutTheMessagesWaitingAndANoStoresNothing) {
  QSignalSpy sent(&editor, &TFormEditMessage::sendRequested);
  editor.SetSendAllQuestion([this](const QString& text) {
    questions.push_back(text.toStdString());
    return false;
  });
  editor.OpenFor(dir / "Work/");
  editor.edTo->setText("bob@y");
  const std::vector<std::pair<int, std::string>> cases{
      {1, "1 more message is waiting in the Outbox and will be sent with this one."},
      {2, "2 more messages are waiting in the Outbox and will be sent with this one."},
  };
  for (const auto& [waiting, asked] : cases) {
    questions.clear();
    editor.actionSave->trigger();
    const std::string before = ReadFileBytes(Outbox());
    editor.actionSend->trigger();
    EXPECT_EQ(questions, std::vector<std::string>{asked});
    EXPECT_EQ(ReadFileBytes(Outbox()), before);
    EXPECT_EQ(sent.count(), 0);
    EXPECT_FALSE(editor.IsSending());
  }
  EXPECT_TRUE(notifier.notices.empty());
  editor.hide();
}

TEST_F(Editor, KeysSendSaveAndMoveThroughTheInputs) {
  QSignalSpy sent(&editor, &TFormEditMessage::sendRequested);
  ShowActive(editor);
  editor.memoMessage->setFocus();
  ASSERT_TRUE(editor.memoMessage->hasFocus());

  // Ctrl+Tab types a tab into the body; Tab goes on to From, To and Subject.
  QTest::keyClicks(editor.memoMessage, "a");
  QTest::keyClick(editor.memoMessage, Qt::Key_Tab, Qt::ControlModifier);
  QTest::keyClicks(editor.memoMessage, "b");
  EXPECT_EQ(editor.memoMessage->toPlainText(), "a\tb");
  EXPECT_TRUE(editor.memoMessage->hasFocus());
  QTest::keyClick(editor.memoMessage, Qt::Key_Tab);
  EXPECT_TRUE(editor.edFrom->hasFocus());
  EXPECT_EQ(editor.memoMessage->toPlainText(), "a\tb");
  QTest::keyClick(editor.edFrom, Qt::Key_Tab);
  EXPECT_TRUE(editor.edTo->hasFocus());
  QTest::keyClick(editor.edTo, Qt::Key_Tab);
  EXPECT_TRUE(editor.edSubject->hasFocus());
  QTest::keyClick(editor.edSubject, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(editor.edTo->hasFocus());

  // Ctrl+S saves, from any input.
  editor.edTo->setText("bob@y");
  QTest::keyClick(editor.edTo, Qt::Key_S, Qt::ControlModifier);
  const std::string once = RecordText("message id", "", "bob@y", "", "22.12.2025", "a\tb");
  EXPECT_EQ(ReadFileBytes(Outbox()), once);
  EXPECT_EQ(sent.count(), 0);

  // Ctrl+Return (or Ctrl+Enter on the number pad) sends: from the body, without a new line.
  editor.memoMessage->setFocus();
  QTest::keyClick(editor.memoMessage, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(sent.count(), 1);
  EXPECT_EQ(editor.memoMessage->toPlainText(), "a\tb");
  EXPECT_EQ(ReadFileBytes(Outbox()), once + once);
  editor.SendEnded(false);
  ShowActive(editor);
  editor.edTo->setText("bob@y");
  editor.edSubject->setText("pad");
  editor.edSubject->setFocus();
  QTest::keyClick(editor.edSubject, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
  EXPECT_EQ(sent.count(), 2);
  editor.SendEnded(false);
  EXPECT_TRUE(notifier.notices.empty());
}

TEST_F(Editor, ExitAndCloseHideAndKeepEverything) {
  editor.OpenFor(dir / "Work/");
  ASSERT_TRUE(editor.isVisible());
  editor.edTo->setText("kept");
  editor.actionExit->trigger();
  EXPECT_FALSE(editor.isVisible());
  editor.OpenFor(dir / "Home/");
  EXPECT_TRUE(editor.isVisible());
  EXPECT_EQ(editor.GetBoxFolder(), dir / "Home/");
  editor.close();
  EXPECT_FALSE(editor.isVisible());
  EXPECT_EQ(editor.edTo->text(), "kept");
}

// The line below the body names the box of the last opening, whatever the typed From says; the
// save goes to that box.
TEST_F(Editor, BoxLineNamesTheBoxItWasOpenedForAndSaveGoesThere) {
  ForceDirectories(dir / "Home/Outbox");
  editor.edFrom->setText("typed@x");
  editor.OpenFor(dir / "Work/", "Work", "ana@example.test");
  QApplication::processEvents();
  EXPECT_EQ(editor.lblBox->text(), "From: Work <ana@example.test>");
  EXPECT_TRUE(editor.lblBox->isVisible());
  // In the window, below the body, and never in the way of the inputs' tab order.
  const QRect line = editor.lblBox->geometry();
  EXPECT_GT(line.top(), editor.memoMessage->geometry().bottom());
  EXPECT_LE(line.bottom(), editor.centralWidget()->height());
  EXPECT_EQ(editor.lblBox->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(test::NextTabStop(editor.edSubject), editor.memoMessage);
  EXPECT_EQ(editor.memoMessage->geometry(), QRect(8, 104 - 33, 521, editor.memoMessage->height()));

  editor.actionSave->trigger();
  editor.OpenFor(dir / "Home/", "Home <b>me</b>", "me@home.test");
  EXPECT_EQ(editor.lblBox->text(), "From: Home <b>me</b> <me@home.test>");
  EXPECT_EQ(editor.lblBox->textFormat(), Qt::PlainText);
  editor.actionSave->trigger();
  const std::string record = RecordText("message id", "typed@x", "", "", "22.12.2025", "");
  EXPECT_EQ(ReadFileBytes(Outbox()), record);
  EXPECT_EQ(ReadFileBytes(dir / "Home/Outbox/message.wfmg"), record);

  // A name too long for the line is cut with an ellipsis; the tool tip holds all of it.
  const std::string longName(300, 'n');
  editor.OpenFor(dir / "Work/", longName, "ana@example.test");
  EXPECT_LE(editor.lblBox->fontMetrics().horizontalAdvance(editor.lblBox->text()),
            editor.lblBox->width());
  EXPECT_TRUE(editor.lblBox->text().endsWith(QChar(0x2026)));
  EXPECT_EQ(editor.lblBox->toolTip().toStdString(), "From: " + longName + " <ana@example.test>");
  // Wider, the window shows more of it.
  const int shownBefore = editor.lblBox->text().size();
  editor.resize(844, 375);
  QApplication::processEvents();
  EXPECT_GT(editor.lblBox->text().size(), shownBefore);
  editor.hide();
}

TEST_F(Editor, ClipboardCommandsActOnTheFocusedInput) {
  editor.show();
  QApplication::processEvents();
  editor.edSubject->setText("subject text");
  editor.edSubject->setFocus();
  editor.edSubject->selectAll();
  editor.actionCopy->trigger();
  EXPECT_EQ(QApplication::clipboard()->text(), "subject text");
  editor.actionCut->trigger();
  EXPECT_TRUE(editor.edSubject->text().isEmpty());
  editor.memoMessage->setFocus();
  editor.actionPaste->trigger();
  EXPECT_EQ(editor.memoMessage->toPlainText(), "subject text");
  EXPECT_TRUE(editor.edFrom->text().isEmpty());
}

}  // namespace
}  // namespace wf
