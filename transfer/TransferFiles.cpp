#include "transfer/GetMessThread.h"

namespace wf {

std::string TransferFolder(const TMailBox& box, const char* name) {
  return box.GetBoxFolder() + name + kPathSeparator;
}

File TGetMessThread::OpenMessageFile(const std::string& path, int waitMilliseconds) {
  bool existed = false;
  File file = OpenToAppend(path, existed, waitMilliseconds);
  if (!file.IsOpen())
    ShowError(notifier_,
              existed ? "Unable to open message file  " : "Unable to create message file  ");
  return file;
}

File TGetMessThread::OpenFileToRead(const std::string& path, long long& size) {
  size = 0;
  if (!FileExists(path)) return File();
  File file = File::Open(path, OpenMode::Read);
  if (!file.IsOpen()) return File();
  if (!file.Size(size) || !file.SeekStart()) {
    size = 0;
    return File();
  }
  return file;
}

bool TGetMessThread::WriteMessageRecord(const TWfMessage& message, File& file) {
  return wf::WriteMessageRecord(message, file, notifier_);
}

// Appends the record and forces it onto the disk; on failure nothing of it stays in the file.
// The folder file is held only for this one record, so that the user can list, view and delete
// its messages while a transfer waits on the server.
bool TGetMessThread::StoreRecord(const TWfMessage& message, const std::string& folderFile) {
  File file = File::Open(folderFile, OpenMode::Append, kFolderFileWaitMilliseconds);
  long long before = 0;
  if (!file.IsOpen() || !file.Size(before)) {
    ShowError(notifier_, "Unable write data to message file  ");
    return false;
  }
  if (!WriteMessageRecord(message, file)) {
    file.Truncate(before);
    return false;
  }
  if (!file.Flush()) {
    file.Truncate(before);
    ShowError(notifier_, "Unable write data to message file  ");
    return false;
  }
  file.Close();
  return true;
}

}  // namespace wf
