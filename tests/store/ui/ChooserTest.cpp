/*
 * Tests the folder chooser window: its layout, how it loads a tree file, what it reports for the
 * selected node and how its two buttons end it. The fixture writes a tree of two boxes to a
 * temporary file and has the window load it, which also deletes the file. Tests then select nodes
 * through the tree widget.
 */
#include <string>
#include <vector>

#include <QApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "store/TreeFile.h"
#include "store/ui/FormMoveCopyMessUnit.h"

#include "tests/support/QtApp.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

// Bases are constructed before members, so AppFirst comes ahead of the chooser; Qt widgets need a
// QApplication to exist first.
class Chooser : public ::testing::Test, private test::AppFirst {
 protected:
  // Two boxes as the main tree holds them.
  void LoadTwoBoxes() {
    // Twelve texts in file order: Work is 0, its folders 1 to 5, the second box 6 and its folders
    // 7 to 11.
    std::vector<std::string> texts;
    for (const char* box : {"Work", "H\xC3\xB6me"}) {
      texts.push_back(box);
      for (const char* folder : {"Inbox", "Outbox", "Sent", "Trash", "Drafts"}) {
        texts.push_back(folder);
      }
    }
    ASSERT_TRUE(WriteTreeFile(treeFile, TreeNodesOfTexts(texts)));
    chooser.LoadTree(treeFile);
  }
  // A child of -1 selects the box itself. The box must exist, as topLevelItem returns null for a
  // row out of range.
  void Select(int top, int child) {
    QTreeWidgetItem* item = chooser.treeView->topLevelItem(top);
    if (child >= 0) item = item->child(child);
    chooser.treeView->setCurrentItem(item);
  }

  test::TempDir dir;
  std::string treeFile = dir / kTreeFileName;
  TFormMoveCopyMess chooser;
};

TEST_F(Chooser, WindowLayout) {
  chooser.SetCaption("Move Message To");
  EXPECT_EQ(chooser.windowTitle(), "Move Message To");
  chooser.SetCaption("Copy Message To");
  EXPECT_EQ(chooser.windowTitle(), "Copy Message To");
  EXPECT_EQ(chooser.size(), QSize(240, 328));
  EXPECT_FALSE(chooser.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(chooser.windowFlags() & Qt::WindowSystemMenuHint);
  EXPECT_EQ(chooser.treeView->geometry(), QRect(8, 8, 217, 241));
  EXPECT_EQ(chooser.treeView->indentation(), 19);
  EXPECT_EQ(chooser.treeView->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(chooser.btnOk->text(), "OK");
  EXPECT_EQ(chooser.btnOk->geometry(), QRect(16, 264, 89, 25));
  EXPECT_EQ(chooser.btnCansel->text(), "Cansel");
  EXPECT_EQ(chooser.btnCansel->geometry(), QRect(128, 264, 89, 25));
  for (QPushButton* button : {chooser.btnOk, chooser.btnCansel}) {
    EXPECT_FALSE(button->isDefault());
    EXPECT_FALSE(button->autoDefault());
  }
  EXPECT_EQ(test::NextTabStop(chooser.btnOk), chooser.btnCansel);
  EXPECT_EQ(test::NextTabStop(chooser.btnCansel), chooser.treeView);
}

TEST_F(Chooser, LoadTreeFillsExpandsAndDeletesTheFile) {
  LoadTwoBoxes();
  EXPECT_FALSE(FileExists(treeFile));
  ASSERT_EQ(chooser.treeView->topLevelItemCount(), 2);
  QTreeWidgetItem* home = chooser.treeView->topLevelItem(1);
  EXPECT_EQ(home->text(0), QString::fromUtf8("H\xC3\xB6me"));
  ASSERT_EQ(home->childCount(), 5);
  EXPECT_EQ(home->child(3)->text(0), "Trash");
  EXPECT_TRUE(home->isExpanded());
  EXPECT_TRUE(chooser.treeView->topLevelItem(0)->isExpanded());
  // With nothing selected the index is -1 and the folder file is the text "-1", not an empty
  // string.
  EXPECT_EQ(chooser.SelectedNodeIndex(), -1);
  EXPECT_EQ(chooser.SelectedFolderFile(), "-1");

  // A second use starts from a fresh tree with nothing selected.
  Select(1, 3);
  LoadTwoBoxes();
  EXPECT_EQ(chooser.treeView->topLevelItemCount(), 2);
  EXPECT_EQ(chooser.SelectedNodeIndex(), -1);

  // A tree file that cannot be read leaves an empty tree.
  chooser.LoadTree(dir / "missing");
  EXPECT_EQ(chooser.treeView->topLevelItemCount(), 0);
}

TEST_F(Chooser, SelectionGivesTheFlatIndexAndTheFolderFile) {
  LoadTwoBoxes();
  struct Case {
    int top, child, index;
    std::string file;
  };
  // In the last row the box is 6, and child 3 adds 1 + 3, which gives 10. The file is built from
  // the selected node's own text, without its box.
  const std::vector<Case> cases{
      {0, 0, 1, "Inbox/message.wfmg"},
      {0, 4, 5, "Drafts/message.wfmg"},
      {1, -1, 6, "H\xC3\xB6me/message.wfmg"},
      {1, 3, 10, "Trash/message.wfmg"},
  };
  for (const auto& c : cases) {
    Select(c.top, c.child);
    EXPECT_EQ(chooser.SelectedNodeIndex(), c.index);
    EXPECT_EQ(chooser.SelectedFolderFile(), c.file);
  }
}

TEST_F(Chooser, OkAcceptsAndCanselRejects) {
  LoadTwoBoxes();
  // ShowModal blocks until the window ends, so the click is queued first and runs inside its event
  // loop.
  QTimer::singleShot(0, chooser.btnOk, &QPushButton::click);
  EXPECT_TRUE(chooser.ShowModal());
  QTimer::singleShot(0, chooser.btnCansel, &QPushButton::click);
  EXPECT_FALSE(chooser.ShowModal());
}

}  // namespace
}  // namespace wf
