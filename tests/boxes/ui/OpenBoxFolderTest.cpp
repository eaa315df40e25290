// A box folder kept on disk becomes a box again, through the main window: its mail is listed as
// it was, and a receive from a real Dovecot fetches only what the box never had.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"
#include "platform/Pauses.h"

#include "boxes/MailBox.h"
#include "boxes/ui/Properties.h"

#include "store/WfMessage.h"
#include "store/ui/FormEditMessageUnit.h"

#include "transfer/TransferWorker.h"
#include "transfer/ui/FormConnectUnit.h"

#include "app/Main.h"

#include "tests/app/WindowSteps.h"
#include "tests/support/QtApp.h"
#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"
#include "tests/transfer/TestServers.h"

namespace wf {
namespace {

namespace fs = std::filesystem;
using test::DovecotServer;
using test::Notice;
using test::ReadFileBytes;

constexpr int kBoundMs = 60000;

// Everything under root as the disk holds it: each file's bytes, each folder and link by kind.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    if (entry.is_symlink()) {
      entries[path] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[path] = "folder";
    } else {
      entries[path] = ReadFileBytes(path);
    }
  }
  return entries;
}

std::vector<std::string> Subjects(const std::string& messageFile) {
  std::vector<std::string> subjects;
  test::RecordingNotifier quiet;
  ParseMessageFile(ReadFileBytes(messageFile), quiet, [&](std::unique_ptr<TWfMessage> message) {
    subjects.push_back(message->subject);
  });
  return subjects;
}

class OpenBoxFolder : public ::testing::Test, private test::AppFirst {
 protected:
  // The main window on the working folder work, with the windows a receive needs.
  void MakeForm() {
    form_.reset();
    form_ = std::make_unique<TMainForm>(notifier_, pauses_);
    form_->AttachWindows(&editor_, &connect_, nullptr);
  }
  void Receive() {
    form_->miGetMessages->trigger();
    ASSERT_TRUE(test::FinishTransfers(*form_, kBoundMs));
  }
  // The visible box node with that name.
  QTreeWidgetItem* BoxNode(const std::string& name) {
    for (int top = 0; top < form_->treeView->topLevelItemCount(); ++top) {
      QTreeWidgetItem* node = form_->treeView->topLevelItem(top);
      if (!node->isHidden() && node->text(0).toStdString() == name) return node;
    }
    return nullptr;
  }
  std::vector<std::string> GridSubjects() {
    std::vector<std::string> texts;
    QAbstractItemModel* model = form_->sgMessages->model();
    for (int row = 0; row < model->rowCount(); ++row) {
      const QString text = model->index(row, 2).data().toString();
      if (!text.isEmpty()) texts.push_back(text.toStdString());
    }
    return texts;
  }
  // What was reported after the first skip reports.
  std::vector<Notice> NoticesSince(size_t skip) {
    std::vector<Notice> notices = notifier_.Notices();
    notices.erase(notices.begin(), notices.begin() + static_cast<long>(skip));
    return notices;
  }
  std::vector<std::string> ListedInbox(const std::string& box) {
    QTreeWidgetItem* node = BoxNode(box);
    if (node == nullptr) return {"no box " + box};
    node->setExpanded(true);  // a box added in this run comes collapsed
    test::ClickTreeItem(form_->treeView, node->child(0));
    return GridSubjects();
  }

  test::LockedNotifier notifier_;
  NoPauses pauses_;
  TFormConnect connect_;
  TFormEditMessage editor_{notifier_};
  std::unique_ptr<TMainForm> form_;  // last: gone before the windows it reports to
};

// The two ways back: the command, and "Create a new box..." on the kept name answered Yes.
TEST_F(OpenBoxFolder, ADeletedBoxComesBackWithItsMailAndFetchesOnlyWhatIsNew) {
  DovecotServer dovecot;
  ASSERT_TRUE(dovecot.Running()) << dovecot.Log();
  dovecot.Deliver(test::Mail("first", "one\r\n"));
  dovecot.Deliver(test::Mail("second", "two\r\n"));
  const std::string pop = dovecot.Address();
  const std::string smtp = "127.0.0.1:1";

  struct Route {
    const char* name;
    // Brings box A back in the form; gives the notices expected on the way.
    std::function<std::vector<Notice>(TMainForm& form, const std::string& work)> bringBack;
  };
  const std::vector<Route> routes = {
      {"Open a box folder...",
       [&](TMainForm& form, const std::string& work) {
         form.SetBoxFolderBrowser([work](QWidget*) { return QString::fromStdString(work); });
         int pass = 0;
         form.SetBoxDialogRunner([&, work](TFormProperties& d) {
           ++pass;
           // The folder names the box and its path; neither can be typed over.
           EXPECT_EQ(d.edName->text().toStdString(), "A");
           EXPECT_EQ(d.edPath->text().toStdString(), fs::path(work).parent_path().string() + "/");
           EXPECT_TRUE(d.edName->isReadOnly() && d.edPath->isReadOnly());
           if (pass == 1) {
             d.edEmail->setText(DovecotServer::kUser);
             d.edPOP->setText(QString::fromStdString(pop));
             d.edSMTP->setText(QString::fromStdString(smtp));
           } else {
             // The refused dialog came back with what was typed.
             EXPECT_EQ(d.edEmail->text(), DovecotServer::kUser);
             EXPECT_EQ(d.edPOP->text().toStdString(), pop);
             d.edPassw->setText(DovecotServer::kPassword);
           }
           return int(QDialog::Accepted);
         });
         form.miOpenBoxFolder->trigger();
         EXPECT_EQ(pass, 2);
         return std::vector<Notice>{test::PlainMessage("Please introduce password")};
       }},
      {"Create a new box... on the kept name",
       [&](TMainForm& form, const std::string& work) {
         form.SetBoxDialogRunner([&, work](TFormProperties& d) {
           d.edName->setText("A");
           d.edEmail->setText(DovecotServer::kUser);
           d.edPassw->setText(DovecotServer::kPassword);
           d.edPOP->setText(QString::fromStdString(pop));
           d.edSMTP->setText(QString::fromStdString(smtp));
           d.edPath->setText(QString::fromStdString(fs::path(work).parent_path().string()));
           return int(QDialog::Accepted);
         });
         std::vector<std::string> asked;
         form.SetBoxDeleteRunner([&](QWidget*, const std::string& caption, const std::string&) {
           asked.push_back(caption);
           return true;
         });
         form.miCreateBox->trigger();
         EXPECT_EQ(asked, std::vector<std::string>{"Open a box folder"});
         return std::vector<Notice>{
             {Notice::Box, "Error",
              "Directory " + work + " already exists! Please use another path. ",
              NoticeIcon::Information}};
       }},
  };

  int delivered = 2;
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    test::TempDir dir;
    test::ScopedCwd cwd{dir.path()};
    test::WriteDovecotBox(dir, pop, smtp);
    const std::string box = dir / "boxes/A";
    MakeForm();
    // The box has every message so far, then is deleted with its folder kept.
    Receive();
    ASSERT_EQ(Subjects(box + "/Inbox/" + kMessageFileName).size(), size_t(delivered));
    test::ClickTreeItem(form_->treeView, BoxNode("A"));
    form_->SetBoxDeleteRunner(
        [](QWidget*, const std::string&, const std::string&) { return true; });
    form_->miDeleteBox->trigger();
    ASSERT_EQ(BoxNode("A"), nullptr);
    ASSERT_EQ(ReadFileBytes(dir / "config.wfcf"), "");
    const auto kept = Snapshot(box);
    size_t reported = notifier_.Notices().size();

    const std::vector<Notice> expected = route.bringBack(*form_, box);
    EXPECT_EQ(NoticesSince(reported), expected);
    // Nothing in the folder was touched; the settings file holds the box as creating writes it.
    EXPECT_EQ(Snapshot(box), kept);
    std::vector<SettingsEntry> entries;
    ASSERT_EQ(ReadSettingsFile(entries, dir / "config.wfcf"), SettingsReadResult::Read);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].record,
              (SettingsRecord{"A", DovecotServer::kUser, DovecotServer::kPassword, pop, smtp, "n",
                              dir / "boxes/"}));
    EXPECT_EQ(ReadFileBytes(dir / "config.wfcf").find(DovecotServer::kPassword), std::string::npos);

    // Its mail is listed as it was; a receive takes the one new message only.
    std::vector<std::string> had;
    for (int n = 1; n <= delivered; ++n)
      had.push_back(n == 1 ? "first" : n == 2 ? "second" : "new");
    EXPECT_EQ(ListedInbox("A"), had);
    dovecot.Deliver(test::Mail("new", "three\r\n"));
    ++delivered;
    reported = notifier_.Notices().size();
    Receive();
    EXPECT_EQ(NoticesSince(reported), std::vector<Notice>{}) << dovecot.Log();
    had.push_back("new");
    EXPECT_EQ(Subjects(box + "/Inbox/" + kMessageFileName), had);
    EXPECT_EQ(GridSubjects(), had);

    // And it is there at the next start.
    MakeForm();
    EXPECT_EQ(ListedInbox("A"), had);
    form_.reset();
  }
}

// What is no box folder, or a box open now however it is spelled, is refused before any dialog,
// and nothing changes: not the disk, not the boxes, not the tree.
TEST_F(OpenBoxFolder, RefusesWhatIsNoBoxFolderOrIsOpenAlready) {
  test::TempDir dir;
  test::ScopedCwd cwd{dir.path()};
  test::WriteDovecotBox(dir, "127.0.0.1:1", "127.0.0.1:1");
  for (const char* folder : {"Inbox", "Outbox", "Drafts"})
    ASSERT_TRUE(ForceDirectories(dir / "half/" + folder));
  test::WriteFileBytes(dir / "half/Inbox/message.wfmg",
                       RecordText("h", "a@x", "b@x", "s", "d", "b"));
  ASSERT_TRUE(ForceDirectories(dir / "empty"));
  fs::create_directory_symlink(dir / "boxes/A", dir / "link");
  for (const char* folder : kFolderNames) ASSERT_TRUE(ForceDirectories(dir / "spare/" + folder));
  MakeForm();

  const std::string notABox = " is not a box folder: it lacks ";
  const std::string all = "Inbox, Outbox, Sent, Trash and Drafts.";
  const std::string openAsA = " is already open as the box A.";
  struct Case {
    std::string picked;
    std::string refusal;  // empty: none
    // Runs while the box dialog is up; null: the dialog must not come up.
    std::function<int(TFormProperties&)> dialog;
  };
  const auto fill = [](TFormProperties& d) {
    d.edPassw->setText("pw");
    return int(QDialog::Accepted);
  };
  const std::vector<Case> cases = {
      {dir / "half", "The folder " + dir / "half" + notABox + "Sent and Trash.", nullptr},
      {dir / "empty", "The folder " + dir / "empty" + notABox + all, nullptr},
      {"/", "The folder /" + notABox + all, nullptr},
      {dir / "boxes/A", "The folder " + dir / "boxes/A" + openAsA, nullptr},
      {dir / "boxes/A/", "The folder " + dir / "boxes/A" + openAsA, nullptr},
      {dir / "link", "The folder " + dir / "link" + openAsA, nullptr},
      {dir / "empty/../boxes/A", "The folder " + dir / "empty/../boxes/A" + openAsA, nullptr},
      {"", "", nullptr},  // nothing picked
      {dir / "spare", "", [](TFormProperties& d) { return d.btnCancel->click(), d.result(); }},
      // A box folder that loses one of its five while the dialog is up.
      {dir / "spare", "The folder " + dir / "spare" + notABox + "Sent.",
       [&](TFormProperties& d) {
         fs::remove(dir / "spare/Sent");
         return fill(d);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picked);
    auto before = Snapshot(dir.path());
    const size_t reported = notifier_.Notices().size();
    int dialogs = 0;
    form_->SetBoxFolderBrowser([&](QWidget*) { return QString::fromStdString(c.picked); });
    form_->SetBoxDialogRunner([&](TFormProperties& d) {
      ++dialogs;
      const int result = c.dialog ? c.dialog(d) : int(QDialog::Rejected);
      before = Snapshot(dir.path());  // what the test itself changed
      return result;
    });
    form_->miOpenBoxFolder->trigger();
    EXPECT_EQ(dialogs, c.dialog ? 1 : 0);
    std::vector<Notice> expected;
    if (!c.refusal.empty()) expected.push_back(test::ErrorBox(c.refusal));
    EXPECT_EQ(NoticesSince(reported), expected);
    EXPECT_EQ(Snapshot(dir.path()), before);
    EXPECT_EQ(form_->boxesManager->GetBoxCount(), 1);
    EXPECT_EQ(form_->treeView->topLevelItemCount(), 1);
  }
}

}  // namespace
}  // namespace wf
