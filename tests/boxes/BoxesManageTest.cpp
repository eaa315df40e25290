/*
 * Checks the list of mail boxes with its active index, and the mapping from tree nodes to boxes
 * and folders. Boxes come in by two routes: AddBoxFromSettings takes a record as it is, without
 * the disk being prepared for it, while AddBoxFromDialog also creates the box on disk and reports
 * failures to a notifier. The tests using the second route run in a temporary current folder.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "boxes/BoxesManage.h"
#include "boxes/FolderTree.h"

#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ErrorBox;
using test::RecordingNotifier;
using test::ScopedCwd;
using test::TempDir;

SettingsRecord Record(const std::string& name, const std::string& path) {
  return {name, name + "@e", "pw", "pop", "smtp", "n", path};
}

TEST(BoxesManager, EmptyManagerHasNoBox) {
  TBoxesManager boxes;
  EXPECT_EQ(boxes.GetBoxCount(), 0);
  EXPECT_EQ(boxes.GetActiveIndex(), -1);
  EXPECT_EQ(boxes.GetActiveBox(), nullptr);
  // The text "-1" stands for no folder, both here and for an index out of range.
  EXPECT_EQ(boxes.GetActiveBoxFolder(), "-1");
  for (int index : {-1, 0, 1}) EXPECT_EQ(boxes.GetBoxFolder(index), "-1") << index;
}

TEST(BoxesManager, BoxesKeepTheirIndexAndTheFirstIsActive) {
  TBoxesManager boxes;
  for (const char* name : {"A", "B", "C"}) {
    EXPECT_TRUE(boxes.AddBoxFromSettings(Record(name, "/m"), false));
    EXPECT_EQ(boxes.GetActiveIndex(), 0);
  }
  EXPECT_EQ(boxes.GetBoxCount(), 3);
  // The folder is the record's path, a separator if it lacks one, the name and a final separator:
  // "/m" and "A" give "/m/A/".
  EXPECT_EQ(boxes.GetActiveBoxFolder(), "/m/A/");
  EXPECT_EQ(boxes.GetActiveBox()->GetName(), "A");
  EXPECT_EQ(boxes.GetBoxFolder(2), "/m/C/");
  EXPECT_EQ(boxes.GetBoxFolder(-1), "-1");
  EXPECT_EQ(boxes.GetBoxFolder(3), "-1");
  boxes.SetActiveIndex(2);
  EXPECT_EQ(boxes.GetActiveBoxFolder(), "/m/C/");
}

class BoxesManagerOnDisk : public ::testing::Test {
 protected:
  // The fault hook is global and would carry over into later tests.
  void TearDown() override { testing::SetFileFault({}); }
  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
  RecordingNotifier notifier_;
};

TEST_F(BoxesManagerOnDisk, CreatedBoxIsLastAndTheFirstBecomesActive) {
  TBoxesManager boxes;
  for (const char* name : {"A", "B", "C"}) boxes.AddBoxFromSettings(Record(name, "/m"), false);
  boxes.SetActiveIndex(2);
  ASSERT_TRUE(boxes.AddBoxFromDialog(Record("New", dir_.path()), true, notifier_));
  EXPECT_TRUE(notifier_.notices.empty());
  EXPECT_EQ(boxes.GetBoxCount(), 4);
  // Creating a box moves the active index from 2 back to 0, not to the new box.
  EXPECT_EQ(boxes.GetActiveIndex(), 0);
  EXPECT_EQ(boxes.GetBoxFolder(3), dir_.path() + "/New/");
  EXPECT_TRUE(boxes.GetBox(3)->GetDeleteFromServer());
}

TEST_F(BoxesManagerOnDisk, FailedCreationLeavesTheManagerAsItWas) {
  TBoxesManager boxes;
  boxes.AddBoxFromSettings(Record("A", "/m"), false);
  boxes.AddBoxFromSettings(Record("B", "/m"), false);
  boxes.SetActiveIndex(1);
  // Fails file writes, so creation breaks off and the manager must keep both its count and its
  // active index.
  testing::SetFileFault(
      [](testing::FileOp op, const std::string&) { return op == testing::FileOp::Write; });
  EXPECT_FALSE(boxes.AddBoxFromDialog(Record("New", dir_.path()), false, notifier_));
  EXPECT_EQ(notifier_.notices, std::vector{ErrorBox("Internal error  ")});
  EXPECT_EQ(boxes.GetBoxCount(), 2);
  EXPECT_EQ(boxes.GetActiveIndex(), 1);
  EXPECT_EQ(boxes.GetBoxFolder(1), "/m/B/");
  EXPECT_EQ(boxes.GetBoxFolder(2), "-1");
}

TEST(FolderTree, NodeIndicesMapToBoxesAndFolders) {
  TBoxesManager boxes;
  for (const char* name : {"Work", "Home", "Old"})
    boxes.AddBoxFromSettings(Record(name, "/"), false);
  struct Case {
    int node;
    int box;
    bool folder;
    const char* text;
  };
  // A box takes six nodes, its own and five folders. Node 8 gives 8 / 6 = 1 with remainder 2, the
  // Outbox of the second box. Division rounds towards zero, so -1 gives box 0, yet a negative node
  // is not a folder. Node 19 still counts as a folder node, but has no text because there is no
  // fourth box.
  const std::vector<Case> cases = {
      {-7, -1, false, ""},    {-1, 0, false, ""},      {0, 0, false, "Work"},
      {1, 0, true, "Inbox"},  {5, 0, true, "Drafts"},  {6, 1, false, "Home"},
      {8, 1, true, "Outbox"}, {12, 2, false, "Old"},   {15, 2, true, "Sent"},
      {16, 2, true, "Trash"}, {17, 2, true, "Drafts"}, {18, 3, false, ""},
      {19, 3, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BoxIndexOfNode(c.node), c.box) << c.node;
    EXPECT_EQ(IsFolderNode(c.node), c.folder) << c.node;
    EXPECT_EQ(FolderNameOfNode(boxes, c.node), c.text) << c.node;
  }
  const auto texts = TreeNodeTexts(boxes);
  ASSERT_EQ(texts.size(), 18u);
  for (int i = 0; i < 18; ++i) EXPECT_EQ(texts[static_cast<size_t>(i)], FolderNameOfNode(boxes, i));
}

}  // namespace
}  // namespace wf
