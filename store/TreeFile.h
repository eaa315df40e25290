#pragma once

#include <string>
#include <vector>

#include "boxes/FolderTree.h"

#include "store/FolderFiles.h"

namespace wf {

// One node of a saved tree: a top-level node (a box) or a child of the top-level node before it.
struct TreeFileNode {
  std::string text;
  bool child = false;

  bool operator==(const TreeFileNode&) const = default;
};

// Node texts in flat order, as the folder tree numbers them (every sixth node, from 0, is a box).
std::vector<TreeFileNode> TreeNodesOfTexts(const std::vector<std::string>& texts);

// The folder tree's nodes of a saved tree: each top-level node starts the next box slot (a
// removed one when its text is empty, with its children), each child is that box's next folder.
std::vector<FolderTreeNode> FolderTreeNodesOf(const std::vector<TreeFileNode>& nodes);

// The tree file: one node per line, a child's line starting with a tab; a top-level text that
// itself starts with a tab or a backslash is written behind a backslash. False when a text holds
// a line feed or the file cannot be written.
bool WriteTreeFile(const std::string& path, const std::vector<TreeFileNode>& nodes);

// Reads a tree file written by WriteTreeFile. False when it cannot be read.
bool ReadTreeFile(const std::string& path, std::vector<TreeFileNode>& nodes);

}  // namespace wf
