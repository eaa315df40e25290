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
// empty for an index that names no node.
std::string FolderNameOfNode(const TBoxesManager& boxes, int index);
// Every node's text in flat order.
std::vector<std::string> TreeNodeTexts(const TBoxesManager& boxes);

}  // namespace wf
