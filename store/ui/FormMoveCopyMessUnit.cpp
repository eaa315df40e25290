#include "store/ui/FormMoveCopyMessUnit.h"

#include <vector>

#include <QByteArray>
#include <QGuiApplication>
#include <QScreen>

#include "platform/FileLayer.h"

#include "boxes/FolderTree.h"

#include "store/TreeFile.h"
#include "store/WfMessage.h"

namespace wf {
namespace {

// Node texts are kept as the bytes they came as, so that a name is never altered on its way
// back to a path.
constexpr int kTextBytesRole = Qt::UserRole + 1;

std::string TextBytes(const QTreeWidgetItem* item) {
  const QByteArray bytes = item->data(0, kTextBytesRole).toByteArray();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

void CollectFlat(QTreeWidgetItem* item, std::vector<QTreeWidgetItem*>& flat) {
  flat.push_back(item);
  for (int i = 0; i < item->childCount(); ++i) CollectFlat(item->child(i), flat);
}

std::vector<QTreeWidgetItem*> FlatOrder(QTreeWidget* tree) {
  std::vector<QTreeWidgetItem*> flat;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) CollectFlat(tree->topLevelItem(i), flat);
  return flat;
}

}  // namespace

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
  RemoveFile(treeFile);
  if (read) {
    QTreeWidgetItem* box = nullptr;
    for (const auto& node : nodes) {
      QTreeWidgetItem* item = nullptr;
      if (node.child && box) {
        item = new QTreeWidgetItem(box);
      } else {
        item = new QTreeWidgetItem(treeView);
        box = item;
        // A removed box keeps its places so that later nodes keep their indices; never shown.
        item->setHidden(IsRemovedBoxText(node.text));
      }
      item->setText(0,
                    QString::fromUtf8(node.text.data(), static_cast<qsizetype>(node.text.size())));
      item->setData(0, kTextBytesRole,
                    QByteArray(node.text.data(), static_cast<qsizetype>(node.text.size())));
      item->setIcon(0, folderIcon_);
    }
  }
  treeView->expandAll();
  treeView->clearSelection();
  treeView->setCurrentItem(nullptr);
}

bool TFormMoveCopyMess::ShowModal() { return exec() == QDialog::Accepted; }

QTreeWidgetItem* TFormMoveCopyMess::SelectedItem() {
  for (QTreeWidgetItem* item : FlatOrder(treeView)) {
    if (item->isSelected()) return item;
  }
  return nullptr;
}

int TFormMoveCopyMess::SelectedNodeIndex() {
  const auto flat = FlatOrder(treeView);
  for (size_t i = 0; i < flat.size(); ++i) {
    if (flat[i]->isSelected()) return static_cast<int>(i);
  }
  return -1;
}

std::string TFormMoveCopyMess::SelectedFolderFile() {
  QTreeWidgetItem* item = SelectedItem();
  if (!item) return "-1";
  return TextBytes(item) + kPathSeparator + kMessageFileName;
}

}  // namespace wf
