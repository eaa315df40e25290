#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "boxes/BoxesManage.h"
#include "boxes/ui/CreateBoxFlow.h"
#include "boxes/ui/Properties.h"

#include "tests/support/QtApp.h"
#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::Notice;
using test::PlainMessage;
using test::RecordingNotifier;
using test::ScopedCwd;
using test::TempDir;
namespace fs = std::filesystem;

class BoxDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::EnsureQtApp(); }
};

TEST_F(BoxDialog, ControlsLabelsAndInitialTexts) {
  TFormProperties dialog;
  EXPECT_EQ(dialog.windowTitle(), "Properties of the box");
  EXPECT_EQ(dialog.minimumSize(), QSize(311, 442));
  EXPECT_EQ(dialog.maximumSize(), QSize(311, 442));
  const auto flags = dialog.windowFlags();
  EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
  EXPECT_FALSE(flags & (Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint |
                        Qt::WindowContextHelpButtonHint | Qt::WindowSystemMenuHint));

  struct Row {
    QLabel* label;
    const char* caption;
    QLineEdit* edit;
    QString text;
    int width;
  };
  const std::vector<Row> rows = {
      {dialog.lblName, "Name of mail box:", dialog.edName, "Box1", 281},
      {dialog.lblEmail, "E-mail address:", dialog.edEmail, "user@example.com", 281},
      {dialog.lblPassw, "Password:", dialog.edPassw, "", 281},
      {dialog.lblPOP, "POP-server:", dialog.edPOP, "pop.example.com", 281},
      {dialog.lblSMTP, "SMTP-server:", dialog.edSMTP, "smtp.example.com", 281},
      {dialog.lblPath, "Path to the mail box folder:", dialog.edPath,
       QDir::homePath() + "/Wrenfield/", 257},
  };
  int lastBottom = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.caption);
    EXPECT_EQ(row.label->text(), row.caption);
    EXPECT_EQ(row.edit->text(), row.text);
    EXPECT_EQ(row.edit->width(), row.width);
    EXPECT_GE(row.label->y(), lastBottom) << "top to bottom, each box under its label";
    EXPECT_GE(row.edit->y(), row.label->y() + row.label->height());
    lastBottom = row.edit->y() + row.edit->height();
  }
  EXPECT_EQ(dialog.edPassw->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog.cbDelMess->text(), "Delete messages from the server");
  EXPECT_FALSE(dialog.cbDelMess->isChecked());
  EXPECT_EQ(dialog.btnPath->text(), "...");
  EXPECT_EQ(dialog.btnPath->size(), QSize(25, 25));
  EXPECT_GE(dialog.btnPath->x(), dialog.edPath->x() + dialog.edPath->width());
  EXPECT_EQ(dialog.btnOk->text(), "OK");
  EXPECT_EQ(dialog.btnCancel->text(), "Cancel");
  for (QPushButton* button : {dialog.btnPath, dialog.btnOk, dialog.btnCancel}) {
    EXPECT_FALSE(button->isDefault() || button->autoDefault()) << qPrintable(button->text());
  }
}

TEST_F(BoxDialog, FocusStartsInTheNameAndTabsTopToBottom) {
  TFormProperties dialog;
  dialog.show();
  QApplication::processEvents();
  EXPECT_EQ(dialog.focusWidget(), dialog.edName);

  const std::vector<QWidget*> expected = {
      dialog.edName,    dialog.edEmail, dialog.edPassw, dialog.edPOP, dialog.edSMTP,
      dialog.cbDelMess, dialog.edPath,  dialog.btnPath, dialog.btnOk, dialog.btnCancel};
  std::vector<QWidget*> chain;
  QWidget* widget = dialog.edName;
  do {
    if (widget->focusPolicy() & Qt::TabFocus) chain.push_back(widget);
    widget = widget->nextInFocusChain();
  } while (widget != dialog.edName && chain.size() < 20);
  EXPECT_EQ(chain, expected);
}

TEST_F(BoxDialog, EscCancelsAndEnterDoesNotAccept) {
  TFormProperties dialog;
  dialog.show();
  QTest::keyClick(dialog.edEmail, Qt::Key_Return);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  QTest::keyClick(dialog.edEmail, Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST_F(BoxDialog, FolderBrowserReplacesThePathOnlyWhenAFolderIsPicked) {
  TFormProperties dialog;
  const QString initial = dialog.edPath->text();
  QString picked;
  dialog.browseFolder = [&picked](QWidget*) { return picked; };
  dialog.btnPath->click();
  EXPECT_EQ(dialog.edPath->text(), initial);
  picked = "/srv/mail";
  dialog.btnPath->click();
  EXPECT_EQ(dialog.edPath->text(), "/srv/mail");
}

TEST_F(BoxDialog, RecordTakesTheValuesAsTheyStand) {
  TFormProperties dialog;
  dialog.edName->setText(" Wörk ");
  dialog.edPassw->setText("p w");
  dialog.cbDelMess->setChecked(true);
  dialog.edPath->setText("/m");
  EXPECT_EQ(dialog.Record(), (SettingsRecord{" W\xc3\xb6rk ", "user@example.com", "p w",
                                             "pop.example.com", "smtp.example.com", "y", "/m"}));
}

// Drives "Create a new box..." through a scripted exec: each pass fills the fresh dialog and
// says how it closes.
class CreateBoxFlow : public BoxDialog {
 protected:
  struct Pass {
    std::function<void(TFormProperties&)> fill;
    int result = QDialog::Accepted;
  };

  bool Run(std::vector<Pass> passes) {
    proposed_.clear();
    shown_.clear();
    closed_.clear();
    size_t next = 0;
    return miCreateBoxClick(
        boxes_, notifier_, working_.path(), nullptr,
        [this](const std::string& name) { tree_.push_back(name); },
        [&](TFormProperties& dialog) {
          proposed_.push_back(dialog.edName->text().toStdString());
          shown_.push_back(dialog.Record());
          if (next >= passes.size()) return int(QDialog::Rejected);
          const Pass& pass = passes[next++];
          if (pass.fill) pass.fill(dialog);
          closed_.push_back(dialog.Record());
          return pass.result;
        });
  }

  std::function<void(TFormProperties&)> Valid(const std::string& name) {
    return [this, name](TFormProperties& d) {
      d.edName->setText(QString::fromStdString(name));
      d.edPassw->setText("pw");
      d.edPath->setText(QString::fromStdString(boxesDir_.path()));
    };
  }

  TempDir working_;
  TempDir boxesDir_;
  TempDir elsewhere_;
  ScopedCwd cwd_{elsewhere_.path()};  // the flow must go back to the working folder itself
  TBoxesManager boxes_;
  RecordingNotifier notifier_;
  std::vector<std::string> tree_;
  std::vector<std::string> proposed_;
  std::vector<SettingsRecord> shown_;   // each dialog as it came up
  std::vector<SettingsRecord> closed_;  // and as it was closed
};

TEST_F(CreateBoxFlow, CancelChangesNothing) {
  EXPECT_FALSE(Run({{nullptr, QDialog::Rejected}}));
  EXPECT_TRUE(notifier_.notices.empty());
  EXPECT_EQ(boxes_.GetBoxCount(), 0);
  EXPECT_TRUE(tree_.empty());
  EXPECT_TRUE(fs::is_empty(working_.path()));
  EXPECT_TRUE(fs::is_empty(boxesDir_.path()));
  EXPECT_EQ(GetCurrentDir(), elsewhere_.path());
}

TEST_F(CreateBoxFlow, ProposesTheNextNumber) {
  boxes_.AddBoxFromSettings({"A", "e", "p", "h", "h", "n", "/m/"}, false);
  boxes_.AddBoxFromSettings({"B", "e", "p", "h", "h", "n", "/m/"}, false);
  Run({{nullptr, QDialog::Rejected}});
  EXPECT_EQ(proposed_, std::vector<std::string>{"Box3"});
}

// Each refused dialog is followed by one that holds every value typed into it, the password and
// the check box included, and only the first failing check speaks.
TEST_F(CreateBoxFlow, ChecksInOrderAndTheFreshDialogHoldsWhatWasTyped) {
  using Edit = QLineEdit* TFormProperties::*;
  struct Case {
    std::vector<Edit> cleared;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{&TFormProperties::edEmail, &TFormProperties::edPOP}, "Please introduce e-mail address"},
      {{&TFormProperties::edName, &TFormProperties::edEmail}, "Please introduce name of the box"},
      {{&TFormProperties::edPassw}, "Please introduce password"},
      {{&TFormProperties::edPOP}, "Please introduce POP-server"},
      {{&TFormProperties::edSMTP, &TFormProperties::edPath}, "Please introduce SMTP-server"},
      {{&TFormProperties::edPath}, "Please introduce path to the box folder"},
      {{}, "Please remove the line break from the box settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    notifier_.notices.clear();
    const bool lineBreak = c.cleared.empty();
    EXPECT_FALSE(Run({{[&](TFormProperties& d) {
      d.edName->setText("Mine");
      d.edPassw->setText("secret");
      d.cbDelMess->setChecked(true);
      if (lineBreak) d.edSMTP->setText("smtp\nexample");
      for (Edit edit : c.cleared) (d.*edit)->clear();
    }}}));
    EXPECT_EQ(notifier_.notices, std::vector<Notice>{PlainMessage(c.message)});
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_EQ(shown_[1], closed_[0]);
    EXPECT_EQ(shown_[1][SettingsField::Password].empty(),
              c.message == std::string("Please introduce password"));
    EXPECT_EQ(shown_[1][SettingsField::DeleteFlag], "y");
  }
  EXPECT_EQ(boxes_.GetBoxCount(), 0);
  EXPECT_FALSE(fs::exists(working_.path() + "/config.wfcf"));
}

TEST_F(CreateBoxFlow, TheCarriedValuesAreTheOnesCreated) {
  const std::vector<Pass> passes = {
      {[this](TFormProperties& d) {
        Valid("Work")(d);
        d.edEmail->setText("me@example.org");
        d.edPOP->clear();
      }},
      {[](TFormProperties& d) { d.edPOP->setText("pop.example.org"); }},
  };
  ASSERT_TRUE(Run(passes));
  EXPECT_EQ(notifier_.notices, std::vector<Notice>{PlainMessage("Please introduce POP-server")});
  EXPECT_EQ(proposed_, (std::vector<std::string>{"Box1", "Work"}));

  EXPECT_EQ(tree_, std::vector<std::string>{"Work"});
  ASSERT_EQ(boxes_.GetBoxCount(), 1);
  EXPECT_EQ(boxes_.GetActiveIndex(), 0);
  EXPECT_EQ(boxes_.GetBoxFolder(0), boxesDir_.path() + "/Work/");
  for (const char* folder : {"Inbox", "Outbox", "Sent", "Trash", "Drafts"}) {
    EXPECT_TRUE(fs::is_directory(boxesDir_.path() + "/Work/" + folder)) << folder;
  }
  std::vector<SettingsEntry> entries;
  ASSERT_EQ(ReadSettingsFile(entries, working_.path() + "/config.wfcf"), SettingsReadResult::Read);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].record, (SettingsRecord{"Work", "me@example.org", "pw", "pop.example.org",
                                               "smtp.example.com", "n", boxesDir_.path() + "/"}));
  EXPECT_FALSE(fs::exists(elsewhere_.path() + "/config.wfcf"));
}

TEST_F(CreateBoxFlow, FailureOnDiskLeavesBoxesAndTreeAsTheyWere) {
  fs::create_directory(boxesDir_.path() + "/Work");
  EXPECT_FALSE(Run({{Valid("Work")}}));
  ASSERT_EQ(notifier_.notices.size(), 1u);
  EXPECT_EQ(notifier_.notices[0].icon, NoticeIcon::Information);
  EXPECT_EQ(boxes_.GetBoxCount(), 0);
  EXPECT_TRUE(tree_.empty());
  EXPECT_FALSE(fs::exists(working_.path() + "/config.wfcf"));
}

}  // namespace
}  // namespace wf
