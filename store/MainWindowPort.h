#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/AttachmentList.h"

namespace wf {

// What the main window offers to the logic of its message side. Called on the user-interface
// thread only.
class MainWindowPort {
 public:
  virtual ~MainWindowPort() = default;
  virtual bool HasSelectedNode() = 0;
  // The flat node index of the tree's selection, -1 when none.
  virtual int SelectedNodeIndex() = 0;
  // messageList or the grid's row count changed: show the grid anew.
  virtual void MessagesReset() = 0;
  // The top row of the grid's selection; row 0 is the header row.
  virtual int SelectedGridRow() = 0;
  // Points the HTML view at a local file's full path.
  virtual void Navigate(const std::string& path) = 0;
  // miMessDelete, miMessCopy and miMessMove, one by one in this order.
  virtual void SetMessageItemsEnabled(bool enabled) = 0;
  // The shown message's sender, recipient, date and subject, as its row lists them; cleared when
  // the blank page is shown. A window without a header line ignores both.
  virtual void ShowMessageHeader(std::string_view /*from*/, std::string_view /*to*/,
                                 std::string_view /*date*/, std::string_view /*subject*/) {}
  virtual void ClearMessageHeader() {}
  // The shown message's attachment files, lying in folder (ending in the separator); none
  // clears the line.
  virtual void ShowAttachments(const std::string& folder,
                               const std::vector<AttachmentFile>& files) {
    (void)folder;
    (void)files;
  }
};

// The folder chooser of Move and Copy.
class FolderChooserPort {
 public:
  virtual ~FolderChooserPort() = default;
  virtual void SetCaption(const std::string& caption) = 0;
  // Removes all nodes, loads them from the tree file, deletes the file, expands every node.
  virtual void LoadTree(const std::string& treeFile) = 0;
  // Shows the chooser modally; true when it closed with OK.
  virtual bool ShowModal() = 0;
  // The flat node index of the chooser's selection, -1 when none.
  virtual int SelectedNodeIndex() = 0;
};

}  // namespace wf
