#pragma once

#include <string>
#include <vector>

#include "boxes/FolderTree.h"

class QIcon;
class QTreeWidget;
class QTreeWidgetItem;

namespace wf {

// Brings a tree to nodes (in flat order), for the main window's tree and the folder chooser's
// alike: a box the tree does not hold yet is added after the others, collapsed, with its folders;
// the node of a removed box is hidden in its place (HideBoxNode); every item already there keeps
// its expansion and its selection. Every node shows icon.
void ShowFolderTree(QTreeWidget* tree, const std::vector<FolderTreeNode>& nodes, const QIcon& icon);

// A node's text as the bytes it was given: a name that is not UTF-8 is never altered on its way
// back to a path.
std::string NodeTextBytes(const QTreeWidgetItem* item);

// The flat index of the selected node, counting every node, hidden or not; -1 when none is
// selected.
int SelectedNodeIndex(const QTreeWidget* tree);
// The selected node, nullptr when none is.
QTreeWidgetItem* SelectedNode(const QTreeWidget* tree);

// Hides the node of a removed box with its five folder nodes. They keep their places, so every
// later node keeps its index and its box (index / 6); a selection among them is dropped, so that
// nothing goes on naming the removed box.
void HideBoxNode(QTreeWidget* tree, int boxIndex);

}  // namespace wf
