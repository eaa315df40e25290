#include "platform/DateText.h"

#include "transfer/GetMessThread.h"

namespace wf {
namespace {

const char* const kRewriteFailed = "Unable to create new message file for outbox ";

std::string LocalPart(const std::string& address) {
  auto at = address.find('@');
  return at == std::string::npos ? std::string() : address.substr(0, at);
}

}  // namespace

bool TGetMessThread::RewriteOutbox(const std::string& path, const std::string& readBytes,
                                   const std::vector<std::unique_ptr<TWfMessage>>& messages,
                                   const std::vector<std::string>& originalRecords) {
  // Held from this read until the new file is in place or the old one gone: every writer of the
  // Outbox (a save, a move or copy into it, another process) takes this lock and waits, so
  // nothing that arrives now is replaced away or sent twice.
  File held = File::Open(path, OpenMode::Read, kFolderFileWaitMilliseconds);
  std::string current;
  if (held.IsOpen() ? !held.ReadAll(current) : FileExists(path)) return false;
  std::string kept;
  if (current.compare(0, readBytes.size(), readBytes) == 0) {
    // Everything saved while the send ran was appended after the bytes the send read.
    for (const auto& message : messages)
      if (!message->sent)
        kept += RecordText(message->messageId, message->from, message->to, message->subject,
                           message->date, message->body);
    kept += current.substr(readBytes.size());
  } else {
    // The file was rewritten meanwhile: take out only the records that went out.
    kept = current;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (!messages[i]->sent) continue;
      auto at = kept.find(originalRecords[i]);
      if (at != std::string::npos) kept.erase(at, originalRecords[i].size());
    }
  }
  // Gone meanwhile (the user deleted its last message): nothing is held and nothing to keep.
  if (!held.IsOpen()) return OnlyLineFeeds(kept);
  if (OnlyLineFeeds(kept))
    return RemoveFile(path) || ReplaceFileAtomically(path, "") == ReplaceResult::Ok;
  return ReplaceFileAtomically(path, kept) == ReplaceResult::Ok;
}

void TGetMessThread::SendMess() {
  ResetWindow();
  sendOutcome = SendOutcome::Failed;
  if (!context_.box) {
    sendOutcome = SendOutcome::NothingToSend;
    ShowWarning(notifier_, "There is no selected boxes");
    return;
  }
  const TMailBox& box = *context_.box;
  const std::string outboxPath = TransferFolder(box, "Outbox") + kMessageFileName;
  const std::string sentPath = TransferFolder(box, "Sent") + kMessageFileName;
  if (!FileExists(outboxPath)) {
    sendOutcome = SendOutcome::NothingToSend;
    ShowWarning(notifier_, "There is no message to send");
    return;
  }
  std::string readBytes;
  bool read = false;
  {
    // Waits for a listing or a save, as the other readers do; a save waits while this reads.
    long long size = 0;
    File file = OpenFileToRead(outboxPath, size, kFolderFileWaitMilliseconds);
    read = file.IsOpen() && file.ReadAll(readBytes);
  }
  if (!read) {
    ShowError(notifier_, "Unable to open message file  ");
    return;
  }
  std::vector<std::unique_ptr<TWfMessage>> messages;
  if (!ParseMessageFile(readBytes, notifier_, [&](std::unique_ptr<TWfMessage> message) {
        messages.push_back(std::move(message));
      }))
    return;
  std::vector<std::string> originalRecords;
  for (const auto& message : messages)
    originalRecords.push_back(RecordText(message->messageId, message->from, message->to,
                                         message->subject, message->date, message->body));

  const std::string address = box.GetEmail();
  const std::string localPart = LocalPart(address);
  view_.ShowWindow();
  auto smtp = MakeSmtp();
  size_t sentCount = 0;
  try {
    if (smtp->Connected()) smtp->Disconnect();
    // Logs in with the whole address where the server asks for it; greets with the local part.
    smtp->Connect(box.GetSmtpServer(), localPart, address, box.GetPassword());
    pauses_.Pause(1000);
    // Checked here for its failure texts, then held only while each record is appended.
    if (!OpenMessageFile(sentPath, kFolderFileWaitMilliseconds).IsOpen()) {
      smtp->Disconnect();
      view_.HideWindow();
      return;
    }
    for (size_t k = 0; k < messages.size(); ++k) {
      TWfMessage& message = *messages[k];
      view_.SetNumMess("Sending " + std::to_string(k + 1) + " message");
      smtp->SendMail({address, localPart, message.subject, message.to, message.body.str()});
      message.date = TodayText();
      message.messageId = "-1";
      StoreRecord(message, sentPath);
      message.sent = true;
      ++sentCount;
    }
    sendOutcome = SendOutcome::AllSent;
    const bool rewritten = RewriteOutbox(outboxPath, readBytes, messages, originalRecords);
    if (!rewritten) ShowError(notifier_, kRewriteFailed);
    smtp->Disconnect();
    view_.HideWindow();
  } catch (const TransferFailure& failure) {
    // Only what has not gone out stays in the Outbox, so nothing is sent twice; rewritten before
    // the user is told, so that a box left open keeps nothing from the disk.
    const bool rewritten =
        sentCount == 0 || RewriteOutbox(outboxPath, readBytes, messages, originalRecords);
    if (!messages.empty() && sentCount == messages.size()) sendOutcome = SendOutcome::AllSent;
    // A cancel is the user's own doing: it needs no box or server named.
    notifier_.ShowMessage("Error connection: " +
                          (context_.cancel->load() ? std::string(failure.what())
                                                   : FailureText(box.GetName(), box.GetSmtpServer(),
                                                                 kSmtpPort, failure.what())));
    if (!rewritten) ShowError(notifier_, kRewriteFailed);
    smtp.reset();
    view_.HideWindow();
  }
}

}  // namespace wf
