#include <memory>
#include <utility>

#include "platform/FileLayer.h"

#include "boxes/FolderTree.h"

#include "store/FolderFiles.h"
#include "store/FolderView.h"

namespace wf {
namespace {

constexpr std::string_view kBlankPage = "<html></html>";

}  // namespace

FolderView::FolderView(TBoxesManager& boxes, MainWindowPort& window, Notifier& notifier,
                       Pauses& pauses, std::string workingFolder)
    : boxes_(boxes),
      window_(window),
      notifier_(notifier),
      pauses_(pauses),
      workingFolder_(std::move(workingFolder)) {}

std::string FolderView::ListedFolderDirectory() const {
  if (listed_.folder.empty()) return {};
  const std::string boxFolder = boxes_.GetBoxFolder(listed_.box);
  if (boxFolder == "-1") return {};
  return boxFolder + listed_.folder;
}

File FolderView::OpenWhenFree(const std::string& path, OpenMode mode, bool wait) {
  return File::Open(path, mode, wait ? fileWaitMilliseconds_ : 0);
}

void FolderView::ClearGrid() { window_.MessagesReset(); }

void FolderView::ClearViewer() {
  window_.ShowAttachments({}, {});
  const std::string page = FileInFolder(workingFolder_, kBlankPageName);
  if (!FileExists(page)) {
    // Written aside and renamed, so a failed write leaves no half page that would be kept; not
    // forced onto the disk, as nothing needs it after a crash.
    switch (ReplaceFileAtomically(page, kBlankPage, Durability::Shown)) {
      case ReplaceResult::Ok:
        break;
      case ReplaceResult::CreateFailed:
        ShowError(notifier_, "Unable to create temporary file  ");
        return;
      case ReplaceResult::WriteFailed:
        ShowError(notifier_, "Internal error  ");
        return;
    }
  }
  pauses_.Pause(300);
  window_.ClearMessageHeader();
  window_.Navigate(page);
}

void FolderView::actionTreeClickExecute() {
  const bool hasSelection = window_.HasSelectedNode();
  ListSelection(hasSelection, hasSelection ? window_.SelectedNodeIndex() : -1);
}

void FolderView::ListSelection(bool hasSelection, int index) {
  messageList_.Clear();
  listedStampSure_ = false;
  listed_ = {};
  ClearGrid();
  ClearViewer();
  window_.SetMessageItemsEnabled(false);

  if (!hasSelection) return;
  if (index == -1) {
    ShowError(notifier_, "Internal error: unable to set active box  ");
    return;
  }
  boxes_.SetActiveIndex(BoxIndexOfNode(index));
  if (!IsFolderNode(index)) return;

  const std::string boxFolder = boxes_.GetActiveBoxFolder();
  if (!DirectoryExists(boxFolder)) {
    ShowError(notifier_, "Directory " + boxFolder + " doesn't exist!" + " Unable open the box. ");
    return;
  }
  // From here on the grid shows this folder, even while it is empty.
  listed_ = {boxes_.GetActiveIndex(), FolderNameOfNode(boxes_, index)};
  const std::string messageFile = boxFolder + listed_.folder + kPathSeparator + kMessageFileName;
  if (!FileExists(messageFile)) return;

  const long long started = FileClockNow();
  File file = OpenWhenFree(messageFile, OpenMode::Read);
  if (!file.IsOpen()) {
    ShowError(notifier_, "Unable to open message file  ");
    return;
  }
  // One pass through a small window: only the header texts and the spans are kept, the bodies
  // are read again by the viewer when shown.
  ScanEnd end;
  {
    long long size = 0;
    if (file.Size(size)) messageList_.Reserve(size);
    FileWindow bytes(file, 0);
    end = ScanMessageRecords(bytes, [this](const ScannedRecord& record) {
      messageList_.Add(record);
      return true;
    });
  }
  // A change in the tick the listing began in could carry the same stamp: only an older one
  // proves the file untouched. A stamp in whole milliseconds comes from a file system that
  // keeps coarse times (FAT keeps two seconds), where the step is wider.
  listedStampSure_ = false;
  if (end == ScanEnd::Complete && file.Stamp(listedStamp_)) {
    const long long step = listedStamp_.changed % 1'000'000 == 0 ? 2'000'000'000LL : 0;
    listedStampSure_ = listedStamp_.changed + step < started;
  }
  file.Close();
  if (end == ScanEnd::Unreadable) {
    messageList_.Clear();
    ShowError(notifier_, "Unable to open message file  ");
  } else if (end == ScanEnd::Corrupted) {
    ShowError(notifier_, "The message file is corrupted  ");
  }
  const int listed = static_cast<int>(messageList_.size());
  if (gridRowCount_ < listed + 2) gridRowCount_ = listed + 2;
  window_.MessagesReset();
}

}  // namespace wf
