// A received mail's attachments through the windows, against a real Dovecot: the line under the
// shown message, its Open and Save as, and where the files go when the mail is moved, copied and
// deleted.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QByteArray>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"
#include "platform/Pauses.h"

#include "store/AttachmentList.h"
#include "store/ui/AttachmentBar.h"
#include "store/ui/FormEditMessageUnit.h"
#include "store/ui/FormMoveCopyMessUnit.h"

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

constexpr int kBoundMs = 60000;

struct Part {
  std::string type;
  std::string name;  // as the mail names it
  std::string bytes;
};

const std::string kPdf = "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
const std::string kGif =
    std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!", 19) +
    std::string(300, '\x2c');
const std::string kPng =
    std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16) + std::string(2000, '\x07');

std::string MultipartMail(const std::string& subject, const std::vector<Part>& parts) {
  std::string body = "--b1\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n";
  for (const Part& part : parts) {
    body +=
        "--b1\r\nContent-Type: " + part.type + "\r\nContent-Disposition: attachment; filename=\"" +
        part.name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        QByteArray::fromStdString(part.bytes).toBase64(QByteArray::Base64Encoding).toStdString() +
        "\r\n";
  }
  body += "--b1--\r\n";
  return test::Mail(subject, body,
                    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n");
}

class Attachments : public ::testing::Test, public test::AppFirst {
 protected:
  void SetUp() override { test::EnsureQtApp<TApplication>(); }

  std::string Folder(const std::string& name) const { return dir / ("boxes/A/" + name + "/"); }

  void WriteBox(const std::string& pop) { test::WriteDovecotBox(dir, pop, "127.0.0.1:1"); }

  void MakeForm() {
    form = std::make_unique<TMainForm>(notifier, pauses);
    form->AttachWindows(&editor, &connectWindow, &chooser);
    form->attachmentBar->SetOpener([this](const QUrl& url) {
      opened.push_back(url.toLocalFile().toStdString());
      return true;
    });
    form->attachmentBar->SetSaveDialog([this](QWidget*, const QString& proposed) {
      proposals.push_back(proposed.toStdString());
      return QString::fromStdString(saveTo);
    });
  }

  void Receive() {
    form->miGetMessages->trigger();
    ASSERT_TRUE(test::FinishTransfers(*form, kBoundMs));
  }

  void List(int folder) {
    test::ClickTreeItem(form->treeView, form->treeView->topLevelItem(0)->child(folder));
  }

  void Show(int modelRow) { test::ClickGridRow(*form, modelRow); }

  // The texts of the line under the view, as the user reads them; empty when it is hidden.
  std::vector<std::string> Shown() const {
    std::vector<std::string> texts;
    AttachmentBar* bar = form->attachmentBar;
    if (!bar->isVisible()) return texts;
    for (int i = 0; i < bar->Count(); ++i) texts.push_back(bar->Button(i)->text().toStdString());
    return texts;
  }

  // Chooses the item of the button's menu as the user would.
  void Choose(int index, const char* item) {
    for (QAction* action : form->attachmentBar->Button(index)->menu()->actions())
      if (action->text() == item) {
        if (action->isEnabled())
          action->trigger();
        else
          form->attachmentBar->Open(index);  // a disabled Open reached anyway refuses too
        return;
      }
    FAIL() << item;
  }

  std::vector<test::Notice> NewNotices() {
    auto notices = notifier.Notices();
    notices.erase(notices.begin(), notices.begin() + static_cast<long>(seen));
    seen += notices.size();
    return notices;
  }

  bool ItemEnabled(int index, const char* item) const {
    for (QAction* action : form->attachmentBar->Button(index)->menu()->actions())
      if (action->text() == item) return action->isEnabled();
    return false;
  }

  void MoveOrCopyTo(QAction* command, int folder) {
    QTimer::singleShot(0, &chooser, [&] {
      chooser.treeView->topLevelItem(0)->child(folder)->setSelected(true);
      chooser.btnOk->click();
    });
    command->trigger();
    QCoreApplication::processEvents();
  }

  test::TempDir dir;
  test::ScopedCwd cwd{dir.path()};
  test::LockedNotifier notifier;
  NoPauses pauses;
  TFormConnect connectWindow;
  TFormEditMessage editor{notifier};
  TFormMoveCopyMess chooser;
  std::vector<std::string> opened;
  std::vector<std::string> proposals;
  std::string saveTo;
  size_t seen = 0;
  std::unique_ptr<TMainForm> form;  // last: gone before the windows it reports to
};

TEST_F(Attachments, AReceivedMailListsItsFilesOpensOnlyHarmlessOnesAndTakesThemAlongToTheEnd) {
  test::DovecotServer dovecot;
  ASSERT_TRUE(dovecot.Running()) << dovecot.Log();
  dovecot.Deliver(MultipartMail(
      "invoice", {{"application/pdf", "invoice.pdf", kPdf},
                  {"image/png", "photo.png", kPng},
                  {"image/gif", "because/of\\\\path/3d-compress.gif", kGif},
                  {"application/x-sh", "run.sh", "#!/bin/sh\necho hi\n"},
                  {"application/octet-stream", "Launch.DESKTOP", "[Desktop Entry]\nExec=x\n"},
                  {"text/plain", "notes.txt", "#!/usr/bin/env python3\nprint(1)\n"}}));
  dovecot.Deliver(test::Mail("plain", "No files here.\r\n"));
  // Same names again: stored under other names, shown under the ones they were sent with.
  dovecot.Deliver(MultipartMail("again", {{"application/pdf", "invoice.pdf", kPdf + "2"}}));
  WriteBox(dovecot.Address());
  MakeForm();
  Receive();
  ASSERT_TRUE(notifier.Notices().empty()) << notifier.Notices().front().text << dovecot.Log();

  List(0);
  Show(0);
  EXPECT_EQ(Shown(), (std::vector<std::string>{
                         "invoice.pdf (" + std::to_string(kPdf.size()) + " bytes)",
                         "photo.png (2.0 KB)", "3d-compress.gif (319 bytes)", "run.sh (18 bytes)",
                         "Launch.DESKTOP (23 bytes)", "notes.txt (32 bytes)"}));
  // No file of a mail may ever be run by its mode bits.
  for (const auto& entry : std::filesystem::directory_iterator(Folder("Inbox"))) {
    using std::filesystem::perms;
    const perms mode = entry.status().permissions();
    EXPECT_EQ(mode & (perms::owner_exec | perms::group_exec | perms::others_exec), perms::none)
        << entry.path();
  }

  Choose(0, "Open");
  ASSERT_EQ(opened, std::vector<std::string>{Folder("Inbox") + "invoice.pdf"});
  for (int runnable : {3, 4, 5}) {
    EXPECT_FALSE(ItemEnabled(runnable, "Open")) << runnable;
    Choose(runnable, "Open");
  }
  EXPECT_EQ(opened.size(), 1u);
  const auto refusals = NewNotices();
  ASSERT_EQ(refusals.size(), 3u);
  for (const auto& refusal : refusals)
    EXPECT_EQ(refusal, test::WarningBox("This file could run a program, so it is not opened. Use "
                                        "\"Save as...\" to keep it."));
  // A harmless name on a file that has gained an execute bit since is refused all the same.
  std::filesystem::permissions(Folder("Inbox") + "photo.png", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  Choose(1, "Open");
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(NewNotices().size(), 1u);
  std::filesystem::permissions(Folder("Inbox") + "photo.png", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::remove);

  // Save as writes the very bytes where the user chose, proposing the sent name.
  for (int i : {1, 2, 3}) {
    saveTo = dir / ("saved" + std::to_string(i));
    Choose(i, "Save as...");
  }
  EXPECT_EQ(proposals, (std::vector<std::string>{"photo.png", "3d-compress.gif", "run.sh"}));
  EXPECT_EQ(test::ReadFileBytes(dir / "saved1"), kPng);
  EXPECT_EQ(test::ReadFileBytes(dir / "saved2"), kGif);
  EXPECT_EQ(test::ReadFileBytes(dir / "saved3"), "#!/bin/sh\necho hi\n");
  EXPECT_TRUE(NewNotices().empty());

  Show(1);
  EXPECT_TRUE(Shown().empty());
  Show(2);
  EXPECT_EQ(Shown(), (std::vector<std::string>{"invoice.pdf (" + std::to_string(kPdf.size() + 1) +
                                               " bytes)"}));
  Choose(0, "Open");
  EXPECT_EQ(opened.back(), Folder("Inbox") + "invoice_1.pdf");

  // Copied to Drafts and deleted from the Inbox: the copy still has them.
  Show(0);
  const std::vector<std::string> first = Shown();
  std::vector<std::string> files;
  for (const char* name :
       {"invoice.pdf", "photo.png", "3d-compress.gif", "run.sh", "Launch.DESKTOP", "notes.txt"})
    files.push_back(Folder("Inbox") + name);
  MoveOrCopyTo(form->pmiCopy, 4);
  form->pmiDelete->trigger();
  QCoreApplication::processEvents();
  for (const auto& file : files) EXPECT_TRUE(FileExists(file)) << file;
  // Moved from Drafts to Trash, it shows them there.
  List(4);
  Show(0);
  EXPECT_EQ(Shown(), first);
  MoveOrCopyTo(form->pmiMove, 3);
  List(3);
  Show(0);
  EXPECT_EQ(Shown(), first);
  Choose(0, "Open");
  EXPECT_EQ(opened.back(), Folder("Inbox") + "invoice.pdf");
  // Its last record deleted, its files go; the other mail keeps its own.
  form->pmiDelete->trigger();
  QCoreApplication::processEvents();
  for (const auto& file : files) EXPECT_FALSE(FileExists(file)) << file;
  EXPECT_TRUE(FileExists(Folder("Inbox") + "invoice_1.pdf"));
  EXPECT_TRUE(NewNotices().empty());
  List(0);
  Show(1);
  EXPECT_EQ(Shown(), (std::vector<std::string>{"invoice.pdf (" + std::to_string(kPdf.size() + 1) +
                                               " bytes)"}));
}

// A list that is damaged, or planted, shows what it soundly holds and nothing else, and nothing
// fails: a mail without a sound entry shows no attachment.
TEST_F(Attachments, ADamagedListShowsNoneAndNothingFails) {
  test::DovecotServer dovecot;
  ASSERT_TRUE(dovecot.Running()) << dovecot.Log();
  dovecot.Deliver(MultipartMail("one", {{"application/pdf", "a.pdf", kPdf}}));
  dovecot.Deliver(MultipartMail("two", {{"application/pdf", "b.pdf", kPdf}}));
  WriteBox(dovecot.Address());
  MakeForm();
  Receive();
  ASSERT_TRUE(notifier.Notices().empty()) << notifier.Notices().front().text;
  // The first entry cut short by a crash, and a line that points out of the folder.
  const std::string listPath = Folder("Inbox") + kAttachmentListName;
  std::string list = test::ReadFileBytes(listPath);
  const size_t cut = list.find("\tend\n");
  ASSERT_NE(cut, std::string::npos);
  list.erase(cut, 4);
  list += "\n0123456789abcdef\t5\t../../secret\tsecret\tend\n";
  test::WriteFileBytes(listPath, list);

  List(0);
  Show(0);
  EXPECT_TRUE(Shown().empty());
  Show(1);
  EXPECT_EQ(Shown(),
            (std::vector<std::string>{"b.pdf (" + std::to_string(kPdf.size()) + " bytes)"}));
  EXPECT_TRUE(notifier.Notices().empty());
}

}  // namespace
}  // namespace wf
