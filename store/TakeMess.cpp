#include <algorithm>

#include "platform/FileLayer.h"

#include "store/AttachmentList.h"
#include "store/FolderView.h"
#include "store/WfMessage.h"

namespace wf {
namespace {

// Nothing but line feeds follows from on, reading on through the window.
bool OnlyLineFeedsFrom(ByteWindow& bytes, long long from) {
  while (true) {
    for (long long at = std::max(from, bytes.offset()); at < bytes.end(); ++at) {
      if (bytes.data()[at - bytes.offset()] != '\n') return false;
    }
    from = std::max(from, bytes.end());
    if (!bytes.More(from)) return !bytes.failed();
  }
}

}  // namespace

void FolderView::HeldRecordFrame(const HeldRecord& held, long long& from, long long& length) {
  from = std::max(held.span.start, 0LL);
  length = std::max(std::min(held.span.end + 1, held.size) - from, 0LL);
}

bool FolderView::ListedRecordAt(ByteWindow& bytes, size_t index,
                                const std::function<void(const ScannedRecord&)>& found) const {
  const RecordSpan listed = messageList_[index].span;
  bool same = false;
  ScanMessageRecords(bytes, [&](const ScannedRecord& record) {
    same = record.span.start == listed.start && record.span.end == listed.end &&
           messageList_.Shows(index, record);
    if (same) found(record);
    return false;  // the one record there is all that counts
  });
  return same;
}

FolderView::HoldResult FolderView::HoldSelectedRecord(HeldRecord& held, bool waitForFile) {
  const int row = window_.SelectedGridRow();
  const int listed = static_cast<int>(messageList_.size());
  if (row < 1 || listed < row) return HoldResult::Stopped;
  const std::string directory = ListedFolderDirectory();
  if (directory.empty()) {
    held.failure = "Internal error: unable to get active box  ";
    return HoldResult::Stopped;
  }
  held.path = directory + kPathSeparator + kMessageFileName;
  if (!FileExists(held.path)) return HoldResult::Stopped;
  held.file = OpenWhenFree(held.path, OpenMode::Read, waitForFile);
  if (!held.file.IsOpen() || !held.file.Size(held.size)) {
    held.file.Close();
    held.failure = "Unable to open message file  ";
    return HoldResult::Stopped;
  }
  // Rows map to records by number alone; make sure this number still names the shown message.
  // In a file untouched since the listing it is the record at the listed span, which is read
  // alone; otherwise the rows are counted again from the start.
  const auto index = static_cast<size_t>(row - 1);
  FileStamp stamp;
  const bool untouched = listedStampSure_ && held.file.Stamp(stamp) && stamp == listedStamp_;
  FileWindow bytes(held.file, untouched ? std::max(messageList_[index].span.start, 0LL) : 0);
  bool same = false;
  if (untouched) {
    same = ListedRecordAt(bytes, index, [&](const ScannedRecord& record) {
      held.span = record.span;
      held.key = RecordKey(record);
    });
  } else {
    LocateMessageRecord(bytes, row, [&](const ScannedRecord& record) {
      held.span = record.span;
      held.key = RecordKey(record);
      same = messageList_.Shows(index, record);
    });
  }
  if (bytes.failed()) {
    held.file.Close();
    held.failure = "Unable to open message file  ";
    return HoldResult::Stopped;
  }
  if (!same) {
    held.file.Close();
    held.failure = "The message file has changed since it was listed  ";
    return HoldResult::Changed;
  }
  // The scan saw only line feeds before record 1; whether any record follows decides whether
  // the file is rewritten or removed.
  held.alone = row == 1 && OnlyLineFeedsFrom(bytes, held.span.end);
  return HoldResult::Held;
}

bool FolderView::RemoveHeldRecord(HeldRecord& held) {
  if (held.alone) {
    const bool removed = RemoveFile(held.path);
    held.file.Close();
    return removed;
  }
  // The kept bytes go from the held file to the new one in the kernel.
  const long long before = held.span.start + 1;
  const long long after = std::max(held.size - held.span.end, 0LL);
  const ReplaceResult result = ReplaceFileAtomically(
      held.path, {WritePiece(held.file, 0, before), WritePiece(held.file, held.span.end, after)});
  // Let go before the message box waits for the user: a receive or a send must not wait for it.
  held.file.Close();
  switch (result) {
    case ReplaceResult::Ok:
      return true;
    case ReplaceResult::CreateFailed:
      ShowError(notifier_, "Unable to create new message file  ");
      return false;
    case ReplaceResult::WriteFailed:
      ShowError(notifier_, "Unable to write data to message file  ");
      return false;
  }
  return false;
}

void FolderView::TakeMess() {
  HeldRecord held;
  const HoldResult result = HoldSelectedRecord(held);
  if (result != HoldResult::Held) {
    // A changed file is listed again by actionDelMessExecute.
    if (!held.failure.empty()) ShowError(notifier_, held.failure);
    return;
  }
  const uint64_t key = held.key;
  if (!RemoveHeldRecord(held)) return;
  // The last record of the box with these attachments takes their files along.
  const std::string boxFolder = boxes_.GetBoxFolder(listed_.box);
  if (boxFolder != "-1") ForgetAttachments(boxFolder, key, fileWaitMilliseconds_);
}

void FolderView::actionDelMessExecute() {
  TakeMess();
  actionTreeClickExecute();
}

}  // namespace wf
