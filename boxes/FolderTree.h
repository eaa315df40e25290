#pragma once

#include <array>
#include <string>
#include <vector>

namespace wf {

class TBoxesManager;

// The folder tree: every box is a node followed by its five folder nodes, numbered in flat
// depth-first order from 0.
inline constexpr int NodesPerBox = 6;
inline constexpr std::array<const char*, 5> kFolderNames{"Inbox", "Outbox", "Sent", "Trash",
                                                         "Drafts"};

int BoxIndexOfNode(int index);
bool IsFolderNode(int index);
// The text of node index: the box's name for a box node, the folder's name for a folder node,
// empty for an index that names no node or a node of a removed box.
std::string FolderNameOfNode(const TBoxesManager& boxes, int index);

// One node of the tree, as both trees (the main window's and the folder chooser's) are built.
struct FolderTreeNode {
  int box = 0;           // the box's slot in the boxes manager
  int folder = -1;       // its place among the box's folders; -1: the box's own node
  std::string text;      // the box's name or the folder's name; empty for a removed box
  bool removed = false;  // a removed box's node: it keeps its place, so that every later node
                         // keeps its index and its box, and is never shown

  bool operator==(const FolderTreeNode&) const = default;
};

// Every slot's six nodes in flat order, removed boxes included: node index i is the i-th.
std::vector<FolderTreeNode> FolderTreeNodes(const TBoxesManager& boxes);
// The nodes' texts in flat order, FolderNameOfNode of each index.
std::vector<std::string> TreeNodeTexts(const TBoxesManager& boxes);
// How a text-only copy of the tree (the tree file) tells a removed box: no box has an empty name.
inline bool IsRemovedBoxText(const std::string& boxNodeText) { return boxNodeText.empty(); }

}  // namespace wf
