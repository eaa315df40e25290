#pragma once

#include <string>

#include <QDialog>
#include <QIcon>
#include <QPushButton>
#include <QTreeWidget>

#include "store/MainWindowPort.h"

namespace wf {

// The folder chooser of Move and Copy: a copy of the main window's tree from which the user
// picks the destination folder. Modal; left only through its two buttons.
class TFormMoveCopyMess : public QDialog, public FolderChooserPort {
  Q_OBJECT

 public:
  explicit TFormMoveCopyMess(QWidget* parent = nullptr);

  // The picture every node shows (the main tree's folder picture).
  void setFolderIcon(const QIcon& icon) { folderIcon_ = icon; }

  void SetCaption(const std::string& caption) override;
  void LoadTree(const std::string& treeFile) override;
  bool ShowModal() override;
  int SelectedNodeIndex() override;

  // "-1" when no node is selected, else the node's text followed by the message file's name.
  std::string SelectedFolderFile();

  QTreeWidget* treeView;
  QPushButton* btnOk;
  QPushButton* btnCansel;

 private:
  QIcon folderIcon_;
};

}  // namespace wf
