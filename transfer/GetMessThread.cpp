#include "transfer/GetMessThread.h"

#include <future>

#include "platform/DateText.h"

#include "store/AttachmentList.h"

#include "transfer/CertificatePins.h"
#include "transfer/MimeRender.h"
#include "transfer/ReceivedListFile.h"
#include "transfer/ThrottledView.h"

namespace wf {
namespace {

const char* kInbox = "Inbox";
const char* const kRecordNotWritten = "Unable write data to message file  ";
const char* const kListNotWritten = "Unable to write the list of received messages  ";

const char* const kAttachmentsNotWritten = "Unable to write the list of attachments  ";

// Names the stored record's attachment files in the Inbox's list, by the record's key.
bool RecordAttachmentsOf(const ReceivedMail& mail, const TWfMessage& message,
                         const std::string& inboxPath) {
  if (mail.attachmentFiles.empty()) return true;
  const std::string folder = inboxPath.substr(0, inboxPath.rfind(kPathSeparator) + 1);
  AttachmentEntry entry;
  // As the record is read back from the file, whatever the writer made of its texts.
  entry.key = RecordDigest(RecordText(message));
  for (size_t i = 0; i < mail.attachmentFiles.size(); ++i) {
    const std::string& path = mail.attachmentFiles[i];
    AttachmentFile file;
    file.savedName = path.substr(path.rfind(kPathSeparator) + 1);
    file.sentName =
        i < mail.attachmentSentNames.size() ? mail.attachmentSentNames[i] : file.savedName;
    file.size = i < mail.attachmentSizes.size() ? mail.attachmentSizes[i] : 0;
    entry.files.push_back(std::move(file));
  }
  return RecordAttachments(folder, entry, kFolderFileWaitMilliseconds);
}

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
  if (context_.box)
    view_.SetBoxName(context_.box->GetName(), context_.box->GetEmail());
  else
    view_.SetBoxName("", "");
}

void TGetMessThread::TellConnectionFailure(const TransferFailure& failure,
                                           const std::string& server, int defaultPort) {
  // A cancel is the user's own doing: it needs no box or server named.
  const std::string text =
      "Error connection: " + (context_.cancel->load() ? std::string(failure.what())
                                                      : FailureText(context_.box->GetName(), server,
                                                                    defaultPort, failure.what()));
  const auto* refused = dynamic_cast<const CertificateRefused*>(&failure);
  if (refused && context_.certificates && !context_.cancel->load()) {
    context_.certificates->OfferCertificate(text, *refused, context_.cancel);
    return;
  }
  notifier_.ShowMessage(text);
}

const char* TGetMessThread::StoreReceived(int i, Pop3Client& pop3, ReceivedListFile& list,
                                          LastRecords& inboxTail, const std::string& inboxPath) {
  const std::string id = pop3.Identifier();
  // Stored by a receive that could not list it, when its record is among the Inbox's last.
  const bool inTail = inboxTail.HoldIdentifier(id);
  const ReceivedMail* content = nullptr;
  try {
    content = &pop3.Content();
  } catch (const MessageTooLarge& refused) {
    // Left on the server and out of the list; the receive goes on with the next one.
    ShowError(notifier_, refused.what());
    return nullptr;
  } catch (const MessageNotWritten&) {
    // Nothing of it is stored and it stays off the list.
    return kRecordNotWritten;
  }
  const ReceivedMail& mail = *content;
  if (!mail.attachmentsSaved) {
    // Not stored: fetched again next time, so its attachment files would be doubles.
    for (const auto& file : mail.attachmentFiles) RemoveFile(file);
    ShowError(notifier_, kRecordNotWritten);
    return nullptr;
  }
  const TWfMessage message = ReceivedMessage(mail, id);
  const bool stored = inTail && inboxTail.Hold(id, RecordDigest(RecordText(message)));
  if (stored)
    for (const auto& file : mail.attachmentFiles) RemoveFile(file);
  if (!stored && !StoreRecord(message, inboxPath)) {
    for (const auto& file : mail.attachmentFiles) RemoveFile(file);
    return nullptr;
  }
  // Before the identifier: a receive stopped here finds the record among the last and does
  // not store it again, and its files stay with this entry.
  if (!stored && !RecordAttachmentsOf(mail, message, inboxPath)) return kAttachmentsNotWritten;
  if (!list.Append(id)) return kListNotWritten;
  if (mail.attachmentsLeftOut > 0)
    ShowWarning(notifier_, "Message " + std::to_string(i) + " has more than " +
                               std::to_string(kMaxAttachments) + " attachments: the last " +
                               std::to_string(mail.attachmentsLeftOut) +
                               " were not saved, and the whole message stays on the server");
  return nullptr;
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

  auto pop3 = MakePop3();
  pop3->SetAttachFilePath(inboxFolder);
  view_.ShowWindow();

  ReceivedListFile list(inboxFolder + kReceivedFileName, pauses_, kFolderFileWaitMilliseconds);
  LastRecords inboxTail(inboxPath, kFolderTailBytes, kFolderFileWaitMilliseconds);
  // A stop on a file that cannot be read or written: every later message would meet the same
  // disk.
  auto stop = [&](const char* text) {
    if (text) ShowError(notifier_, text);
    pop3->Disconnect();
    view_.HideWindow();
  };

  // What the receive reads anyway is read while the pauses run, on a thread of its own; its
  // outcome is used where it was read before.
  std::future<bool> listRead;
  std::future<void> indexRead;
  auto whilePausing = [this](auto& result, auto work) {
    result = std::async(std::launch::async, std::move(work));
    pauses_.Pause(1000);
    result.wait();
  };
  try {
    if (pop3->Connected()) pop3->Disconnect();
    pop3->Connect(box.GetPopServer(), box.GetEmail(), box.GetPassword());
    const int count = pop3->MessageCount();
    whilePausing(listRead, [&list, count] { return count > 0 && list.Load(); });
    view_.SetReport("Getting number of messages...");
    whilePausing(indexRead, [&pop3, count] {
      if (count > 0) pop3->ListedIdentifiers();
    });
    view_.SetReport("There are " + std::to_string(count) + " messages in your mailbox");
    if (count < 1) {
      notifier_.ShowMessage("There is no new message in your mailbox! ");
    } else {
      view_.SetProgressRange(count);
      // The list is read before the Inbox is opened, so that an unreadable list leaves every
      // file as it was.
      if (!listRead.get()) {
        stop("Unable to read the list of received messages  ");
        return;
      }
      // Opened here only to stop with its failure before any message is fetched; each record
      // opens it again for its own append.
      if (!OpenMessageFile(inboxPath, kFolderFileWaitMilliseconds).IsOpen()) {
        stop(nullptr);
        return;
      }
      indexRead.get();  // a failure of the server's list is told from here, as before
      if (list.Prunes()) list.SetListed(pop3->ListedIdentifiers());
      pop3->WillFetch([&list](const std::string& id) { return !list.Holds(id); });
      const bool deleting = box.GetDeleteFromServer();
      // A message listed before is known by its identifier alone, which only the server's own
      // unique ones make safe: a header another message shares would delete that one unread.
      const bool deletingKnown = deleting && pop3->IdentifiersUnique();
      // Messages received before go by in thousands a second: their numbers show a few dozen
      // times a second, and the number of a message to be fetched shows before its download.
      ThrottledView window(view_, kNumMessInterval, context_.clock);
      std::string numText;
      for (int i = 1; i <= count; ++i) {
        numText.assign("Receiving ").append(std::to_string(i)).append(" message");
        window.SetNumMess(numText);
        pop3->GetMailMessage(i);
        if (list.Holds(pop3->Identifier())) {
          // Received before, by this receive or an earlier one: its identifier is on the disk.
          if (deletingKnown) pop3->Delete(i);
          continue;
        }
        window.Flush();
        if (const char* stopText = StoreReceived(i, *pop3, list, inboxTail, inboxPath)) {
          window.Flush();
          stop(stopText);
          return;
        }
        // Only once its record and its identifier are on the disk; a message whose parts were
        // not all saved stays, as its warning says.
        if (deleting && list.Holds(pop3->Identifier()) && pop3->Content().attachmentsLeftOut == 0)
          pop3->Delete(i);
        window.SetProgress(i);
      }
      window.Flush();  // the last number shows before the list is written back
      if (!list.WriteBack()) ShowError(notifier_, kListNotWritten);
    }
    pop3->Disconnect();
    view_.HideWindow();
    if (context_.listFolderAgain) context_.listFolderAgain();
  } catch (const TransferFailure& failure) {
    TellConnectionFailure(failure, box.GetPopServer(), kPop3Port);
    const bool listKept = !list.Pending() || list.WriteBack();
    pop3.reset();
    if (!listKept) ShowError(notifier_, kListNotWritten);
    view_.HideWindow();
  }
}

}  // namespace wf
