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

File TGetMessThread::OpenFileToRead(const std::string& path, long long& size,
                                    int waitMilliseconds) {
  size = 0;
  if (!FileExists(path)) return File();
  File file = File::Open(path, OpenMode::Read, waitMilliseconds);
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
// its messages while a transfer waits on the server, and it is let go before a failure is told:
// the box waits for the user, and the user's listing must not wait for the box.
bool TGetMessThread::StoreRecord(const TWfMessage& message, const std::string& folderFile) {
  const bool stored = AppendToFile(folderFile,
                                   RecordText(message.messageId, message.from, message.to,
                                              message.subject, message.date, message.body),
                                   kFolderFileWaitMilliseconds) == AppendResult::Ok;
  if (!stored) ShowError(notifier_, "Unable write data to message file  ");
  return stored;
}

}  // namespace wf
