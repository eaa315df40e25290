#include <algorithm>

#include "platform/FileLayer.h"

#include "store/FolderView.h"
#include "store/WfMessage.h"

namespace wf {
namespace {

bool SameMessage(const TWfMessage& a, const TWfMessage& b) {
  return a.messageId == b.messageId && a.from == b.from && a.to == b.to && a.subject == b.subject &&
         a.date == b.date && a.body == b.body;
}

// The span holds exactly one record and it is the message the grid shows. A record that does not
// read back cleanly is simply not the one the grid shows: nothing is told.
bool SpanShows(std::string_view spanText, const TWfMessage& shown) {
  SilentNotifier silent;
  int count = 0;
  bool same = false;
  const bool complete = ParseMessageFile(spanText, silent, [&](std::unique_ptr<TWfMessage> m) {
    ++count;
    same = SameMessage(*m, shown);
  });
  return complete && count == 1 && same;
}

}  // namespace

std::string FolderView::HeldRecordText(const HeldRecord& held) {
  const long long size = static_cast<long long>(held.data.size());
  const long long from = std::max(held.span.start, 0LL);
  const long long to = std::min(held.span.end + 1, size);
  if (from >= to) return {};
  return held.data.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

FolderView::HoldResult FolderView::HoldSelectedRecord(HeldRecord& held, bool waitForFile) {
  const int row = window_.SelectedGridRow();
  const int listed = static_cast<int>(messageList_.size());
  if (row < 1 || listed < row) return HoldResult::Stopped;
  const std::string directory = ListedFolderDirectory();
  if (directory.empty()) {
    ShowError(notifier_, "Internal error: unable to get active box  ");
    return HoldResult::Stopped;
  }
  held.path = directory + kPathSeparator + kMessageFileName;
  if (!FileExists(held.path)) return HoldResult::Stopped;
  held.file = OpenWhenFree(held.path, OpenMode::Read, waitForFile);
  if (!held.file.IsOpen() || !held.file.ReadAll(held.data)) {
    held.file.Close();
    ShowError(notifier_, "Unable to open message file  ");
    return HoldResult::Stopped;
  }
  // Rows map to records by number alone; make sure this number still names the shown message.
  if (!LocateMessageRecord(held.data, row, held.span) ||
      !SpanShows(HeldRecordText(held), *messageList_[row - 1])) {
    held.file.Close();
    ShowError(notifier_, "The message file has changed since it was listed  ");
    return HoldResult::Changed;
  }
  return HoldResult::Held;
}

bool FolderView::RemoveHeldRecord(HeldRecord& held) {
  const long long size = static_cast<long long>(held.data.size());
  std::string kept;
  if (held.span.start >= 0) kept.append(held.data, 0, static_cast<size_t>(held.span.start + 1));
  if (held.span.end < size) kept.append(held.data, static_cast<size_t>(held.span.end));
  // Nothing but line feeds would stay: the file held this record alone.
  if (OnlyLineFeeds(kept)) return RemoveFile(held.path);
  switch (ReplaceFileAtomically(held.path, kept)) {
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

void FolderView::TakeMess(TakeMode mode, std::string* record) {
  HeldRecord held;
  const HoldResult result = HoldSelectedRecord(held);
  if (result != HoldResult::Held) {
    // Delete and Move list again themselves.
    if (result == HoldResult::Changed && mode == tmCopy) actionTreeClickExecute();
    return;
  }
  if ((mode == tmCut || mode == tmCopy) && record) record->append(HeldRecordText(held));
  if (mode == tmDelete || mode == tmCut) RemoveHeldRecord(held);
}

void FolderView::actionDelMessExecute() {
  TakeMess(tmDelete, nullptr);
  actionTreeClickExecute();
}

}  // namespace wf
