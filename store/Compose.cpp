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

bool AppendToMessageFile(File& file, std::string_view text, bool created) {
  long long before = 0;
  if (!file.Size(before)) return false;
  if (file.SeekEnd() && file.Write(text) && file.Flush()) return true;
  const std::string path = file.Path();
  if (created) {
    file.Close();
    RemoveFile(path);
    return false;
  }
  long long now = 0;
  std::string data;
  if (file.Size(now) && now != before && file.ReadAll(data) &&
      static_cast<long long>(data.size()) >= before) {
    data.resize(static_cast<size_t>(before));
    ReplaceFileAtomically(path, data);
  }
  return false;
}

bool SaveMessage(const std::string& boxFolder, std::string_view from, std::string_view to,
                 std::string_view subject, std::string_view body, Notifier& notifier) {
  // No box folder (the editor was never pointed at a box): nothing to create.
  if (boxFolder.empty() || boxFolder == "-1") {
    ShowError(notifier, "Unable to create message file  ");
    return false;
  }
  const std::string path = OutboxMessageFile(boxFolder);
  // A running send reads the Outbox and later replaces it; a save must not fall in between.
  auto pathLock = LockPath(path);
  bool existed = false;
  File file = OpenToAppend(path, existed);
  if (!file.IsOpen()) {
    ShowError(notifier,
              existed ? "Unable to open message file  " : "Unable to create message file  ");
    return false;
  }
  const std::string record = RecordText("message id", from, to, subject, TodayText(), body);
  if (!AppendToMessageFile(file, record, !existed)) {
    ShowError(notifier, "Unable write data to message file  ");
    return false;
  }
  return true;
}

}  // namespace wf
