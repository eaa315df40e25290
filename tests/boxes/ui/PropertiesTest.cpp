/*
 * Tests the box settings dialog by itself and the two flows that open it, one creating a box and
 * one showing an existing box's properties. The dialog tests build a TFormProperties and read or
 * click its public widgets directly. The flow tests pass a callback in place of a modal exec; it
 * inspects or fills the dialog and returns the code it closes with. What a flow did is then read
 * from the recorded notices, the box manager, the names given to the tree callback and the files
 * on disk. Widgets need a running QApplication, so the suite setup has to come before the first
 * dialog.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "boxes/BoxesManage.h"
#include "boxes/FolderTree.h"
#include "boxes/ui/CreateBoxFlow.h"
#include "boxes/ui/EditBoxFlow.h"
#include "boxes/ui/Properties.h"

#include "store/WfMessage.h"

#include "tests/support/QtApp.h"
#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::Notice;
using test::PlainMessage;
using test::ReadFileBytes;
using test::RecordingNotifier;
using test::ScopedCwd;
using test::TempDir;
namespace fs = std::filesystem;

class BoxDialog : public ::testing::Test {
 protected:
  // Runs once per suite, and CreateBoxFlow inherits it, so a process that runs both suites calls
  // EnsureQtApp twice.
  static void SetUpTestSuite() { test::EnsureQtApp(); }
};

TEST_F(BoxDialog, ControlsLabelsAndInitialTexts) {
  TFormProperties dialog;
  EXPECT_EQ(dialog.windowTitle(), "Properties of the box");
  // Equal minimum and maximum sizes are what fix the window's size; the overlap test below uses
  // the same 311 by 442 as its client area.
  EXPECT_EQ(dialog.minimumSize(), QSize(311, 442));
  EXPECT_EQ(dialog.maximumSize(), QSize(311, 442));
  const auto flags = dialog.windowFlags();
  // CustomizeWindowHint stops Qt from adding its default title bar hints, so the buttons tested
  // next stay away unless asked for.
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
  // The rows must stay in their order on screen, because the loop compares each one with the row
  // before it. The path edit is narrower, 257 against 281, since the browse button stands to its
  // right.
  const std::vector<Row> rows = {
      {dialog.lblName, "Name of mail box:", dialog.edName, "Box1", 281},
      {dialog.lblEmail, "E-mail address:", dialog.edEmail, "user@example.com", 281},
      {dialog.lblPassw, "Password:", dialog.edPassw, "", 281},
      {dialog.lblPOP, "POP-server:", dialog.edPOP, "pop.example.com", 281},
      {dialog.lblSMTP, "SMTP-server:", dialog.edSMTP, "smtp.example.com", 281},
      {dialog.lblPath, "Path to the mail box folder:", dialog.edPath,
       QDir::homePath() + "/Wrenfield/", 257},
  };
  // Bottom edge of the previous row's edit. A label may start exactly there but not above it, and
  // the edit in turn may not start above its label's lower edge.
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
  // Push buttons in a QDialog are autoDefault unless told otherwise, and Enter in an edit would
  // then click one. Both properties must be off for Enter to leave the dialog open.
  for (QPushButton* button : {dialog.btnPath, dialog.btnOk, dialog.btnCancel}) {
    EXPECT_FALSE(button->isDefault() || button->autoDefault()) << qPrintable(button->text());
  }
}

TEST_F(BoxDialog, FocusStartsInTheNameAndTabsTopToBottom) {
  TFormProperties dialog;
  // The dialog is shown and its events are processed first, so that the starting focus has settled
  // before it is read.
  dialog.show();
  QApplication::processEvents();
  EXPECT_EQ(dialog.focusWidget(), dialog.edName);

  const std::vector<QWidget*> expected = {
      dialog.edName,    dialog.edEmail, dialog.edPassw, dialog.edPOP, dialog.edSMTP,
      dialog.cbDelMess, dialog.edPath,  dialog.btnPath, dialog.btnOk, dialog.btnCancel};
  std::vector<QWidget*> chain;
  QWidget* widget = dialog.edName;
  // Qt's focus chain is a ring through the window's widgets, labels included, so those that Tab
  // does not stop at are filtered out. The walk ends on returning to the name; the bound of 20,
  // twice the ten stops expected, ends it if further stops keep turning up instead.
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
  // Rejected is also the result a dialog starts with, so the check that the window has closed is
  // needed beside it.
  QTest::keyClick(dialog.edEmail, Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST_F(BoxDialog, FolderBrowserReplacesThePathOnlyWhenAFolderIsPicked) {
  TFormProperties dialog;
  const QString initial = dialog.edPath->text();
  // A null string stands for a browser closed without a choice. The callback captures this
  // variable by reference, so the second click returns the new folder without being set up again.
  QString picked;
  dialog.browseFolder = [&picked](QWidget*) { return picked; };
  dialog.btnPath->click();
  EXPECT_EQ(dialog.edPath->text(), initial);
  picked = "/srv/mail";
  dialog.btnPath->click();
  EXPECT_EQ(dialog.edPath->text(), "/srv/mail");
}

// The hint is whole, readable and in its place in both uses of the dialog, and the fixed-size
// window still holds every control without one covering another.
TEST_F(BoxDialog, TheServerHintSitsUnderTheServersAndNothingOverlaps) {
  for (const bool existingBox : {false, true}) {
    SCOPED_TRACE(existingBox ? "Properties of the box" : "Create a new box");
    TFormProperties dialog;
    if (existingBox) dialog.KeepNameAndPath();
    // Geometry is only read after the dialog has been shown and its events processed, when the
    // layout is final.
    dialog.show();
    QApplication::processEvents();
    const QLabel* hint = dialog.lblServerHint;
    EXPECT_TRUE(hint->isVisible());
    for (const char* fact :
         {"host:port", "995 (POP3)", "465 (SMTP)", "STARTTLS", "One password serves both"}) {
      EXPECT_TRUE(hint->text().contains(fact)) << fact;
    }
    // QRect::bottom() is y + height - 1, so these two bounds alone would still allow one shared
    // pixel row. The pairwise check below rules that out, because intersects() counts a shared row
    // as an overlap.
    EXPECT_GE(hint->y(), dialog.edSMTP->geometry().bottom());
    EXPECT_LE(hint->geometry().bottom(), dialog.cbDelMess->y());
    // heightForWidth gives the height the wrapped text needs at the label's real width; a longer
    // hint or a larger font would exceed the label's height here.
    EXPECT_LE(hint->heightForWidth(hint->width()), hint->height()) << "the hint is cut off";
    // pointSizeF() returns -1 for a font sized in pixels, so the hint's font has to be set in
    // points to pass.
    EXPECT_GE(hint->font().pointSizeF(), 7) << "and easy to read";

    const QRect client(0, 0, 311, 442);
    // Direct children only: their geometry is in the dialog's coordinates, like the client
    // rectangle, while a nested widget's is relative to its own parent and lies on top of it.
    const QList<QWidget*> controls = dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (qsizetype i = 0; i < controls.size(); ++i) {
      EXPECT_TRUE(client.contains(controls[i]->geometry())) << i;
      // Starting at i + 1 compares each pair once and never a control with itself.
      for (qsizetype j = i + 1; j < controls.size(); ++j) {
        EXPECT_FALSE(controls[i]->geometry().intersects(controls[j]->geometry()))
            << i << " and " << j;
      }
    }
  }
}

// "Properties of the box..." shows the name and path as boxes that take no typing, says why, and
// Tab passes them by; the create dialog's are ordinary boxes.
TEST_F(BoxDialog, PropertiesShowTheFixedNameAndPathAsFixed) {
  TBoxesManager boxes;
  // The record's order is name, e-mail, password, POP server, SMTP server, delete flag, path.
  boxes.AddBoxFromSettings({"Work", "w@e", "pw", "pop.w", "smtp.w", "n", "/m/"}, false);
  RecordingNotifier notifier;
  TempDir working;
  // Counts the callback's runs. Without it, a flow that never opened the dialog would skip all the
  // checks inside and still pass.
  int shown = 0;
  EXPECT_FALSE(
      miBoxPropertiesClick(boxes, notifier, working.path(), nullptr, [&](TFormProperties& d) {
        ++shown;
        d.show();
        QApplication::processEvents();
        // The e-mail edit stays editable, so its background is the reference; comparing with it
        // keeps the test independent of the platform's colours.
        const QColor editable = d.edEmail->palette().color(QPalette::Base);
        for (QLineEdit* fixed : {d.edName, d.edPath}) {
          SCOPED_TRACE(fixed->text().toStdString());
          EXPECT_TRUE(fixed->isReadOnly());
          EXPECT_NE(fixed->palette().color(QPalette::Base), editable);
          EXPECT_TRUE(fixed->toolTip().contains("cannot be changed"));
          const QString before = fixed->text();
          QTest::mouseClick(fixed, Qt::LeftButton);
          QTest::keyClicks(fixed, "x");
          QTest::keyClick(fixed, Qt::Key_Backspace);
          EXPECT_EQ(fixed->text(), before);
        }
        // The browse button writes into the path edit by code, which a read-only edit does not
        // prevent, so the button has to be disabled as well.
        EXPECT_FALSE(d.btnPath->isEnabled());
        QWidget* stop = d.edEmail;
        // The ordinary dialog has ten tab stops, so twelve steps of one stop each go right round
        // the ring and pass the places where the name and path would come.
        for (int step = 0; step < 12; ++step) {
          stop = test::NextTabStop(stop);
          EXPECT_NE(stop, d.edName);
          EXPECT_NE(stop, d.edPath);
        }
        return int(QDialog::Rejected);
      }));
  EXPECT_EQ(shown, 1);

  // The counterpart: a dialog on which KeepNameAndPath was not called has to leave the same two
  // edits writable, with the ordinary background and no tool tip.
  TFormProperties create;
  for (QLineEdit* edit : {create.edName, create.edPath}) {
    EXPECT_FALSE(edit->isReadOnly());
    EXPECT_EQ(edit->palette().color(QPalette::Base),
              create.edEmail->palette().color(QPalette::Base));
    EXPECT_TRUE(edit->toolTip().isEmpty());
  }
}

TEST_F(BoxDialog, RecordTakesTheValuesAsTheyStand) {
  TFormProperties dialog;
  // Record() must not trim: the outer spaces are expected back, with the ö as its two UTF-8 bytes.
  // The path likewise gets no slash added, and the edits left alone give their initial texts.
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
  // One showing of the dialog. An empty fill leaves the values as they came up, and a pass without
  // a result accepts.
  struct Pass {
    std::function<void(TFormProperties&)> fill;
    int result = QDialog::Accepted;
  };

  // Plays the passes in order and returns what the flow returned. Only the three per-dialog logs
  // are cleared here; notices, tree names, questions and boxes pile up over several runs, so a
  // test that loops has to reset them itself.
  bool Run(std::vector<Pass> passes) {
    proposed_.clear();
    shown_.clear();
    closed_.clear();
    size_t next = 0;
    return miCreateBoxClick(
        boxes_, notifier_, working_.path(), nullptr,
        [this](const std::string& name) { tree_.push_back(name); },
        [&](TFormProperties& dialog) {
          // Logged before fill runs, so these two show what the flow put into the dialog and not
          // what the script typed.
          proposed_.push_back(dialog.edName->text().toStdString());
          shown_.push_back(dialog.Record());
          // When the script runs out the dialog is cancelled, which ends the flow's retries. A
          // refused single pass therefore gives two entries in shown_, one in closed_, and false
          // from Run.
          if (next >= passes.size()) return int(QDialog::Rejected);
          const Pass& pass = passes[next++];
          if (pass.fill) pass.fill(dialog);
          closed_.push_back(dialog.Record());
          return pass.result;
        },
        [this](QWidget*, const std::string& caption, const std::string& text) {
          asked_.emplace_back(caption, text);
          return answer_;
        });
  }

  // Gives a fill that the flow accepts. The password starts empty and the path starts under the
  // home folder, so both must be set; the e-mail address and servers keep their initial texts. The
  // name is captured by value because the fill outlives this call.
  std::function<void(TFormProperties&)> Valid(const std::string& name) {
    return [this, name](TFormProperties& d) {
      d.edName->setText(QString::fromStdString(name));
      d.edPassw->setText("pw");
      d.edPath->setText(QString::fromStdString(boxesDir_.path()));
    };
  }

  TempDir working_;
  TempDir boxesDir_;
  // Must be declared before cwd_, which is built from its path; members are destroyed in reverse,
  // so cwd_ also goes before this folder does.
  TempDir elsewhere_;
  ScopedCwd cwd_{elsewhere_.path()};  // the flow must go back to the working folder itself
  TBoxesManager boxes_;
  RecordingNotifier notifier_;
  std::vector<std::string> tree_;
  std::vector<std::string> proposed_;
  std::vector<SettingsRecord> shown_;   // each dialog as it came up
  std::vector<SettingsRecord> closed_;  // and as it was closed
  std::vector<std::pair<std::string, std::string>> asked_;
  // The reply given to each question the flow asks; false declines.
  bool answer_ = false;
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
  // Two boxes are registered, so the third number is proposed, whatever the existing names are;
  // with none it is Box1, as a later test shows.
  EXPECT_EQ(proposed_, std::vector<std::string>{"Box3"});
}

// Each refused dialog is followed by one that holds every value typed into it, the password and
// the check box included, and only the first failing check speaks.
TEST_F(CreateBoxFlow, ChecksInOrderAndTheFreshDialogHoldsWhatWasTyped) {
  using Edit = QLineEdit* TFormProperties::*;
  // The edits are named by member pointer because every pass gets a new dialog, so no widget
  // exists yet when the table is built.
  struct Case {
    std::vector<Edit> cleared;
    const char* message;
  };
  // Rows with two cleared edits fix the order of the checks: with e-mail and POP both empty only
  // the e-mail message may appear, and with name and e-mail both empty only the name's. An empty
  // list marks the line break case.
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
    // One dialog as refused and one that follows it; the size is asserted because the next lines
    // index into the second.
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_EQ(shown_[1], closed_[0]);
    // Only the password case may come back without one; in the others "secret" has to survive. The
    // std::string makes this compare the text and not the pointers.
    EXPECT_EQ(shown_[1][SettingsField::Password].empty(),
              c.message == std::string("Please introduce password"));
    EXPECT_EQ(shown_[1][SettingsField::DeleteFlag], "y");
  }
  EXPECT_EQ(boxes_.GetBoxCount(), 0);
  EXPECT_FALSE(fs::exists(working_.path() + "/config.wfcf"));
}

TEST_F(CreateBoxFlow, TheCarriedValuesAreTheOnesCreated) {
  // The first pass is refused for its empty POP server, and the second types nothing but that
  // server. The other values in the created box can only have come from the carried dialog.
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
  // The second dialog comes up with the typed name, not with a newly numbered one.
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
  // The SMTP server and the delete flag were never touched, so they are stored as they first came
  // up. The path was typed without a final slash and is stored with one.
  EXPECT_EQ(entries[0].record, (SettingsRecord{"Work", "me@example.org", "pw", "pop.example.org",
                                               "smtp.example.com", "n", boxesDir_.path() + "/"}));
  // The current folder differs from the working folder passed in, so settings written by a
  // relative name would turn up here.
  EXPECT_FALSE(fs::exists(elsewhere_.path() + "/config.wfcf"));
}

TEST_F(CreateBoxFlow, FailureOnDiskLeavesBoxesAndTreeAsTheyWere) {
  // The folder already exists and is empty, so creating the box in it has to fail. It lacks a
  // box's five folders, so the flow just reports it and shows the dialog again.
  fs::create_directory(boxesDir_.path() + "/Work");
  EXPECT_FALSE(Run({{Valid("Work")}}));
  ASSERT_EQ(notifier_.notices.size(), 1u);
  EXPECT_EQ(notifier_.notices[0].icon, NoticeIcon::Information);
  EXPECT_EQ(boxes_.GetBoxCount(), 0);
  EXPECT_TRUE(tree_.empty());
  EXPECT_FALSE(fs::exists(working_.path() + "/config.wfcf"));
}

// "Directory ... already exists!" keeps what was typed: the dialog comes back with it, or, for a
// kept box folder that no box uses, the user may take that folder as the box with those values.
TEST_F(CreateBoxFlow, AFolderThatIsThereBringsTheDialogBackOrOpensAsTheBox) {
  struct Case {
    const char* name;
    bool fiveFolders;
    bool inUse;  // the folder of a registered box
    bool answer;
    bool asked;
    bool opened;
  };
  // The answer is Yes in both rows where no question may be asked, so a box opened without asking
  // would show up there.
  const std::vector<Case> cases = {
      {"a folder that is no box", false, false, true, false, false},
      {"a kept box folder, No", true, false, false, true, false},
      {"a kept box folder, Yes", true, false, true, true, true},
      {"the folder of a box in use", true, true, true, false, false},
  };
  const std::string work = boxesDir_.path() + "/Work";
  const std::string inbox = work + "/Inbox/";
  const std::string mail = RecordText("id1", "a@x", "me@example.org", "kept", "d", "b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one folder, box manager and set of logs, so each starts by undoing the one
    // before; Run does not clear these.
    fs::remove_all(work);
    fs::remove(working_.path() + "/config.wfcf");
    boxes_ = TBoxesManager();
    tree_.clear();
    asked_.clear();
    notifier_.notices.clear();
    answer_ = c.answer;
    ASSERT_TRUE(ForceDirectories(work));
    if (c.fiveFolders) {
      for (const char* folder : kFolderNames) ASSERT_TRUE(ForceDirectories(work + "/" + folder));
      // Mail is planted so that the checks after the run can prove that neither refusing nor
      // opening the folder changes a byte of it.
      test::WriteFileBytes(inbox + kMessageFileName, mail);
      test::WriteFileBytes(inbox + "received.wfr", "id1\n");
    }
    if (c.inUse) {
      // A box's folder is its path followed by its name, so this registers the very folder that
      // the typed values lead to.
      boxes_.AddBoxFromSettings({"Work", "e", "p", "h", "h", "n", boxesDir_.path()}, false);
    }
    // 1 when the folder belongs to a registered box and 0 otherwise; a refusal must leave the
    // count there.
    const int count = boxes_.GetBoxCount();

    const bool opened = Run({{[this](TFormProperties& d) {
      Valid("Work")(d);
      d.edEmail->setText("me@example.org");
      d.cbDelMess->setChecked(true);
    }}});
    EXPECT_EQ(opened, c.opened);
    // The notice comes exactly once in every case, even when the folder is then opened, because
    // the question follows it and does not replace it.
    EXPECT_EQ(
        notifier_.notices,
        (std::vector<Notice>{{Notice::Box, "Error",
                              "Directory " + work + " already exists! Please use another path. ",
                              NoticeIcon::Information}}));
    using Question = std::pair<std::string, std::string>;
    const Question question{"Open a box folder",
                            "The folder " + work +
                                "/ holds the five folders of a box.\nOpen it as the box Work with "
                                "the values you typed? Its mail stays as it is."};
    EXPECT_EQ(asked_, c.asked ? std::vector<Question>{question} : std::vector<Question>{});
    if (c.fiveFolders) {
      EXPECT_EQ(ReadFileBytes(inbox + kMessageFileName), mail);
      EXPECT_EQ(ReadFileBytes(inbox + "received.wfr"), "id1\n");
    }
    if (!c.opened) {
      // Everything typed, the password and the check box included, is back in a fresh dialog.
      ASSERT_EQ(shown_.size(), 2u);
      EXPECT_EQ(shown_[1], closed_[0]);
      EXPECT_EQ(shown_[1][SettingsField::Password], "pw");
      EXPECT_EQ(boxes_.GetBoxCount(), count);
      EXPECT_TRUE(tree_.empty());
      EXPECT_FALSE(fs::exists(working_.path() + "/config.wfcf"));
      continue;
    }
    // An accepted question finishes the flow with the first dialog, so no second one comes up.
    EXPECT_EQ(shown_.size(), 1u);
    EXPECT_EQ(tree_, std::vector<std::string>{"Work"});
    ASSERT_EQ(boxes_.GetBoxCount(), 1);
    EXPECT_EQ(boxes_.GetBoxFolder(0), work + "/");
    std::vector<SettingsEntry> entries;
    ASSERT_EQ(ReadSettingsFile(entries, working_.path() + "/config.wfcf"),
              SettingsReadResult::Read);
    ASSERT_EQ(entries.size(), 1u);
    // The saved record is the one the dialog closed with, apart from the slash added to the path:
    // the typed e-mail address, password and ticked check box all have to be in it.
    SettingsRecord expected = closed_[0];
    expected[SettingsField::Path] += "/";
    EXPECT_EQ(entries[0].record, expected);
    EXPECT_TRUE(entries[0].flag);
  }
}

}  // namespace
}  // namespace wf
