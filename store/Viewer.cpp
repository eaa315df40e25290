#include "platform/FileLayer.h"

#include "store/FolderView.h"
#include "store/ViewerPage.h"

namespace wf {
namespace {

// Writes a page whole before the view is pointed at it. The old page goes first, so that a
// failed write can never leave another message on show.
void WritePage(const std::string& path, std::string_view page, Pauses& pauses) {
  if (FileExists(path)) RemoveFile(path);
  pauses.Pause(300);
  ReplaceFileAtomically(path, page);
}

}  // namespace

void FolderView::sgMessagesSelectCell(int row) {
  ClearViewer();
  const long long index = static_cast<long long>(row) - 1;
  const std::string directory = ListedFolderDirectory();
  if (index < 0 || index >= static_cast<long long>(messageList_.size()) || directory.empty()) {
    ClearViewer();
    window_.SetMessageItemsEnabled(false);
    return;
  }
  window_.SetMessageItemsEnabled(true);

  const std::string_view body = messageList_[static_cast<size_t>(index)]->body;
  if (IsHtmlBody(body)) {
    const std::string path = directory + kPathSeparator + "html.tmp";
    WritePage(path, body, pauses_);
    window_.Navigate(path);
    return;
  }
  const std::string path = directory + kPathSeparator + "html1.tmp";
  WritePage(path, PlainTextPage(body), pauses_);
  window_.Navigate(path);
}

}  // namespace wf
