// The main window's tree and the folder chooser's, both built from the boxes' nodes by one
// routine: a removed box is hidden in its place in each, and every other node keeps its index.
#include <string>
#include <vector>

#include <QIcon>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "boxes/BoxesManage.h"
#include "boxes/FolderTree.h"
#include "boxes/ui/FolderTreeView.h"

#include "store/TreeFile.h"
#include "store/WfMessage.h"
#include "store/ui/FormMoveCopyMessUnit.h"

#include "tests/support/QtApp.h"
#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

// Every item in flat order, hidden or not.
std::vector<QTreeWidgetItem*> FlatItems(const QTreeWidget& tree) {
  std::vector<QTreeWidgetItem*> items;
  for (int top = 0; top < tree.topLevelItemCount(); ++top) {
    QTreeWidgetItem* box = tree.topLevelItem(top);
    items.push_back(box);
    for (int child = 0; child < box->childCount(); ++child) items.push_back(box->child(child));
  }
  return items;
}

bool Shown(const QTreeWidgetItem* item) {
  for (; item != nullptr; item = item->parent()) {
    if (item->isHidden()) return false;
  }
  return true;
}

class FolderTrees : public ::testing::Test, private test::AppFirst {
 protected:
  void Register(const std::string& name) {
    const std::string record = name + "\n" + name + "@e\npw\npop\nsmtp\nn\n" + dir / "boxes/";
    settingsBytes += record + "\n\n\n";
    test::WriteFileBytes(settings, settingsBytes);
    boxes.AddBoxFromSettings({name, name + "@e", "pw", "pop", "smtp", "n", dir / "boxes/"}, false);
  }
  // The chooser as Move and Copy fill it: through the tree file.
  void LoadChooser() {
    const std::string treeFile = dir / kTreeFileName;
    ASSERT_TRUE(WriteTreeFile(treeFile, TreeNodesOfTexts(TreeNodeTexts(boxes))));
    chooser.LoadTree(treeFile);
  }

  test::TempDir dir;
  const std::string settings = dir / "config.wfcf";
  std::string settingsBytes;
  TBoxesManager boxes;
  test::RecordingNotifier notifier;
  QTreeWidget mainTree;
  TFormMoveCopyMess chooser;
};

TEST_F(FolderTrees, ARemovedBoxIsHiddenInBothTreesAndNoOtherNodeMoves) {
  const std::vector<std::string> names{"A", "B", "C", "D"};
  for (int removed = 0; removed < 4; ++removed) {
    SCOPED_TRACE(removed);
    settingsBytes.clear();
    boxes = TBoxesManager();
    mainTree.clear();
    for (const auto& name : names) Register(name);
    ShowFolderTree(&mainTree, FolderTreeNodes(boxes), QIcon());
    mainTree.expandAll();

    // What the user left in the main tree outlives the removal and the next box.
    const int kept = removed == 2 ? 1 : 2;
    mainTree.topLevelItem(kept)->setExpanded(false);
    mainTree.setCurrentItem(mainTree.topLevelItem(kept)->child(3));
    ASSERT_TRUE(boxes.RemoveBox(removed, settings, notifier));
    ShowFolderTree(&mainTree, FolderTreeNodes(boxes), QIcon());
    Register("E");
    ShowFolderTree(&mainTree, FolderTreeNodes(boxes), QIcon());

    EXPECT_TRUE(notifier.notices.empty());
    EXPECT_EQ(SelectedNodeIndex(&mainTree), NodesPerBox * kept + 4);
    EXPECT_FALSE(mainTree.topLevelItem(kept)->isExpanded());
    EXPECT_FALSE(mainTree.topLevelItem(4)->isExpanded()) << "a new box comes collapsed";

    LoadChooser();
    const auto inMain = FlatItems(mainTree);
    const auto inChooser = FlatItems(*chooser.treeView);
    ASSERT_EQ(inMain.size(), 30u);
    ASSERT_EQ(inChooser.size(), 30u);
    for (int node = 0; node < 30; ++node) {
      SCOPED_TRACE(node);
      const bool gone = BoxIndexOfNode(node) == removed;
      const std::string text = FolderNameOfNode(boxes, node);
      EXPECT_EQ(text.empty(), gone);
      for (QTreeWidgetItem* item :
           {inMain[static_cast<size_t>(node)], inChooser[static_cast<size_t>(node)]}) {
        EXPECT_EQ(Shown(item), !gone);
        // The main tree's hidden items keep the texts they had; nobody sees them.
        if (!gone) {
          EXPECT_EQ(NodeTextBytes(item), text);
        }
      }
      if (gone) continue;
      chooser.treeView->setCurrentItem(inChooser[static_cast<size_t>(node)]);
      EXPECT_EQ(chooser.SelectedNodeIndex(), node);
      EXPECT_EQ(chooser.SelectedFolderFile(), text + kPathSeparator + kMessageFileName);
    }
  }
}

}  // namespace
}  // namespace wf
