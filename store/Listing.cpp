#include <memory>
#include <utility>

#include "platform/FileLayer.h"

#include "boxes/FolderTree.h"

#include "store/FolderFiles.h"
#include "store/FolderView.h"
#include "store/ListingScan.h"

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
  // One pass through a small window, on a thread of its own so that the window is served
  // meanwhile: only the header texts and the spans are kept, the bodies are read again by the
  // viewer when shown.
  {
    long long size = 0;
    if (file.Size(size)) messageList_.Reserve(size);
  }
  ListingWaiter* waiter = waiter_;
  ListingScan reading(std::move(file), started, [waiter] {
    if (waiter != nullptr) waiter->Wake();
  });
  struct Feed final : ListingFeed {
    FolderView& view;
    ListingScan& reading;
    Feed(FolderView& v, ListingScan& r) : view(v), reading(r) {}
    bool Take() override {
      const size_t before = view.messageList_.size();
      const bool more = reading.TakeInto(view.messageList_);
      const int listed = static_cast<int>(view.messageList_.size());
      if (view.gridRowCount_ < listed + 2) view.gridRowCount_ = listed + 2;
      if (static_cast<size_t>(listed) != before) view.window_.MessagesReset();
      return more;
    }
    void WaitForMore() override { reading.WaitForMore(); }
    void Stop() override { reading.Stop(); }
  } feed(*this, reading);
  reading_ = &reading;
  struct Done {
    ListingScan*& reading;
    ~Done() { reading = nullptr; }
  } done{reading_};
  if (waiter != nullptr) waiter->Serve(feed);
  while (feed.Take()) feed.WaitForMore();
  const ScanEnd end = reading.end();
  listedStamp_ = reading.stamp();
  listedStampSure_ = reading.stampSure();
  if (end == ScanEnd::Stopped) {
    // A newer listing follows: this one leaves nothing listed.
    messageList_.Clear();
    listed_ = {};
    window_.MessagesReset();
    return;
  }
  if (end == ScanEnd::Unreadable) {
    messageList_.Clear();
    ShowError(notifier_, "Unable to open message file  ");
  } else if (end == ScanEnd::Corrupted) {
    ShowError(notifier_, "The message file is corrupted  ");
  }
  window_.MessagesReset();
}

bool FolderView::StopListing() {
  if (reading_ == nullptr) return false;
  reading_->Stop();
  return true;
}

}  // namespace wf
