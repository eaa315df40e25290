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
// Every node's text in flat order, FolderNameOfNode of each index. A removed box keeps its six
// places, so that every later node keeps its index, and they are all empty (no box's name is):
// a tree made from these texts hides that box node with its folders.
std::vector<std::string> TreeNodeTexts(const TBoxesManager& boxes);
inline bool IsRemovedBoxText(const std::string& boxNodeText) { return boxNodeText.empty(); }

}  // namespace wf
