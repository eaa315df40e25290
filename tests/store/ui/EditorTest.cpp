#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>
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

// Action texts in order, separators as "|".
std::vector<std::string> Texts(const QList<QAction*>& actions) {
  std::vector<std::string> texts;
  for (QAction* action : actions) {
    texts.push_back(action->isSeparator() ? "|" : action->text().toStdString());
  }
  return texts;
}

class Editor : public ::testing::Test, private test::AppFirst {
 protected:
  Editor() {
    ForceDirectories(dir / "Work/Outbox");
    SetDateTextProvider([] { return std::string("22.12.2025"); });
    editor.SetBoxFolder(dir / "Work/");
  }
  ~Editor() override { SetDateTextProvider(nullptr); }

  std::string Outbox() const { return dir / "Work/Outbox/message.wfmg"; }

  test::TempDir dir;
  test::RecordingNotifier notifier;
  TFormEditMessage editor{notifier};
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
      EXPECT_EQ(action->toolTip(), action->text());
    }
  }
  const auto menus = editor.menuBar()->actions();
  ASSERT_EQ(menus.size(), 2);
  EXPECT_EQ(menus[0]->text(), "File");
  EXPECT_EQ(Texts(menus[0]->menu()->actions()),
            (std::vector<std::string>{"Send", "Save", "|", "Exit"}));
  EXPECT_EQ(menus[1]->text(), "Edit");
  EXPECT_EQ(Texts(menus[1]->menu()->actions()), (std::vector<std::string>{"Cut", "Copy", "Paste"}));
  EXPECT_EQ(editor.actionSave->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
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
  editor.actionSend->trigger();
  ASSERT_EQ(sent.count(), 1);
  EXPECT_EQ(sent[0][0].toString().toStdString(), dir / "Work/");
  EXPECT_TRUE(FileExists(Outbox()));

  // A save that fails sends nothing.
  editor.SetBoxFolder(dir / "Gone/");
  editor.actionSend->trigger();
  EXPECT_EQ(sent.count(), 1);
  EXPECT_EQ(notifier.notices,
            std::vector<test::Notice>{test::ErrorBox("Unable to create message file  ")});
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
