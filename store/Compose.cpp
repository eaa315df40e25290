#include "store/Compose.h"

#include "platform/DateText.h"
#include "platform/FileLayer.h"

#include "boxes/BoxesManage.h"

#include "store/WfMessage.h"

namespace wf {

bool CanWriteMessage(const TBoxesManager& boxes, Notifier& notifier) {
  if (boxes.GetActiveIndex() < 0 || boxes.GetActiveBoxFolder() == "-1") {
    ShowWarning(notifier, "There is no selected boxes");
    return false;
  }
  return true;
}

std::string OutboxMessageFile(const std::string& boxFolder) {
  return boxFolder + "Outbox" + kPathSeparator + kMessageFileName;
}

std::string BodyWithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

bool NamesRecipient(std::string_view to) {
  for (char c : to)
    if (c != ' ' && c != '\t' && c != ',' && c != ';') return true;
  return false;
}

int CountOutboxMessages(const std::string& boxFolder, int waitMilliseconds) {
  if (boxFolder.empty() || boxFolder == "-1") return 0;
  const std::string path = OutboxMessageFile(boxFolder);
  if (!FileExists(path)) return 0;
  File file = File::Open(path, OpenMode::Read, waitMilliseconds);
  if (!file.IsOpen()) return 0;
  FileWindow window(file, 0);
  int count = 0;
  ScanMessageRecords(window, [&count](const ScannedRecord&) {
    ++count;
    return true;
  });
  return count;
}

bool SaveMessage(const std::string& boxFolder, std::string_view from, std::string_view to,
                 std::string_view subject, std::string_view body, Notifier& notifier,
                 int waitMilliseconds) {
  // No box folder (the editor was never pointed at a box): nothing to create.
  if (boxFolder.empty() || boxFolder == "-1") {
    ShowError(notifier, "Unable to create message file  ");
    return false;
  }
  // The file's lock keeps this append out of a send's last read and replace of the Outbox; the
  // Outbox is let go before a failure is told: the message box waits for the user, and a send must
  // not.
  switch (AppendRecordToFile(OutboxMessageFile(boxFolder),
                             RecordText("message id", from, to, subject, TodayText(), body),
                             waitMilliseconds)) {
    case AppendResult::Ok:
      break;
    case AppendResult::OpenFailed:
      ShowError(notifier, "Unable to open message file  ");
      return false;
    case AppendResult::CreateFailed:
      ShowError(notifier, "Unable to create message file  ");
      return false;
    case AppendResult::WriteFailed:
      ShowError(notifier, "Unable write data to message file  ");
      return false;
  }
  return true;
}

}  // namespace wf
