/*
 * Shows a folder tree read from a file and reports which node the user picked. LoadTree fills the
 * tree, ShowModal runs the dialog, and the selection is then read from the widget itself.
 * Rejecting does not clear it, so check ShowModal's result first.
 */
#include "store/ui/FormMoveCopyMessUnit.h"

#include <vector>

#include <QGuiApplication>
#include <QScreen>

#include "platform/FileLayer.h"

#include "boxes/ui/FolderTreeView.h"

#include "store/TreeFile.h"
#include "store/WfMessage.h"

namespace wf {

TFormMoveCopyMess::TFormMoveCopyMess(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  resize(240, 328);

  treeView = new QTreeWidget(this);
  treeView->setObjectName("treeView");
  treeView->setGeometry(8, 8, 217, 241);
  treeView->setHeaderHidden(true);
  treeView->setColumnCount(1);
  treeView->setIndentation(19);
  treeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  treeView->setSelectionMode(QAbstractItemView::SingleSelection);

  btnOk = new QPushButton("OK", this);
  btnOk->setObjectName("btnOk");
  btnOk->setGeometry(16, 264, 89, 25);
  btnCansel = new QPushButton("Cansel", this);
  btnCansel->setObjectName("btnCansel");
  btnCansel->setGeometry(128, 264, 89, 25);
  // Push buttons in a dialog are auto-default otherwise, and Enter in the tree could click one.
  for (QPushButton* button : {btnOk, btnCansel}) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCansel, &QPushButton::clicked, this, &QDialog::reject);

  setTabOrder(btnOk, btnCansel);
  setTabOrder(btnCansel, treeView);

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect desk = screen->availableGeometry();
    // With an available area of 1920 by 1040 at 0,0 the centre is 959,519, which puts the corner
    // at 839,355.
    move(desk.center() - QPoint(width() / 2, height() / 2));
  }
}

void TFormMoveCopyMess::SetCaption(const std::string& caption) {
  setWindowTitle(QString::fromStdString(caption));
}

void TFormMoveCopyMess::LoadTree(const std::string& treeFile) {
  treeView->clear();
  std::vector<TreeFileNode> nodes;
  const bool read = ReadTreeFile(treeFile, nodes);
  // Removed even when reading failed, so each call needs a newly written file; a failed read
  // leaves the tree empty.
  RemoveFile(treeFile);
  if (read) ShowFolderTree(treeView, FolderTreeNodesOf(nodes), folderIcon_);
  treeView->expandAll();
  // No folder starts out chosen: OK without a pick leaves no selection.
  treeView->clearSelection();
  treeView->setCurrentItem(nullptr);
}

bool TFormMoveCopyMess::ShowModal() { return exec() == QDialog::Accepted; }

// Unqualified, the name would find this member, which takes no argument.
int TFormMoveCopyMess::SelectedNodeIndex() { return wf::SelectedNodeIndex(treeView); }

std::string TFormMoveCopyMess::SelectedFolderFile() {
  QTreeWidgetItem* item = SelectedNode(treeView);
  if (!item) return "-1";
  return NodeTextBytes(item) + kPathSeparator + kMessageFileName;
}

}  // namespace wf
