#pragma once

#include <string>
#include <vector>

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

// The tree file: one node per line, a child's line starting with a tab; a top-level text that
// itself starts with a tab or a backslash is written behind a backslash. False when a text holds
// a line feed or the file cannot be written.
bool WriteTreeFile(const std::string& path, const std::vector<TreeFileNode>& nodes);

// Reads a tree file written by WriteTreeFile. False when it cannot be read.
bool ReadTreeFile(const std::string& path, std::vector<TreeFileNode>& nodes);

}  // namespace wf
