// "Properties of the box..." and "Delete the box" through their windows, checked where their
// effects land: the settings file, the folder tree, a listing, the folder chooser and a receive.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"
#include "platform/Pauses.h"

#include "boxes/BoxesManage.h"
#include "boxes/FolderTree.h"
#include "boxes/ui/EditBoxFlow.h"
#include "boxes/ui/Properties.h"

#include "store/FolderView.h"
#include "store/WfMessage.h"
#include "store/ui/FormMoveCopyMessUnit.h"

#include "transfer/Clients.h"
#include "transfer/TransferWorker.h"

#include "tests/support/FakeMainWindow.h"
#include "tests/support/FakePop3.h"
#include "tests/support/FullDisk.h"
#include "tests/support/QtApp.h"
#include "tests/support/Recorders.h"
#include "tests/support/RecordingView.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ErrorBox;
using test::Notice;
using test::PlainMessage;
using test::ReadFileBytes;
using test::WarningBox;
using test::WriteFileBytes;
namespace fs = std::filesystem;

// The flat index of a tree's selection, counting every node, hidden or not, as the main window
// does.
int SelectedFlatIndex(QTreeWidget& tree) {
  // A box node takes one number and its folders take the next ones, so with five folders under
  // each box the Inbox of the third box is 2 * 6 + 1 = 13.
  int index = 0;
  for (int top = 0; top < tree.topLevelItemCount(); ++top) {
    QTreeWidgetItem* box = tree.topLevelItem(top);
    if (box->isSelected()) return index;
    ++index;
    // The index also steps after the last folder, so it already stands on the next box when the
    // outer loop goes on.
    for (int child = 0; child < box->childCount(); ++child, ++index) {
      if (box->child(child)->isSelected()) return index;
    }
  }
  // Nothing is selected, as after a removal that hid the selected node.
  return -1;
}

// Holds three boxes on disk, in the manager and in a tree, plus a view and a transfer worker that
// share them. AppFirst is a base because bases are built before members, and the tree widget among
// the members needs a QApplication.
class BoxCommands : public ::testing::Test, private test::AppFirst {
 protected:
  using Login = test::FakePop3Server::Login;
  // The order matters: it is the order of the records in the settings file, so 0, 1 and 2 are the
  // box indexes the tests use.
  static constexpr const char* kNames[] = {"Work", "Home", "Old"};

  BoxCommands() {
    for (const char* name : kNames) {
      for (const char* folder : kFolderNames) ForceDirectories(Folder(name, folder));
    }
    // The middle record is the writer's own, the others as a hand or an older client made them.
    original_ = "Work\nw@e\nwork-pw\npop.w\nsmtp.caf\xe9\nn\n" + dir_ / "boxes" + "\n\n\n" +
                SettingsRecordText(TMailBox(
                    {"Home", "h@e", "home-pw", "pop.h", "smtp.h", "y", dir_ / "boxes/"}, true)) +
                "Old\no@e\nold-pw\npop.o\nsmtp.o\nn\n" + dir_ / "boxes/" + "\n\n\n";
    // The same bytes stay in original_ as the yardstick: a command that fails or is cancelled must
    // leave the file equal to them.
    WriteFileBytes(settings_, original_);
    spans_ = SettingsRecordSpans(original_);
    std::vector<SettingsEntry> entries;
    ReadSettingsFile(entries, settings_);
    // Boxes and top nodes are added in file order, so box i, top node i and span i all stand for
    // the same record.
    for (const auto& entry : entries) {
      boxes_.AddBoxFromSettings(entry.record, entry.flag);
      // As the main window adds a box to its tree.
      auto* node =
          new QTreeWidgetItem(&tree_, QStringList{QString::fromStdString(entry.record[0])});
      for (const char* folder : kFolderNames) new QTreeWidgetItem(node, QStringList{folder});
    }
    // Click aims at item rectangles in the viewport. A folder under a collapsed box has none, and
    // the height has to fit all 18 rows (three boxes with five folders each).
    tree_.expandAll();
    tree_.resize(240, 500);
    tree_.show();
    view_.SetFileWait(0);
    // The selection is worked out when the view asks for it, so the view follows a click or a
    // hidden node without being told.
    window_.selection = [this] { return SelectedFlatIndex(tree_); };
    // One new message on every login.
    pop3_->mailbox = [](int login) {
      // The id changes with each login, so a later receive finds a message the box has not had. It
      // doubles as the subject, which is what Holding searches for.
      const std::string id = "received-" + std::to_string(login);
      test::FakePop3Server::Message message{id, {}};
      message.mail.from = "ann@example.test";
      message.mail.subject = id;
      message.mail.headerLines = {"From: ann@example.test", "Subject: " + id};
      return std::vector{message};
    };
    worker_.SetClientFactories(test::FakePop3Factory(pop3_), {});
  }
  // The fault hook is set through a free function and its lambda captures the fixture, so it must
  // not outlive the fixture when a test ends early.
  ~BoxCommands() override { testing::SetFileFault({}); }

  std::string Folder(const std::string& box, const std::string& folder) const {
    return dir_ / ("boxes/" + box + "/" + folder);
  }
  std::string MessageFile(const std::string& box, const std::string& folder) const {
    return Folder(box, folder) + "/" + kMessageFileName;
  }
  // Cuts from the starting bytes, not from the file as it is now, so the result stays valid as the
  // expected value after a rewrite.
  std::string RecordBytes(size_t i) const {
    return original_.substr(spans_[i].begin, spans_[i].end - spans_[i].begin);
  }
  // Goes through the real reader, so passwords come back in plain text and can be compared, while
  // the file holds them sealed.
  std::vector<SettingsEntry> ReadBack() const {
    std::vector<SettingsEntry> entries;
    EXPECT_EQ(ReadSettingsFile(entries, settings_), SettingsReadResult::Read);
    return entries;
  }

  // A click on a node, and the listing that the click runs.
  void Click(QTreeWidgetItem* item) {
    // The position is in viewport coordinates and the mouse events must go to the viewport, not to
    // the tree widget around it.
    QTest::mouseClick(tree_.viewport(), Qt::LeftButton, {}, tree_.visualItemRect(item).center());
    // The fixture's tree is not connected to the view, so the command is run by hand. It lists the
    // folder and also makes its box the active one.
    view_.actionTreeClickExecute();
  }
  // Without a folder this gives the box node itself; folders count from 0 in the order of
  // kFolderNames, so 0 is the Inbox and 3 the Trash.
  QTreeWidgetItem* Node(int box, int folder = -1) {
    QTreeWidgetItem* node = tree_.topLevelItem(box);
    return folder < 0 ? node : node->child(folder);
  }
  std::vector<std::string> Listed() const {
    std::vector<std::string> subjects;
    for (const ListedMessage message : view_.messageList()) subjects.emplace_back(message.subject);
    return subjects;
  }
  // "Get new messages" as the main window asks for it: the worker takes the active box now.
  Login Receive() {
    worker_.Request(true, boxes_);
    // The logins may be read only when the worker is idle, or the one just asked for could still
    // be missing.
    worker_.WaitIdle();
    const std::vector<Login> logins = pop3_->Logins();
    // With no login at all an empty one is returned, so the caller's comparison fails instead of
    // reading past the end.
    return logins.empty() ? Login{} : logins.back();
  }
  // How many records of a box's folder carry the text.
  int Holding(const std::string& box, const std::string& folder, const std::string& text) const {
    int count = 0;
    // Anything the parser reports goes here and not to notifier_, whose notices the tests compare
    // exactly.
    test::RecordingNotifier quiet;
    ParseMessageFile(
        ReadFileBytes(MessageFile(box, folder)), quiet,
        [&](std::unique_ptr<TWfMessage> message) { count += message->subject == text; });
    return count;
  }

  // The callback takes the place of the dialog's modal loop: it fills the fields and returns the
  // dialog's result code. It may be called more than once, since refused input brings the dialog
  // back.
  bool Properties(std::function<int(TFormProperties&)> exec) {
    return miBoxPropertiesClick(boxes_, notifier_, dir_.path(), nullptr, std::move(exec));
  }
  // Answers the question with yes and records each one asked. The node is hidden and not deleted,
  // so the nodes after it keep their flat indexes.
  bool Delete(bool yes) {
    return miDeleteBoxClick(
        boxes_, notifier_, dir_.path(), nullptr, [this](int box) { HideBoxNode(&tree_, box); },
        [this, yes](const std::string& caption, const std::string& text) {
          asked_.push_back({caption, text});
          return yes;
        });
  }

  // Members are built in the order written here: the settings path and the view take values from
  // dir_, and the view and the worker hold on to objects declared above them. Keep that order when
  // adding one.
  test::TempDir dir_;
  const std::string settings_ = dir_ / "config.wfcf";
  std::string original_;
  std::vector<SettingsSpan> spans_;
  TBoxesManager boxes_;
  test::RecordingNotifier notifier_;
  std::vector<std::pair<std::string, std::string>> asked_;
  QTreeWidget tree_;
  test::FakeMainWindow window_;
  NoPauses pauses_;
  FolderView view_{boxes_, window_, notifier_, pauses_, dir_.path()};
  test::RecordingView connectView_;
  // Separate from notifier_ because the worker reports while the test thread goes on; it also lets
  // a test tell transfer notices from those of the commands.
  test::LockedNotifier transferNotices_;
  std::shared_ptr<test::FakePop3Server> pop3_ = std::make_shared<test::FakePop3Server>();
  TransferWorker worker_{connectView_, transferNotices_, pauses_, {}};  // ends first
};

TEST_F(BoxCommands, WithoutAnActiveBoxBothCommandsOnlyWarn) {
  // An empty manager has no active box, whereas the fixture's own starts with box 0 active.
  TBoxesManager none;
  bool asked = false;
  // Both callbacks raise the same flag, so it stays false only if neither the dialog nor the
  // question comes up.
  EXPECT_FALSE(miBoxPropertiesClick(none, notifier_, dir_.path(), nullptr,
                                    [&](TFormProperties&) { return (asked = true), 1; }));
  EXPECT_FALSE(miDeleteBoxClick(
      none, notifier_, dir_.path(), nullptr, [&](int) { asked = true; },
      [&](const std::string&, const std::string&) { return asked = true; }));
  EXPECT_FALSE(asked);
  // One warning from each command, with the same text.
  EXPECT_EQ(notifier_.notices, std::vector<Notice>(2, WarningBox("There is no selected boxes")));
  EXPECT_EQ(ReadFileBytes(settings_), original_);
}

TEST_F(BoxCommands, PropertiesShowTheBoxAndTheNextReceiveUsesWhatWasChanged) {
  Click(Node(1, 0));
  ASSERT_EQ(boxes_.GetActiveIndex(), 1);
  // Kept to show later that the command edits the registered object in place; anything that holds
  // this pointer must see the new values.
  const TMailBox* home = boxes_.GetBox(1);
  ASSERT_TRUE(Properties([&](TFormProperties& d) {
    EXPECT_EQ(d.windowTitle(), "Properties of the box");
    // The password field comes up empty although one is stored; the other fields show the stored
    // values.
    EXPECT_EQ(d.Record(),
              (SettingsRecord{"Home", "h@e", "", "pop.h", "smtp.h", "y", dir_ / "boxes/"}));
    EXPECT_TRUE(d.edName->isReadOnly());
    EXPECT_TRUE(d.edPath->isReadOnly());
    EXPECT_FALSE(d.btnPath->isEnabled());
    EXPECT_FALSE(d.edEmail->isReadOnly());
    EXPECT_EQ(d.edPassw->echoMode(), QLineEdit::Password);
    // The focus is settled only once the dialog is shown and its events have run. The name is
    // read-only, so the first field to edit is the e-mail.
    d.show();
    QApplication::processEvents();
    EXPECT_EQ(d.focusWidget(), d.edEmail);
    // Real key presses, because setText would change even a read-only field and prove nothing.
    QTest::keyClicks(d.edName, "x");
    EXPECT_EQ(d.edName->text(), "Home");
    QTest::keyClicks(d.edPassw, "changed-pw");
    d.edPOP->setText("pop.changed:1110");
    d.cbDelMess->setChecked(false);
    return int(QDialog::Accepted);
  }));
  EXPECT_TRUE(notifier_.notices.empty());

  // The other records byte for byte; this one with the new values, its password sealed.
  const std::string bytes = ReadFileBytes(settings_);
  ASSERT_EQ(bytes.substr(0, spans_[1].begin), RecordBytes(0));
  // Without this guard the subtraction below could wrap round on a short file and substr would
  // throw.
  ASSERT_GE(bytes.size(), RecordBytes(2).size());
  // Compared from the end of the file, since the changed middle record may have another length and
  // shift what follows.
  EXPECT_EQ(bytes.substr(bytes.size() - RecordBytes(2).size()), RecordBytes(2));
  EXPECT_EQ(bytes.find("changed-pw"), std::string::npos);
  const auto entries = ReadBack();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].record, (SettingsRecord{"Home", "h@e", "changed-pw", "pop.changed:1110",
                                               "smtp.h", "n", dir_ / "boxes/"}));

  // The registered box itself changed, and the next receive logs in with it.
  EXPECT_EQ(boxes_.GetBox(1), home);
  EXPECT_FALSE(home->GetDeleteFromServer());
  EXPECT_EQ(Receive(), (Login{"pop.changed:1110", "h@e", "changed-pw"}));
  EXPECT_EQ(Holding("Home", "Inbox", "received-1"), 1);

  // A password left empty keeps the stored one.
  ASSERT_TRUE(Properties([](TFormProperties& d) {
    EXPECT_TRUE(d.edPassw->text().isEmpty());
    d.edSMTP->setText("smtp.changed");
    return int(QDialog::Accepted);
  }));
  EXPECT_EQ(ReadBack()[1].record[2], "changed-pw");
  EXPECT_EQ(ReadBack()[1].record[4], "smtp.changed");
  EXPECT_EQ(Receive(), (Login{"pop.changed:1110", "h@e", "changed-pw"}));
  EXPECT_TRUE(transferNotices_.Notices().empty());
}

TEST_F(BoxCommands, PropertiesKeepStoredBytesTheDialogCannotShow) {
  // Work's SMTP server is stored in another code page than the dialog's.
  ASSERT_EQ(boxes_.GetActiveIndex(), 0);
  // Only the e-mail is changed. The lone byte e9 is not valid UTF-8, so a server name read back
  // from its field would be written differently; an untouched field has to keep its stored bytes.
  ASSERT_TRUE(Properties([](TFormProperties& d) {
    d.edEmail->setText("w2@e");
    return int(QDialog::Accepted);
  }));
  const std::string bytes = ReadFileBytes(settings_);
  // "Work" and "w2@e" with their line ends make five bytes each, hence ten.
  EXPECT_EQ(bytes.substr(0, 10), "Work\nw2@e\n");
  EXPECT_NE(bytes.find("\nsmtp.caf\xe9\n"), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - RecordBytes(1).size() - RecordBytes(2).size()),
            RecordBytes(1) + RecordBytes(2));
  // The box in memory must keep the raw byte as well, not just the file.
  EXPECT_EQ(boxes_.GetBox(0)->GetSmtpServer(), "smtp.caf\xe9");
}

TEST_F(BoxCommands, PropertiesRefusedInputKeepsWhatWasTypedAndCancelChangesNothing) {
  Click(Node(1));
  std::vector<SettingsRecord> shown;
  int passes = 0;
  // The first pass accepts with an empty SMTP server and is refused, so the dialog runs again. The
  // second pass records what it shows and cancels.
  EXPECT_FALSE(Properties([&](TFormProperties& d) {
    shown.push_back(d.Record());
    if (passes++ > 0) return int(QDialog::Rejected);
    d.edPassw->setText("typed");
    d.edEmail->setText("new@e");
    d.edSMTP->clear();
    return int(QDialog::Accepted);
  }));
  EXPECT_EQ(notifier_.notices, std::vector<Notice>{PlainMessage("Please introduce SMTP-server")});
  ASSERT_EQ(shown.size(), 2u);
  // The new e-mail, the typed password and the emptied server are all still there, so the user
  // need not type them again.
  EXPECT_EQ(shown[1],
            (SettingsRecord{"Home", "new@e", "typed", "pop.h", "", "y", dir_ / "boxes/"}));
  EXPECT_EQ(ReadFileBytes(settings_), original_);
  EXPECT_EQ(boxes_.GetBox(1)->GetEmail(), "h@e");
  // The password typed in the refused pass must not have reached the registered box.
  EXPECT_EQ(Receive().password, "home-pw");
}

TEST_F(BoxCommands, PropertiesFailedRewriteChangesNothingAndSaysWhy) {
  Click(Node(1, 0));
  // The new settings are written to a ".tmp" file and then renamed over the old one. Failing the
  // rename tests the last step, when the new bytes are already on disk.
  testing::SetFileFault([this](testing::FileOp op, const std::string& path) {
    return op == testing::FileOp::Rename && path == settings_ + ".tmp";
  });
  EXPECT_FALSE(Properties([](TFormProperties& d) {
    d.edPassw->setText("changed-pw");
    d.edPOP->setText("pop.changed");
    return int(QDialog::Accepted);
  }));
  testing::SetFileFault({});
  EXPECT_EQ(notifier_.notices,
            std::vector<Notice>{ErrorBox("Unable to write the configuration file  ")});
  EXPECT_EQ(ReadFileBytes(settings_), original_);
  // The temporary file must not be left behind after the failure.
  EXPECT_FALSE(fs::exists(settings_ + ".tmp"));
  // The box in memory must match the file again, so the receive still uses the old server and
  // password.
  EXPECT_EQ(Receive(), (Login{"pop.h", "h@e", "home-pw"}));
}

TEST_F(BoxCommands, DeleteTheMiddleBoxAndTheOthersKeepWorking) {
  WriteFileBytes(MessageFile("Home", "Inbox"),
                 RecordText("h1", "a@x", "b@x", "home one", "d", "b"));
  WriteFileBytes(MessageFile("Old", "Inbox"), RecordText("o1", "a@x", "b@x", "old one", "d", "b"));
  Click(Node(1, 0));
  // Makes sure the mail is on view before the removal, or the empty listing checked later would
  // prove nothing.
  ASSERT_EQ(Listed(), std::vector<std::string>{"home one"});

  // No: nothing changes.
  EXPECT_FALSE(Delete(false));
  EXPECT_EQ(ReadFileBytes(settings_), original_);
  EXPECT_FALSE(Node(1)->isHidden());
  EXPECT_EQ(boxes_.GetBox(1)->GetName(), "Home");

  ASSERT_TRUE(Delete(true));
  const std::string question = "Delete the box Home?\nIts folder " + dir_ / "boxes/Home/" +
                               " and the mail in it stay on disk.";
  // Two equal entries: one from the refused question and one from the accepted question.
  EXPECT_EQ(asked_,
            (std::vector<std::pair<std::string, std::string>>(2, {"Delete the box", question})));
  EXPECT_TRUE(notifier_.notices.empty());
  // What is left is exactly the first and last records, byte for byte; removing one box does not
  // rewrite its neighbours.
  EXPECT_EQ(ReadFileBytes(settings_), RecordBytes(0) + RecordBytes(2));
  EXPECT_EQ(ReadFileBytes(MessageFile("Home", "Inbox")),
            RecordText("h1", "a@x", "b@x", "home one", "d", "b"));
  for (const char* folder : kFolderNames) EXPECT_TRUE(fs::is_directory(Folder("Home", folder)));

  // Its node is gone from sight, with the selection that named it; the others keep their places.
  ASSERT_EQ(tree_.topLevelItemCount(), 3);
  EXPECT_TRUE(Node(1)->isHidden());
  EXPECT_FALSE(tree_.visualItemRect(Node(1, 0)).isValid());
  EXPECT_FALSE(Node(0)->isHidden() || Node(2)->isHidden());
  EXPECT_TRUE(tree_.selectedItems().isEmpty());
  // The active box was 1, the one removed, so the choice falls back to box 0.
  EXPECT_EQ(boxes_.GetActiveIndex(), 0);
  view_.actionTreeClickExecute();  // the main window lists again after the removal
  EXPECT_TRUE(Listed().empty());

  // The keyboard steps over the hidden nodes.
  tree_.setCurrentItem(Node(0, 4));
  QTest::keyClick(tree_.viewport(), Qt::Key_Down);
  EXPECT_EQ(tree_.currentItem(), Node(2));

  // The third box's nodes still name it: its Inbox lists its own mail and receives into it.
  Click(Node(2, 0));
  EXPECT_EQ(SelectedFlatIndex(tree_), 13);
  EXPECT_EQ(boxes_.GetActiveIndex(), 2);
  EXPECT_EQ(Listed(), std::vector<std::string>{"old one"});
  EXPECT_EQ(Receive(), (Login{"pop.o", "o@e", "old-pw"}));
  EXPECT_EQ(Holding("Old", "Inbox", "received-1"), 1);
  EXPECT_EQ(Holding("Home", "Inbox", "received-1"), 0);
  // Goes to another folder and back so that the Inbox is listed again, now with the message just
  // received.
  Click(Node(2, 1));
  Click(Node(2, 0));
  EXPECT_EQ(Listed(), (std::vector<std::string>{"old one", "received-1"}));

  // The folder chooser hides the removed box too, and its nodes map to the right box.
  TFormMoveCopyMess chooser;
  int chosen = -1;
  bool homeHidden = false;
  // Queued before the copy command because that command runs the chooser modally; the timer fires
  // inside its event loop and OK ends it.
  QTimer::singleShot(0, &chooser, [&] {
    homeHidden = chooser.treeView->topLevelItem(1)->isHidden();
    chooser.treeView->setCurrentItem(chooser.treeView->topLevelItem(0)->child(4));
    // From index 5, the last folder of Work, the first step skips Home's 6 to 11 and lands on 12.
    // Four more give 16, which is 2 * 6 + 4, the Trash of Old.
    for (int step = 0; step < 5; ++step)
      QTest::keyClick(chooser.treeView->viewport(), Qt::Key_Down);
    chosen = chooser.SelectedNodeIndex();
    chooser.btnOk->click();
  });
  // Rows count from 1 here, so this picks "old one", the first message listed.
  window_.selectedGridRow = 1;
  view_.actionCopyMessExecute(chooser);
  EXPECT_TRUE(homeHidden);
  EXPECT_EQ(chosen, 16);
  EXPECT_EQ(Holding("Old", "Trash", "old one"), 1);
  // A copy that counted only the visible boxes would have gone astray; the removed box's folder
  // must get nothing.
  EXPECT_FALSE(fs::exists(MessageFile("Home", "Trash")));
  EXPECT_TRUE(notifier_.notices.empty());
  EXPECT_EQ(transferNotices_.Notices().size(), 0u);
}

// A really full disk under the settings file: neither command changes anything, on disk or in
// the client.
TEST_F(BoxCommands, FullDiskUnderTheSettingsFileChangesNothing) {
  // Only this subfolder is filled up. The boxes' mail stays under dir_ on the ordinary disk, so
  // the receive at the end can still store its message.
  const std::string working = dir_ / "full";
  fs::create_directory(working);
  test::FullDisk disk(working);
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  const std::string settings = working + "/config.wfcf";
  WriteFileBytes(settings, original_);
  // The settings file is written first, because there is no room for it once the disk is full.
  ASSERT_TRUE(disk.Fill());

  Click(Node(1, 0));
  // Called directly because the Properties and Delete helpers work on dir_, not on this folder.
  EXPECT_FALSE(miBoxPropertiesClick(boxes_, notifier_, working, nullptr, [](TFormProperties& d) {
    d.edPassw->setText("changed-pw");
    d.edPOP->setText("pop.changed");
    return int(QDialog::Accepted);
  }));
  bool hidden = false;
  EXPECT_FALSE(miDeleteBoxClick(
      boxes_, notifier_, working, nullptr, [&](int) { hidden = true; },
      [](const std::string&, const std::string&) { return true; }));
  EXPECT_EQ(notifier_.notices,
            std::vector<Notice>(2, ErrorBox("Unable to write the configuration file  ")));
  EXPECT_EQ(ReadFileBytes(settings), original_);
  EXPECT_FALSE(fs::exists(settings + ".tmp"));
  // The tree callback may run only after the file was rewritten; otherwise a box still in the
  // settings would vanish from the window.
  EXPECT_FALSE(hidden);
  EXPECT_EQ(boxes_.GetActiveIndex(), 1);
  EXPECT_EQ(Receive(), (Login{"pop.h", "h@e", "home-pw"}));
}

// The question itself: Enter or Esc answers No, only Yes deletes.
TEST_F(BoxCommands, TheQuestionNamesTheBoxAndDefaultsToNo) {
  struct Answer {
    std::function<void(QMessageBox&)> give;
    bool removed;
  };
  // The order matters: all three rows ask about the same box, so the one that removes it has to be
  // last.
  const std::vector<Answer> answers = {
      {[](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); }, false},
      {[](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }, false},
      {[](QMessageBox& box) { box.button(QMessageBox::Yes)->click(); }, true},
  };
  for (const auto& answer : answers) {
    QString caption, text;
    // The command blocks in the message box, so the answer is queued beforehand. Caption and text
    // are copied out while the box is still open.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      caption = box->windowTitle();
      text = box->text();
      answer.give(*box);
    });
    // No answer callback is given here, unlike in Delete, so the command shows its real message
    // box.
    const bool removed = miDeleteBoxClick(boxes_, notifier_, dir_.path(), &tree_,
                                          [this](int box) { HideBoxNode(&tree_, box); });
    EXPECT_EQ(removed, answer.removed);
    EXPECT_EQ(caption, "Delete the box");
    EXPECT_EQ(text.toStdString(), "Delete the box Work?\nIts folder " + dir_ / "boxes/Work/" +
                                      " and the mail in it stay on disk.");
  }
  EXPECT_EQ(ReadFileBytes(settings_), RecordBytes(1) + RecordBytes(2));
  EXPECT_TRUE(Node(0)->isHidden());
}

TEST_F(BoxCommands, DeleteThatCannotRewriteTheFileChangesNothing) {
  Click(Node(1, 0));
  bool hidden = false;
  // Here writing the temporary file itself fails, an earlier step than the rename tested for the
  // properties.
  testing::SetFileFault([this](testing::FileOp op, const std::string& path) {
    return op == testing::FileOp::Write && path == settings_ + ".tmp";
  });
  EXPECT_FALSE(miDeleteBoxClick(
      boxes_, notifier_, dir_.path(), nullptr, [&](int) { hidden = true; },
      [](const std::string&, const std::string&) { return true; }));
  testing::SetFileFault({});
  EXPECT_EQ(notifier_.notices,
            std::vector<Notice>{ErrorBox("Unable to write the configuration file  ")});
  EXPECT_FALSE(hidden);
  EXPECT_EQ(ReadFileBytes(settings_), original_);
  EXPECT_EQ(boxes_.GetBox(1)->GetName(), "Home");
  // The removal must not have begun in memory either: the box is still active, and the receive
  // logs in as its user.
  EXPECT_EQ(boxes_.GetActiveIndex(), 1);
  EXPECT_EQ(Receive().user, "h@e");
}

}  // namespace
}  // namespace wf
