#include "transfer/GetMessThread.h"

#include <algorithm>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "platform/DateText.h"

#include "store/AttachmentList.h"

#include "transfer/CertificatePins.h"
#include "transfer/MimeRender.h"
#include "transfer/ReceivedList.h"
#include "transfer/ReceivedListFile.h"
#include "transfer/ThrottledView.h"

namespace wf {
namespace {

const char* kInbox = "Inbox";
const char* const kRecordNotWritten = "Unable write data to message file  ";
const char* const kListNotWritten = "Unable to write the list of received messages  ";

const char* const kAttachmentsNotWritten = "Unable to write the list of attachments  ";

// A batch of messages fetched and not yet on the disk: their records go into the Inbox together
// and are forced onto it once, then their attachment entries are named in the Inbox's list,
// then their identifiers go to the received list, forced once, and only then are they deleted
// on the server. A crash between the records and the identifiers leaves records the list lacks,
// which the next receive finds among the Inbox's last records (kFolderTailBytes), so a batch
// stays a quarter of that tail at most; a message larger than that is a batch of its own. Its
// count stays within one window of RETRs asked ahead, and so do the deletions it asks at once.
constexpr size_t kBatchBytes = 1 << 20;
constexpr size_t kBatchMessages = 64;
static_assert(static_cast<long long>(kBatchBytes) * 4 <= kFolderTailBytes);

struct BatchedMessage {
  int n = 0;
  std::string id;
  std::string record;
  bool storedBefore = false;  // by a receive that could not list it: only its identifier goes
  AttachmentEntry attachments;
  std::vector<std::string> files;  // its attachment files: they go when its record does not stay
  int leftOut = 0;                 // attachments past the bound, not saved
  bool deletable = false;          // to be deleted on the server once its identifier is on disk
};

// What a batch put on the disk leaves to tell: an error box, or a warning box.
struct Told {
  bool warning = false;
  std::string text;
};

class ReceiveBatch {
 public:
  ReceiveBatch(ReceivedListFile& list, const std::string& inboxPath)
      : list_(list),
        inboxPath_(inboxPath),
        folder_(inboxPath.substr(0, inboxPath.rfind(kPathSeparator) + 1)) {}

  bool Pending() const { return !messages_.empty() || !deletions_.empty(); }
  // A message of the batch has this identifier (by the received list's rule).
  bool Holds(std::string_view id) const { return held_ && held_->Holds(id); }
  // Room for a record of this many bytes besides the ones held.
  bool Fits(size_t bytes) const { return messages_.empty() || bytes_ + bytes <= kBatchBytes; }
  // To go onto the disk now: at its bounds, or with a warning that waits for it.
  bool Full() const {
    return messages_.size() + deletions_.size() >= kBatchMessages || bytes_ >= kBatchBytes ||
           warningDue_;
  }

  void Add(BatchedMessage message) {
    if (!held_) held_.emplace();
    held_->Add(message.id);
    bytes_ += message.record.size();
    warningDue_ = warningDue_ || message.leftOut > 0;
    messages_.push_back(std::move(message));
  }
  // Message n, received before under this identifier, goes once the batch is on the disk (and
  // only if the identifier is on the list then).
  void DeleteLater(int n, std::string_view id) { deletions_.emplace_back(n, std::string(id)); }

  // Puts the batch on the disk and empties it. Gives the text that stops the receive (a file
  // every later message would meet as well), or nullptr, with what is left to tell in told and,
  // when deletions is given, the messages to delete on the server, in order.
  const char* Commit(std::vector<Told>& told, std::vector<int>* deletions) {
    told.clear();
    if (deletions) deletions->clear();
    if (!Pending()) return nullptr;
    std::vector<BatchedMessage> messages = std::move(messages_);
    std::vector<std::pair<int, std::string>> later = std::move(deletions_);
    messages_.clear();
    deletions_.clear();
    held_.reset();
    bytes_ = 0;
    warningDue_ = false;

    // The records, each taken back alone when it cannot be written.
    std::vector<std::string_view> records;
    std::vector<size_t> owners;
    for (size_t i = 0; i < messages.size(); ++i)
      if (!messages[i].storedBefore) {
        records.push_back(messages[i].record);
        owners.push_back(i);
      }
    std::vector<bool> stored(messages.size(), true);
    if (!records.empty()) {
      std::vector<bool> stayed;
      AppendRecordsToFile(inboxPath_, records, stayed, kFolderFileWaitMilliseconds);
      for (size_t j = 0; j < records.size(); ++j) {
        if (stayed[j]) continue;
        stored[owners[j]] = false;
        // Not stored: fetched again next time, so its attachment files would be doubles.
        for (const auto& file : messages[owners[j]].files) RemoveFile(file);
      }
    }
    // Before the identifiers: a receive stopped here finds the records among the last and does
    // not store them again, and their files stay with these entries.
    std::string entries;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (!stored[i] || messages[i].storedBefore || messages[i].attachments.files.empty()) continue;
      const std::string line = AttachmentEntryLine(messages[i].attachments);
      if (line.empty()) return kAttachmentsNotWritten;
      entries += line;
    }
    if (!entries.empty() && AppendToFile(folder_ + kAttachmentListName, entries,
                                         kFolderFileWaitMilliseconds) != AppendResult::Ok)
      return kAttachmentsNotWritten;
    std::vector<std::string_view> ids;
    for (size_t i = 0; i < messages.size(); ++i)
      if (stored[i]) ids.push_back(messages[i].id);
    if (!list_.Append(ids)) return kListNotWritten;

    for (size_t i = 0; i < messages.size(); ++i) {
      if (!stored[i]) {
        told.push_back({false, kRecordNotWritten});
      } else if (messages[i].leftOut > 0) {
        told.push_back({true, "Message " + std::to_string(messages[i].n) + " has more than " +
                                  std::to_string(kMaxAttachments) + " attachments: the last " +
                                  std::to_string(messages[i].leftOut) +
                                  " were not saved, and the whole message stays on the server"});
      }
    }
    if (deletions) {
      // Only what is on the disk now; a message whose parts were not all saved stays, as its
      // warning says.
      for (size_t i = 0; i < messages.size(); ++i)
        if (stored[i] && messages[i].deletable) deletions->push_back(messages[i].n);
      for (const auto& [n, id] : later)
        if (list_.Holds(id)) deletions->push_back(n);
      std::sort(deletions->begin(), deletions->end());
    }
    return nullptr;
  }

 private:
  ReceivedListFile& list_;
  const std::string& inboxPath_;
  std::string folder_;
  std::vector<BatchedMessage> messages_;
  std::vector<std::pair<int, std::string>> deletions_;
  std::optional<ReceivedList> held_;  // the identifiers of messages_
  size_t bytes_ = 0;
  bool warningDue_ = false;
};

// What became of a message fetched for the batch: batched (message), refused with an error to
// tell (the receive goes on), or a text that stops the receive.
struct Fetched {
  enum Kind { Batched, Refused, Stops } kind = Batched;
  std::string text;
  BatchedMessage message;
};

// Message i, just fetched and not in the list: the record it becomes and its attachments, or
// what refused it.
Fetched Fetch(int i, Pop3Client& pop3, LastRecords& inboxTail, bool deleting) {
  Fetched fetched;
  const std::string id = pop3.Identifier();
  // Stored by a receive that could not list it, when its record is among the Inbox's last.
  const bool inTail = inboxTail.HoldIdentifier(id);
  const ReceivedMail* content = nullptr;
  try {
    content = &pop3.Content();
  } catch (const MessageTooLarge& refused) {
    // Left on the server and out of the list; the receive goes on with the next one.
    fetched.kind = Fetched::Refused;
    fetched.text = refused.what();
    return fetched;
  } catch (const MessageNotWritten&) {
    // Nothing of it is stored and it stays off the list.
    fetched.kind = Fetched::Stops;
    fetched.text = kRecordNotWritten;
    return fetched;
  }
  const ReceivedMail& mail = *content;
  if (!mail.attachmentsSaved) {
    // Not stored: fetched again next time, so its attachment files would be doubles.
    for (const auto& file : mail.attachmentFiles) RemoveFile(file);
    fetched.kind = Fetched::Refused;
    fetched.text = kRecordNotWritten;
    return fetched;
  }
  BatchedMessage& message = fetched.message;
  message.n = i;
  message.id = id;
  message.record = RecordText(ReceivedMessage(mail, id));
  // As the record is read back from the file, whatever the writer made of its texts.
  const uint64_t key = RecordDigest(message.record);
  message.storedBefore = inTail && inboxTail.Hold(id, key);
  if (message.storedBefore) {
    for (const auto& file : mail.attachmentFiles) RemoveFile(file);
    message.record.clear();
  } else {
    message.files = mail.attachmentFiles;
    message.attachments.key = key;
    for (size_t f = 0; f < mail.attachmentFiles.size(); ++f) {
      const std::string& path = mail.attachmentFiles[f];
      AttachmentFile file;
      file.savedName = path.substr(path.rfind(kPathSeparator) + 1);
      file.sentName =
          f < mail.attachmentSentNames.size() ? mail.attachmentSentNames[f] : file.savedName;
      file.size = f < mail.attachmentSizes.size() ? mail.attachmentSizes[f] : 0;
      message.attachments.files.push_back(std::move(file));
    }
  }
  message.leftOut = mail.attachmentsLeftOut;
  message.deletable = deleting && message.leftOut == 0;
  return fetched;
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
  ReceiveBatch batch(list, inboxPath);
  // A stop on a file that cannot be read or written: every later message would meet the same
  // disk.
  // A record that cannot be written is told once a receive: on a full disk every later one fails
  // the same way, and a box for each would hold the user for as long. Each stays on the server
  // and off the list, and comes with the next receive.
  bool recordFailureTold = false;
  auto tell = [&](const Told& told) {
    if (told.warning) {
      ShowWarning(notifier_, told.text);
      return;
    }
    if (told.text == kRecordNotWritten && std::exchange(recordFailureTold, true)) return;
    ShowError(notifier_, told.text);
  };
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
      // Opened here only to stop with its failure before any message is fetched; each batch of
      // records opens it again for its own append.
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
      // Puts the batch on the disk, tells what it left to tell and asks the server to delete
      // what may go; false when it stopped the receive.
      auto settle = [&]() {
        std::vector<Told> told;
        std::vector<int> deletions;
        if (const char* stopText = batch.Commit(told, deleting ? &deletions : nullptr)) {
          window.Flush();
          stop(stopText);
          return false;
        }
        for (const Told& t : told) tell(t);
        for (int n : deletions) pop3->Delete(n);
        return true;
      };
      std::string numText;
      for (int i = 1; i <= count; ++i) {
        numText.assign("Receiving ").append(std::to_string(i)).append(" message");
        window.SetNumMess(numText);
        // Nothing fetched is kept off the disk while the receive waits on the server.
        if (batch.Pending() && !pop3->InHand(i, Pop3Need::Identifier) && !settle()) return;
        pop3->GetMailMessage(i);
        const std::string& id = pop3->Identifier();
        if (list.Holds(id) || batch.Holds(id)) {
          // Received before, by this receive or an earlier one: its identifier is on the disk,
          // or goes there with the batch.
          if (deletingKnown) {
            if (batch.Pending())
              batch.DeleteLater(i, id);
            else
              pop3->Delete(i);
          }
          if (batch.Full() && !settle()) return;
          continue;
        }
        if (batch.Pending() && !pop3->InHand(i, Pop3Need::Content) && !settle()) return;
        window.Flush();
        Fetched fetched = Fetch(i, *pop3, inboxTail, deleting);
        if (fetched.kind == Fetched::Batched) {
          if (!batch.Fits(fetched.message.record.size()) && !settle()) return;
          batch.Add(std::move(fetched.message));
        } else {
          // Told once what came before it is on the disk.
          if (!settle()) return;
          if (fetched.kind == Fetched::Stops) {
            window.Flush();
            stop(fetched.text.c_str());
            return;
          }
          tell({false, fetched.text});
        }
        window.SetProgress(i);
        if (batch.Full() && !settle()) return;
      }
      if (!settle()) return;
      window.Flush();  // the last number shows before the list is written back
      if (!list.WriteBack()) ShowError(notifier_, kListNotWritten);
    }
    pop3->Disconnect();
    view_.HideWindow();
    if (context_.listFolderAgain) context_.listFolderAgain();
  } catch (const TransferFailure& failure) {
    // What came before the failure goes onto the disk before anything is told.
    std::vector<Told> told;
    const char* stopText = batch.Commit(told, nullptr);
    TellConnectionFailure(failure, box.GetPopServer(), kPop3Port);
    if (stopText) {
      ShowError(notifier_, stopText);
      told.clear();
    }
    for (const Told& t : told) tell(t);
    const bool listKept = !list.Pending() || list.WriteBack();
    pop3.reset();
    if (!listKept && stopText != kListNotWritten) ShowError(notifier_, kListNotWritten);
    view_.HideWindow();
  }
}

}  // namespace wf
