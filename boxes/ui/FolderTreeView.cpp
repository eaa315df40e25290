/*
 * Keeps a tree widget in step with a flat list of nodes, boxes as top-level items and folders as
 * their children. Items are only appended or hidden here, never taken out, so a box's number stays
 * its top-level position and flat indexes stay valid. Each item carries its raw text bytes beside
 * the displayed text, for reading back exactly.
 */
#include "boxes/ui/FolderTreeView.h"

#include <QByteArray>
#include <QIcon>
#include <QTreeWidget>

namespace wf {
namespace {

constexpr int kTextBytesRole = Qt::UserRole + 1;

QTreeWidgetItem* NewNode(const FolderTreeNode& node, QTreeWidgetItem* item, const QIcon& icon) {
  const auto size = static_cast<qsizetype>(node.text.size());
  item->setText(0, QString::fromUtf8(node.text.data(), size));
  // This QByteArray constructor copies the bytes, so the item does not depend on node living on.
  item->setData(0, kTextBytesRole, QByteArray(node.text.data(), size));
  item->setIcon(0, icon);
  return item;
}

// Visits items in flat order until visit returns true; gives that item's flat index, or -1.
template <typename Visit>
int FindFlat(const QTreeWidget* tree, Visit visit) {
  int index = 0;
  for (int top = 0; top < tree->topLevelItemCount(); ++top) {
    QTreeWidgetItem* box = tree->topLevelItem(top);
    if (visit(box)) return index;
    ++index;
    // With five folders a box, the first box has index 0, its folders 1 to 5, and the second box
    // 6. Hidden items count too.
    for (int child = 0; child < box->childCount(); ++child, ++index) {
      if (visit(box->child(child))) return index;
    }
  }
  return -1;
}

}  // namespace

void ShowFolderTree(QTreeWidget* tree, const std::vector<FolderTreeNode>& nodes,
                    const QIcon& icon) {
  for (const FolderTreeNode& node : nodes) {
    if (node.folder < 0) {
      if (node.box < tree->topLevelItemCount()) {
        if (node.removed && !tree->topLevelItem(node.box)->isHidden()) HideBoxNode(tree, node.box);
        continue;
      }
      QTreeWidgetItem* box = NewNode(node, new QTreeWidgetItem(tree), icon);
      box->setHidden(node.removed);
      continue;
    }
    QTreeWidgetItem* box = tree->topLevelItem(node.box);
    // Folders already present are skipped: with two children, folders 0 and 1 pass by and folder 2
    // is added. A box's own node has to come before its folders, or there is no item to hang them
    // on.
    if (box == nullptr || node.folder < box->childCount()) continue;
    NewNode(node, new QTreeWidgetItem(box), icon);
  }
}

std::string NodeTextBytes(const QTreeWidgetItem* item) {
  const QByteArray bytes = item->data(0, kTextBytesRole).toByteArray();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

int SelectedNodeIndex(const QTreeWidget* tree) {
  return FindFlat(tree, [](const QTreeWidgetItem* item) { return item->isSelected(); });
}

QTreeWidgetItem* SelectedNode(const QTreeWidget* tree) {
  QTreeWidgetItem* selected = nullptr;
  FindFlat(tree, [&](QTreeWidgetItem* item) {
    if (item->isSelected()) selected = item;
    return selected != nullptr;
  });
  return selected;
}

void HideBoxNode(QTreeWidget* tree, int boxIndex) {
  QTreeWidgetItem* node = tree->topLevelItem(boxIndex);
  if (node == nullptr) return;
  // Qt keeps the current item apart from the selection, so both are checked, on the box and on its
  // folders.
  bool held = node->isSelected() || tree->currentItem() == node;
  for (int child = 0; child < node->childCount(); ++child) {
    held = held || node->child(child)->isSelected() || tree->currentItem() == node->child(child);
  }
  node->setHidden(true);
  // Clearing affects the whole tree, so a selection in another box is left alone.
  if (held) {
    tree->clearSelection();
    tree->setCurrentItem(nullptr);
  }
}

}  // namespace wf
