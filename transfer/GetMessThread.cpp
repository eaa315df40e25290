#include "transfer/GetMessThread.h"

#include <cctype>

#include "platform/DateText.h"

#include "transfer/ReceivedList.h"

namespace wf {
namespace {

const char* kInbox = "Inbox";
// How long a transfer waits for the Inbox or Sent file while the user's listing, viewing or
// deleting holds it; they hold it only for one read or one rewrite.
constexpr int kFolderFileWaitMilliseconds = 5000;

std::string Folder(const TMailBox& box, const char* name) {
  return box.GetBoxFolder() + name + kPathSeparator;
}

// Takes a record that was only partly written off the end again, so that the next record
// cannot run into it.
void CutBack(File& file, long long size) { file.Truncate(size); }

bool OnlyLineFeeds(std::string_view data) {
  return data.find_first_not_of('\n') == std::string_view::npos;
}

std::string LocalPart(const std::string& address) {
  auto at = address.find('@');
  return at == std::string::npos ? std::string() : address.substr(0, at);
}

// The value of the first header line called name, without the blanks after its colon. A header
// is known by its whole name, in any case, so that "Topic:" is no recipient and "Date:Mon" keeps
// its first letter.
void HeaderValue(const std::vector<std::string>& lines, std::string_view name, std::string& value) {
  for (const auto& line : lines) {
    auto colon = line.find(':');
    if (colon != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < colon && same; ++i)
      same = std::tolower(static_cast<unsigned char>(line[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (!same) continue;
    auto start = line.find_first_not_of(" \t", colon + 1);
    value = start == std::string::npos ? std::string() : line.substr(start);
    return;
  }
}

}  // namespace

TWfMessage ReceivedMessage(const ReceivedMail& mail, const std::string& identifier) {
  std::string to = "the field is unavailable";
  std::string date = "date is unavailable";
  HeaderValue(mail.headerLines, "To", to);
  HeaderValue(mail.headerLines, "Date", date);
  std::string body;
  for (const auto& line : mail.bodyLines) {
    body += line;
    body += "\r\n";
  }
  return TWfMessage({identifier, mail.from, to, mail.subject, date, body});
}

TGetMessThread::TGetMessThread(TransferContext context)
    : context_(std::move(context)),
      view_(*context_.view),
      notifier_(*context_.notifier),
      pauses_(*context_.pauses) {
  if (!context_.cancel) context_.cancel = std::make_shared<std::atomic<bool>>(false);
}

void TGetMessThread::Execute() {
  if (getMess)
    GetMess();
  else
    SendMess();
}

std::unique_ptr<Pop3Client> TGetMessThread::MakePop3() {
  return context_.makePop3 ? context_.makePop3(context_.cancel)
                           : MakeCurlPop3Client(context_.cancel);
}

std::unique_ptr<SmtpClient> TGetMessThread::MakeSmtp() {
  return context_.makeSmtp ? context_.makeSmtp(context_.cancel)
                           : MakeCurlSmtpClient(context_.cancel);
}

void TGetMessThread::ResetWindow() {
  view_.SetProgress(0);
  view_.SetReport("Connecting to the server...");
  view_.SetNumMess("");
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
    CutBack(file, before);
    return false;
  }
  if (!file.Flush()) {
    CutBack(file, before);
    ShowError(notifier_, "Unable write data to message file  ");
    return false;
  }
  file.Close();
  return true;
}

void TGetMessThread::GetMess() {
  ResetWindow();
  if (!context_.box) {
    ShowWarning(notifier_, "There is no selected boxes");
    return;
  }
  const TMailBox& box = *context_.box;
  const std::string inboxFolder = Folder(box, kInbox);
  const std::string inboxPath = inboxFolder + kMessageFileName;
  const std::string listPath = inboxFolder + kReceivedFileName;

  auto pop3 = MakePop3();
  pop3->SetAttachFilePath(inboxFolder);
  view_.ShowWindow();

  ReceivedList list;
  long long listSize = 0;
  bool listRead = false;
  bool listWritten = false;
  bool listEndsLine = true;
  std::vector<std::string> listed;
  File listFile;

  // Writes the whole list in place of the file; the entries stored this run reached the file
  // one by one already, so a failure here loses nothing.
  auto writeBack = [&] {
    listFile.Close();
    bool prune = listSize > kReceivedListLimit && !listed.empty();
    std::string text = list.Text(prune, listed);
    if (FileExists(listPath)) pauses_.Pause(200);
    ReplaceFileAtomically(listPath, text);
    listWritten = true;
  };
  // The identifier of a record just flushed goes to the file at once.
  auto appendToList = [&](const std::string& id) {
    if (!listFile.IsOpen()) {
      listFile = File::Open(listPath, OpenMode::Append);
      if (!listFile.IsOpen()) return;
      if (!listEndsLine && listFile.Write("\n")) listEndsLine = true;
    }
    if (listFile.Write(id + "\n")) listFile.Flush();
  };

  try {
    if (pop3->Connected()) pop3->Disconnect();
    pop3->Connect(box.GetPopServer(), box.GetEmail(), box.GetPassword());
    pauses_.Pause(1000);
    view_.SetReport("Getting number of messages...");
    const int count = pop3->MessageCount();
    pauses_.Pause(1000);
    view_.SetReport("There are " + std::to_string(count) + " messages in your mailbox");
    if (count < 1) {
      notifier_.ShowMessage("There is no new message in your mailbox! ");
    } else {
      view_.SetProgressRange(count);
      // The list is read before the Inbox is opened, so that an unreadable list leaves every
      // file as it was.
      if (FileExists(listPath) || DirectoryExists(listPath)) {
        File file = OpenFileToRead(listPath, listSize);
        std::string data;
        if (!file.IsOpen() || !file.ReadAll(data)) {
          ShowError(notifier_, "Unable to read the list of received messages  ");
          pop3->Disconnect();
          view_.HideWindow();
          return;
        }
        file.Close();
        list.Load(data);
        listEndsLine = data.empty() || data.back() == '\n';
      }
      // Opened here only to stop with its failure before any message is fetched; each record
      // opens it again for its own append.
      if (!OpenMessageFile(inboxPath, kFolderFileWaitMilliseconds).IsOpen()) {
        pop3->Disconnect();
        view_.HideWindow();
        return;
      }
      listRead = true;
      if (listSize > kReceivedListLimit) listed = pop3->ListedIdentifiers();
      for (int i = 1; i <= count; ++i) {
        view_.SetNumMess("Receiving " + std::to_string(i) + " message");
        pop3->GetMailMessage(i);
        const std::string id = pop3->Identifier();
        if (list.Holds(id)) continue;
        const ReceivedMail& mail = pop3->Content();
        bool stored = false;
        if (!mail.attachmentsSaved)
          ShowError(notifier_, "Unable write data to message file  ");
        else
          stored = StoreRecord(ReceivedMessage(mail, id), inboxPath);
        if (stored) {
          list.Add(id);
          appendToList(id);
        } else {
          // Not stored: fetched again next time, so its attachment files would be doubles.
          for (const auto& file : mail.attachmentFiles) RemoveFile(file);
        }
        view_.SetProgress(i);
      }
      writeBack();
    }
    pop3->Disconnect();
    view_.HideWindow();
    if (context_.listFolderAgain) context_.listFolderAgain();
  } catch (const TransferFailure& failure) {
    notifier_.ShowMessage(std::string("Error connection: ") + failure.what());
    if (listRead && !listWritten) writeBack();
    pop3.reset();
    view_.HideWindow();
  }
}

void TGetMessThread::RewriteOutbox(const std::string& path, const std::string& readBytes,
                                   const std::vector<std::unique_ptr<TWfMessage>>& messages,
                                   const std::vector<std::string>& originalRecords) {
  auto lock = LockPath(path);
  std::string current;
  if (FileExists(path) && !ReadWholeFile(path, current)) {
    ShowError(notifier_, "Unable to create new message file for outbox ");
    return;
  }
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
  if (OnlyLineFeeds(kept)) {
    if (FileExists(path) && !RemoveFile(path) &&
        ReplaceFileAtomically(path, "") != ReplaceResult::Ok)
      ShowError(notifier_, "Unable to create new message file for outbox ");
    return;
  }
  if (ReplaceFileAtomically(path, kept) != ReplaceResult::Ok)
    ShowError(notifier_, "Unable to create new message file for outbox ");
}

void TGetMessThread::SendMess() {
  ResetWindow();
  if (!context_.box) {
    ShowWarning(notifier_, "There is no selected boxes");
    return;
  }
  const TMailBox& box = *context_.box;
  const std::string outboxPath = Folder(box, "Outbox") + kMessageFileName;
  const std::string sentPath = Folder(box, "Sent") + kMessageFileName;
  if (!FileExists(outboxPath)) {
    ShowWarning(notifier_, "There is no message to send");
    return;
  }
  std::string readBytes;
  {
    // A save from the editor waits while the Outbox is read.
    auto lock = LockPath(outboxPath);
    long long size = 0;
    File file = OpenFileToRead(outboxPath, size);
    if (!file.IsOpen() || !file.ReadAll(readBytes)) {
      ShowError(notifier_, "Unable to open message file  ");
      return;
    }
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
    smtp->Connect(box.GetSmtpServer(), localPart);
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
    RewriteOutbox(outboxPath, readBytes, messages, originalRecords);
    smtp->Disconnect();
    view_.HideWindow();
  } catch (const TransferFailure& failure) {
    notifier_.ShowMessage(std::string("Error connection: ") + failure.what());
    // Only what has not gone out stays in the Outbox, so nothing is sent twice.
    if (sentCount > 0) RewriteOutbox(outboxPath, readBytes, messages, originalRecords);
    smtp.reset();
    view_.HideWindow();
  }
}

}  // namespace wf
