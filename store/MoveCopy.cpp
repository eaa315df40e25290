#include "platform/FileLayer.h"

#include "boxes/FolderTree.h"

#include "store/FolderView.h"
#include "store/TreeFile.h"
#include "store/WfMessage.h"

namespace wf {

void FolderView::MoveCopyMess(bool move, FolderChooserPort& chooser) {
  const int row = window_.SelectedGridRow();
  if (row < 1 || static_cast<int>(messageList_.size()) < row) return;

  const std::string treeFile = FileInFolder(workingFolder_, kTreeFileName);
  if (!WriteTreeFile(treeFile, TreeNodesOfTexts(TreeNodeTexts(boxes_)))) {
    RemoveFile(treeFile);
    ShowError(notifier_, "Unable to create temporary file  ");
    return;
  }
  chooser.SetCaption(move ? "Move Message To" : "Copy Message To");
  chooser.LoadTree(treeFile);
  // The chooser deletes it once loaded; make sure it never outlives this step.
  if (FileExists(treeFile)) RemoveFile(treeFile);
  if (!chooser.ShowModal()) return;
  const int node = chooser.SelectedNodeIndex();
  if (node < 0) return;
  // A box node names no folder: its text would lead into a sub-folder named after the box.
  if (!IsFolderNode(node)) {
    ShowError(notifier_, "Unable to create new message file  ");
    return;
  }
  const std::string boxFolder = boxes_.GetBoxFolder(BoxIndexOfNode(node));
  const std::string folder = FolderNameOfNode(boxes_, node);
  if (boxFolder == "-1" || folder.empty()) return;
  const std::string destination = boxFolder + folder + kPathSeparator + kMessageFileName;

  // The destination is held exclusively from here on: choosing the listed folder itself makes
  // the source's open below fail instead of reading a file that is being written.
  bool existed = false;
  File target = OpenToAppend(destination, existed, fileWaitMilliseconds_);
  if (!target.IsOpen()) {
    ShowError(notifier_, existed ? "Unable to open destination message file  "
                                 : "Unable to create new message file  ");
    return;
  }

  // The listed folder itself is held by the open above: its own open fails without waiting.
  const std::string source = ListedFolderDirectory() + kPathSeparator + kMessageFileName;
  HeldRecord held;
  const HoldResult result = HoldSelectedRecord(held, !SameFile(destination, source));
  if (result != HoldResult::Held) {
    if (!existed) RemoveFile(destination);
    target.Close();  // let go before the message box waits for the user
    if (!held.failure.empty()) ShowError(notifier_, held.failure);
    // Move lists again in any case.
    if (result == HoldResult::Changed && !move) actionTreeClickExecute();
    return;
  }

  // The record reaches the destination before it leaves the source, so no failure or crash in
  // between can leave it in neither folder. It goes from file to file in the kernel.
  long long from = 0;
  long long length = 0;
  HeldRecordFrame(held, from, length);
  const bool appended =
      AppendRecord(target, {WritePiece(held.file, from, length), "\n\n\n"}, !existed);
  target.Close();
  if (!appended) {
    held.file
        .Close();  // the source stays as it is: let it go before the message box waits for the user
    ShowError(notifier_, "Unable write data to message file  ");
    return;
  }
  if (move)
    RemoveHeldRecord(held);
  else
    held.file.Close();
}

void FolderView::actionMoveMessExecute(FolderChooserPort& chooser) {
  MoveCopyMess(true, chooser);
  actionTreeClickExecute();
}

void FolderView::actionCopyMessExecute(FolderChooserPort& chooser) { MoveCopyMess(false, chooser); }

}  // namespace wf
