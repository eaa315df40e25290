#include <algorithm>

#include "platform/FileLayer.h"

#include "boxes/FolderTree.h"

#include "store/AttachmentList.h"
#include "store/FolderView.h"
#include "store/ViewerPage.h"

namespace wf {
namespace {

// Writes a page whole before the view is pointed at it. The old page goes first, so that a
// failed write can never leave another message on show. A page is read back only while the
// client runs, so it is not forced onto the disk.
void WritePage(const std::string& path, std::string_view page, Pauses& pauses) {
  if (FileExists(path)) RemoveFile(path);
  pauses.Pause(300);
  ReplaceFileAtomically(path, page, Durability::Shown);
}

}  // namespace

FolderView::BodyRead FolderView::ReadListedBody(size_t index, std::string& body, uint64_t& key) {
  const std::string path = ListedFolderDirectory() + kPathSeparator + kMessageFileName;
  // A file gone since the listing holds the listed message no more.
  if (!FileExists(path)) return BodyRead::Changed;
  File file = OpenWhenFree(path, OpenMode::Read);
  if (!file.IsOpen()) return BodyRead::Unreadable;
  FileWindow bytes(file, std::max(messageList_[index].span.start, 0LL));
  const bool same = ListedRecordAt(bytes, index, [&](const ScannedRecord& record) {
    body.assign(record.lines[RecordLine::Body]);
    key = RecordKey(record);
  });
  if (bytes.failed()) return BodyRead::Unreadable;
  return same ? BodyRead::Read : BodyRead::Changed;
}

void FolderView::sgMessagesSelectCell(int row) {
  ClearViewer();
  const long long index = static_cast<long long>(row) - 1;
  const std::string directory = ListedFolderDirectory();
  if (index < 0 || index >= static_cast<long long>(messageList_.size()) || directory.empty()) {
    ClearViewer();
    window_.SetMessageItemsEnabled(false);
    return;
  }
  std::string body;
  uint64_t key = 0;
  switch (ReadListedBody(static_cast<size_t>(index), body, key)) {
    case BodyRead::Read:
      break;
    case BodyRead::Changed:
      // The rows no longer show the file: list it again, as a delete would.
      ShowError(notifier_, "The message file has changed since it was listed  ");
      actionTreeClickExecute();
      return;
    case BodyRead::Unreadable:
      ShowError(notifier_, "Unable to open message file  ");
      window_.SetMessageItemsEnabled(false);
      return;
  }
  window_.SetMessageItemsEnabled(true);
  const ListedMessage shown = messageList_[static_cast<size_t>(index)];
  window_.ShowMessageHeader(shown.from, shown.to, shown.date, shown.subject);
  // A record moved or copied elsewhere in the box keeps its key, and its files stay in the
  // Inbox folder.
  const std::string boxFolder = boxes_.GetBoxFolder(listed_.box);
  if (boxFolder != "-1") {
    const std::string inbox = boxFolder + kFolderNames[0] + kPathSeparator;
    window_.ShowAttachments(inbox, AttachmentsOf(inbox, key));
  }

  if (IsHtmlBody(body)) {
    const std::string path = directory + kPathSeparator + kHtmlPageName;
    WritePage(path, body, pauses_);
    window_.Navigate(path);
    return;
  }
  const std::string path = directory + kPathSeparator + kPlainPageName;
  WritePage(path, PlainTextPage(body), pauses_);
  window_.Navigate(path);
}

}  // namespace wf
