#include "transfer/GetMessThread.h"

#include <algorithm>

#include "platform/DateText.h"

#include "transfer/MimeRender.h"
#include "transfer/ReceivedList.h"
#include "transfer/ThrottledView.h"

namespace wf {
namespace {

const char* kInbox = "Inbox";
const char* const kRecordNotWritten = "Unable write data to message file  ";
const char* const kListNotWritten = "Unable to write the list of received messages  ";

}  // namespace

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

void TGetMessThread::GetMess() {
  ResetWindow();
  if (!context_.box) {
    ShowWarning(notifier_, "There is no selected boxes");
    return;
  }
  const TMailBox& box = *context_.box;
  const std::string inboxFolder = TransferFolder(box, kInbox);
  const std::string inboxPath = inboxFolder + kMessageFileName;
  const std::string listPath = inboxFolder + kReceivedFileName;

  auto pop3 = MakePop3();
  pop3->SetAttachFilePath(inboxFolder);
  view_.ShowWindow();

  ReceivedList list;
  std::string listBytes;  // the file as read: left as it is when the list comes out the same
  bool listAppended = false;
  long long listSize = 0;
  bool listRead = false;
  bool listWritten = false;
  bool listEndsLine = true;
  ReceivedList listed;  // what the server lists, read for a list past the size bound
  // The records stored last in the Inbox, read at the first message the list lacks: a receive
  // stopped because the list could not take an identifier left its message there.
  std::optional<std::vector<TailRecord>> inboxTail;

  // Writes the whole list in place of the file; the entries stored this run reached the file
  // one by one already, so a failure here loses nothing. False when it could not be written.
  auto writeBack = [&] {
    listWritten = true;
    const bool prune = listSize > kReceivedListLimit && !listed.Entries().empty();
    const std::string text = list.Text(prune ? &listed : nullptr);
    if (FileExists(listPath)) pauses_.Pause(200);
    // A recheck that found nothing new leaves the file as it was, without a rewrite and flush.
    const bool unchanged = !listAppended && text == listBytes && FileExists(listPath);
    return unchanged || ReplaceFileAtomically(listPath, text) == ReplaceResult::Ok;
  };
  // The identifier of a record just flushed goes to the file at once, whole or not at all; the
  // file is let go before this returns.
  auto appendToList = [&](const std::string& id) {
    std::string line = listEndsLine ? std::string() : std::string("\n");
    (line += id) += '\n';
    if (AppendToFile(listPath, line, kFolderFileWaitMilliseconds) != AppendResult::Ok) return false;
    listEndsLine = true;
    listAppended = true;
    return true;
  };
  // A stop on a file that cannot be written: every later message would meet the same disk.
  auto stop = [&](const char* text) {
    ShowError(notifier_, text);
    pop3->Disconnect();
    view_.HideWindow();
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
        const bool read = file.IsOpen() && file.ReadAll(data);
        file.Close();
        if (!read) {
          ShowError(notifier_, "Unable to read the list of received messages  ");
          pop3->Disconnect();
          view_.HideWindow();
          return;
        }
        list.Load(data);
        listBytes = std::move(data);
        listEndsLine = listBytes.empty() || listBytes.back() == '\n';
      }
      // Opened here only to stop with its failure before any message is fetched; each record
      // opens it again for its own append.
      if (!OpenMessageFile(inboxPath, kFolderFileWaitMilliseconds).IsOpen()) {
        pop3->Disconnect();
        view_.HideWindow();
        return;
      }
      listRead = true;
      if (listSize > kReceivedListLimit) {
        std::string lines;  // one block, not a string for each
        for (const auto& id : pop3->ListedIdentifiers()) (lines += id) += '\n';
        listed.Load(lines);
      }
      // Messages received before go by in thousands a second: their numbers show a few dozen
      // times a second, and the number of a message to be fetched shows before its download.
      ThrottledView window(view_, kNumMessInterval, context_.clock);
      std::string numText;
      for (int i = 1; i <= count; ++i) {
        numText.assign("Receiving ").append(std::to_string(i)).append(" message");
        window.SetNumMess(numText);
        pop3->GetMailMessage(i);
        if (list.Holds(pop3->Identifier())) continue;
        window.Flush();
        const std::string id = pop3->Identifier();
        if (!inboxTail) {
          inboxTail.emplace();
          // Unreadable: nothing is found there, and at worst the message is stored again.
          ReadFolderTail(inboxPath, kFolderTailBytes, *inboxTail, kFolderFileWaitMilliseconds);
        }
        const bool inTail =
            !id.empty() && std::any_of(inboxTail->begin(), inboxTail->end(),
                                       [&id](const TailRecord& r) { return r.identifier == id; });
        const ReceivedMail* content = nullptr;
        try {
          content = &pop3->Content();
        } catch (const MessageTooLarge& refused) {
          // Left on the server and out of the list; the receive goes on with the next one.
          ShowError(notifier_, refused.what());
          window.SetProgress(i);
          continue;
        } catch (const MessageNotWritten&) {
          // Nothing of it is stored and it stays off the list.
          window.Flush();
          stop(kRecordNotWritten);
          return;
        }
        const ReceivedMail& mail = *content;
        if (!mail.attachmentsSaved) {
          // Not stored: fetched again next time, so its attachment files would be doubles.
          for (const auto& file : mail.attachmentFiles) RemoveFile(file);
          ShowError(notifier_, kRecordNotWritten);
          window.SetProgress(i);
          continue;
        }
        const TWfMessage message = ReceivedMessage(mail, id);
        bool stored = false;
        if (inTail) {
          // The same record as one stored last: stored by a receive that could not list it.
          const uint64_t digest =
              RecordDigest(RecordText(message.messageId, message.from, message.to, message.subject,
                                      message.date, message.body));
          stored = std::any_of(inboxTail->begin(), inboxTail->end(), [&](const TailRecord& r) {
            return r.identifier == id && r.digest == digest;
          });
          if (stored)
            for (const auto& file : mail.attachmentFiles) RemoveFile(file);
        }
        if (!stored && !StoreRecord(message, inboxPath)) {
          for (const auto& file : mail.attachmentFiles) RemoveFile(file);
          window.SetProgress(i);
          continue;
        }
        list.Add(id);
        if (!appendToList(id)) {
          window.Flush();
          stop(kListNotWritten);
          return;
        }
        if (mail.attachmentsLeftOut > 0)
          ShowWarning(notifier_, "Message " + std::to_string(i) + " has more than " +
                                     std::to_string(kMaxAttachments) + " attachments: the last " +
                                     std::to_string(mail.attachmentsLeftOut) +
                                     " were not saved, and the whole message stays on the server");
        window.SetProgress(i);
      }
      window.Flush();  // the last number shows before the list is written back
      if (!writeBack()) ShowError(notifier_, kListNotWritten);
    }
    pop3->Disconnect();
    view_.HideWindow();
    if (context_.listFolderAgain) context_.listFolderAgain();
  } catch (const TransferFailure& failure) {
    // A cancel is the user's own doing: it needs no box or server named.
    notifier_.ShowMessage("Error connection: " +
                          (context_.cancel->load() ? std::string(failure.what())
                                                   : FailureText(box.GetName(), box.GetPopServer(),
                                                                 kPop3Port, failure.what())));
    const bool listKept = !listRead || listWritten || writeBack();
    pop3.reset();
    if (!listKept) ShowError(notifier_, kListNotWritten);
    view_.HideWindow();
  }
}

}  // namespace wf
