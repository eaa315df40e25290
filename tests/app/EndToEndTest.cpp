// The whole client against real servers on loopback: the main window, the editor and the
// connection window driven as a user would, Dovecot serving POP3 and aiosmtpd taking SMTP.
#include <memory>
#include <string>
#include <vector>

#include <QTest>
#include <QToolBar>
#include <gtest/gtest.h>

#include "platform/DateText.h"
#include "platform/FileLayer.h"
#include "platform/Pauses.h"

#include "store/WfMessage.h"
#include "store/ui/FormEditMessageUnit.h"

#include "transfer/ReceivedList.h"
#include "transfer/TransferWorker.h"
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

// Runs whole receives and sends from the windows' own actions and checks the traces they leave:
// the folder files, the grid, the notices, the connection window and what the server took. Each
// test picks the server address it needs, writes it into box A with WriteBox, builds the main
// window with MakeForm and only then acts. Finish waits for the transfers before their results are
// read. An address on port 1 fills the place of the protocol a test does not use.
constexpr int kBoundMs = 60000;

std::vector<std::unique_ptr<TWfMessage>> Records(const std::string& path) {
  std::vector<std::unique_ptr<TWfMessage>> messages;
  test::RecordingNotifier quiet;
  ParseMessageFile(test::ReadFileBytes(path), quiet, [&](std::unique_ptr<TWfMessage> message) {
    messages.push_back(std::move(message));
  });
  return messages;
}

// Empty lines are dropped and a last line needs no line break: "a\n\nb" gives a and b, since start
// then passes the end and the loop stops.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class EndToEnd : public ::testing::Test, public test::AppFirst {
 protected:
  void SetUp() override { test::EnsureQtApp<TApplication>(); }

  std::string Folder(const std::string& name) const { return dir / ("boxes/A/" + name + "/"); }

  void WriteBox(const std::string& pop, const std::string& smtp) {
    test::WriteDovecotBox(dir, pop, smtp);
  }

  // Call WriteBox first, as the tests do. The windows are attached by address and must outlive the
  // form.
  void MakeForm() {
    form = std::make_unique<TMainForm>(notifier, pauses);
    form->AttachWindows(&editor, &connectWindow, nullptr);
    ASSERT_NE(form->transferWorker(), nullptr);
  }

  // A failed ASSERT here ends only this helper; the test that called it goes on to its own checks.
  void Finish() { ASSERT_TRUE(test::FinishTransfers(*form, kBoundMs)); }
  void ClickTree(QTreeWidgetItem* item) { test::ClickTreeItem(form->treeView, item); }
  void ClickGridRow(int modelRow) { test::ClickGridRow(*form, modelRow); }

  // Reads the subject from column 2 and skips rows where it is empty, so a blank row does not
  // count; a message without a subject would not count either.
  std::vector<std::string> GridSubjects() const {
    std::vector<std::string> texts;
    QAbstractItemModel* model = form->sgMessages->model();
    for (int row = 0; row < model->rowCount(); ++row) {
      const QString text = model->index(row, 2).data().toString();
      if (!text.isEmpty()) texts.push_back(text.toStdString());
    }
    return texts;
  }

  void Compose(const std::string& to, const std::string& subject, const std::string& body) {
    editor.edFrom->setText("Alice <alice@example.test>");
    editor.edTo->setText(QString::fromStdString(to));
    editor.edSubject->setText(QString::fromStdString(subject));
    editor.memoMessage->setPlainText(QString::fromStdString(body));
  }

  test::TempDir dir;
  // Built from dir's path, so it must follow dir; being destroyed in reverse order, it ends before
  // dir does.
  test::ScopedCwd cwd{dir.path()};
  test::LockedNotifier notifier;
  NoPauses pauses;
  TFormConnect connectWindow;
  test::ShowCounter shown{&connectWindow};
  TFormEditMessage editor{notifier};
  std::unique_ptr<TMainForm> form;  // last: gone before the windows it reports to
};

TEST_F(EndToEnd, ReceiveStoresEachMessageOnceAndTheWindowsShowThem) {
  test::DovecotServer dovecot;
  ASSERT_TRUE(dovecot.Running()) << dovecot.Log();
  const std::vector<std::string> subjects{"first", "second", "third"};
  for (const auto& subject : subjects) {
    // The body repeats the subject, so the text found in html1.tmp later tells which message is
    // shown.
    dovecot.Deliver(test::Mail(subject, "body of " + subject + "\r\n"));
  }
  WriteBox(dovecot.Address(), "127.0.0.1:1");
  MakeForm();

  form->miGetMessages->trigger();
  Finish();
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(notifier.Notices().empty()) << notifier.Notices().front().text << dovecot.Log();
  EXPECT_EQ(shown.shows, 1);
  EXPECT_FALSE(connectWindow.isVisible());
  const auto stored = Records(Folder("Inbox") + kMessageFileName);
  ASSERT_EQ(stored.size(), 3u);
  const auto ids = Lines(test::ReadFileBytes(Folder("Inbox") + kReceivedFileName));
  ASSERT_EQ(ids.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stored[i]->subject, subjects[i]);
    // Inbox records and received ids are expected in the same order: record i carries the id on
    // line i.
    EXPECT_EQ(stored[i]->messageId, ids[i]);
  }

  // The server keeps its messages: a second receive finds them all received already.
  const std::string inboxBefore = test::ReadFileBytes(Folder("Inbox") + kMessageFileName);
  form->actionGetMess->trigger();
  Finish();
  EXPECT_TRUE(notifier.Notices().empty());
  EXPECT_EQ(shown.shows, 2);
  EXPECT_FALSE(connectWindow.isVisible());
  EXPECT_EQ(test::ReadFileBytes(Folder("Inbox") + kMessageFileName), inboxBefore);
  EXPECT_EQ(Lines(test::ReadFileBytes(Folder("Inbox") + kReceivedFileName)), ids);

  ClickTree(form->treeView->topLevelItem(0)->child(0));
  // The grid may fill after the click has returned, so the test waits for three subjects instead
  // of reading at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return GridSubjects().size() == 3u; }, kBoundMs));
  EXPECT_EQ(GridSubjects(), subjects);

  // Row 1 of the grid (below its header) is the first message; the last row is the third.
  ClickGridRow(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->miMessDelete->isEnabled(); }, kBoundMs));
  std::string shownBody = test::ReadFileBytes(Folder("Inbox") + "html1.tmp");
  EXPECT_NE(shownBody.find("body of first"), std::string::npos) << shownBody;
  EXPECT_EQ(shownBody.find("body of second"), std::string::npos);
  ClickGridRow(2);
  // The delete action is already enabled from the first row and can signal nothing here, so the
  // wait is for the new body itself.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return test::ReadFileBytes(Folder("Inbox") + "html1.tmp").find("body of third") !=
               std::string::npos;
      },
      kBoundMs));
  EXPECT_TRUE(notifier.Notices().empty());
}

TEST_F(EndToEnd, ComposedMessagesGoOutOnceAndLandInSent) {
  test::SmtpSink sink;
  ASSERT_TRUE(sink.Running());
  WriteBox("127.0.0.1:1", sink.Address());
  MakeForm();
  ClickTree(form->treeView->topLevelItem(0));

  // File > "Write a new message", Save, then Box > "Send message".
  form->miWriteMess->trigger();
  ASSERT_TRUE(editor.isVisible());
  EXPECT_EQ(editor.GetBoxFolder(), dir / "boxes/A/");
  Compose("bob@example.test", "Lunch plans", "Noon at the usual place.\nBring the map.");
  editor.actionSave->trigger();
  ASSERT_TRUE(FileExists(Folder("Outbox") + kMessageFileName));
  form->miSendMess->trigger();
  Finish();
  EXPECT_TRUE(notifier.Notices().empty()) << notifier.Notices().front().text;
  EXPECT_EQ(shown.shows, 1);
  EXPECT_FALSE(connectWindow.isVisible());

  auto mails = sink.Received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].from, test::DovecotServer::kUser);
  EXPECT_EQ(mails[0].to, std::vector<std::string>{"bob@example.test"});
  EXPECT_NE(mails[0].bytes.find("Subject: Lunch plans\r\n"), std::string::npos) << mails[0].bytes;
  // The header is expected with a lower-case alice although Compose typed Alice, so the display
  // name is not taken over as typed.
  EXPECT_NE(mails[0].bytes.find("From: alice <alice@example.test>\r\n"), std::string::npos)
      << mails[0].bytes;
  EXPECT_NE(mails[0].bytes.find("Noon at the usual place.\r\nBring the map."), std::string::npos)
      << mails[0].bytes;
  EXPECT_FALSE(FileExists(Folder("Outbox") + kMessageFileName));
  auto sent = Records(Folder("Sent") + kMessageFileName);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->messageId, "-1");
  EXPECT_EQ(sent[0]->subject, "Lunch plans");

  // The editor's own "Send" button saves and sends that box; the editor waits, greyed, until
  // the message has gone out, and is then emptied and hidden.
  Compose("carol@example.test", "Second note", "Another line.");
  QWidget* sendButton = editor.toolBar->widgetForAction(editor.actionSend);
  ASSERT_NE(sendButton, nullptr);
  QTest::mouseClick(sendButton, Qt::LeftButton);
  // Checked before Finish, which lets the send end and the editor close.
  EXPECT_TRUE(editor.isVisible());
  EXPECT_FALSE(editor.centralWidget()->isEnabled());
  Finish();
  EXPECT_TRUE(notifier.Notices().empty()) << notifier.Notices().front().text;
  EXPECT_FALSE(editor.isVisible());
  EXPECT_TRUE(editor.centralWidget()->isEnabled());
  EXPECT_TRUE(editor.edTo->text().isEmpty());
  EXPECT_TRUE(editor.edSubject->text().isEmpty());
  EXPECT_TRUE(editor.memoMessage->toPlainText().isEmpty());
  mails = sink.Received();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1].from, test::DovecotServer::kUser);
  EXPECT_EQ(mails[1].to, std::vector<std::string>{"carol@example.test"});
  EXPECT_NE(mails[1].bytes.find("Subject: Second note\r\n"), std::string::npos);
  EXPECT_NE(mails[1].bytes.find("Another line."), std::string::npos);
  // The first message must not go out again, neither as a mail of its own, which the count of two
  // excludes, nor inside this one.
  EXPECT_EQ(mails[1].bytes.find("Lunch plans"), std::string::npos);
  EXPECT_FALSE(FileExists(Folder("Outbox") + kMessageFileName));
  sent = Records(Folder("Sent") + kMessageFileName);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]->messageId, "-1");
  EXPECT_EQ(sent[1]->subject, "Second note");
  EXPECT_EQ(shown.shows, 2);
  EXPECT_FALSE(connectWindow.isVisible());
  editor.hide();
}

// Ctrl+Return in the editor with nothing listening on the SMTP port: the failure is told, then
// that the message stays in the Outbox, where it lies exactly as saved.
TEST_F(EndToEnd, EditorSendToAClosedPortKeepsTheMessageInTheOutboxAndSaysSo) {
  // A fixed date makes the saved record predictable, so that the Outbox can be compared whole
  // below.
  SetDateTextProvider([] { return std::string("22.12.2025"); });
  // The destructor puts the provider back on each way out, including the early return of a failed
  // ASSERT, so later tests do not get the fixed date.
  struct DateBack {
    ~DateBack() { SetDateTextProvider(nullptr); }
  } dateBack;
  WriteBox("127.0.0.1:1", "127.0.0.1:" + std::to_string(test::FreePort()));
  MakeForm();
  form->miWriteMess->trigger();
  ASSERT_TRUE(editor.isVisible());
  Compose("bob@example.test", "Kept", "Line one\nLine two");
  editor.activateWindow();
  // Activation is asynchronous and the key needs the focus in an active window, so the test waits
  // before it sets the focus and types.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
  editor.memoMessage->setFocus();
  QTest::keyClick(editor.memoMessage, Qt::Key_Return, Qt::ControlModifier);
  Finish();

  const auto notices = notifier.Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].kind, test::Notice::Plain);
  // rfind with position 0 tests for a prefix; what follows it depends on the connection error and
  // is not compared.
  EXPECT_EQ(notices[0].text.rfind("Error connection: ", 0), 0u) << notices[0].text;
  EXPECT_EQ(notices[1], test::WarningBox("The message was not sent. It is kept in the Outbox, "
                                         "ready for \"Send message\"."));
  // The line feed typed into the body is stored as CRLF, and no trace of the failed attempt is
  // added to the record.
  EXPECT_EQ(test::ReadFileBytes(Folder("Outbox") + kMessageFileName),
            RecordText("message id", "Alice <alice@example.test>", "bob@example.test", "Kept",
                       "22.12.2025", "Line one\r\nLine two"));
  EXPECT_FALSE(FileExists(Folder("Sent") + kMessageFileName));
  // Unlike a refusal for a missing recipient, a failed send empties and closes the editor, since
  // the Outbox already holds the text.
  EXPECT_FALSE(editor.isVisible());
  EXPECT_FALSE(editor.IsSending());
  EXPECT_TRUE(editor.memoMessage->toPlainText().isEmpty());
  EXPECT_EQ(shown.shows, 1);
  EXPECT_FALSE(connectWindow.isVisible());
}

TEST_F(EndToEnd, CancelInTheConnectionWindowEndsAWaitOnASilentServer) {
  test::ScriptedPop3 silent({});
  silent.Silent();
  WriteBox(silent.Address(), "127.0.0.1:1");
  MakeForm();

  form->miGetMessages->trigger();
  // Waits for the connection as well as the window, so that the cancel hits a transfer already
  // waiting for the server, not one still starting.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return connectWindow.isVisible() && silent.Connections() == 1; }, kBoundMs));
  QTest::mouseClick(connectWindow.btnCancel, Qt::LeftButton);
  Finish();
  const auto notices = notifier.Notices();
  // Cancelling is told as one connection error, with no second notice.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, test::Notice::Plain);
  EXPECT_EQ(notices[0].text.rfind("Error connection: ", 0), 0u) << notices[0].text;
  EXPECT_FALSE(connectWindow.isVisible());
  EXPECT_FALSE(FileExists(Folder("Inbox") + kMessageFileName));
}

}  // namespace
}  // namespace wf
