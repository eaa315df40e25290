#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/DateText.h"

#include "transfer/GetMessThread.h"
#include "transfer/SentJournal.h"

namespace wf {
namespace {

const char* const kRewriteFailed = "Unable to create new message file for outbox ";

std::string LocalPart(const std::string& address) {
  auto at = address.find('@');
  return at == std::string::npos ? std::string() : address.substr(0, at);
}

// The data without each record of spans (in file order) and the run of LF after it; the LF
// before it stays, and ends the line before.
std::string Without(const std::string& data, const std::vector<RecordSpan>& spans) {
  std::string kept;
  kept.reserve(data.size());
  size_t at = 0;
  for (const RecordSpan& span : spans) {
    kept.append(data, at, static_cast<size_t>(span.start + 1) - at);
    at = static_cast<size_t>(span.end);
    while (at < data.size() && data[at] == '\n') ++at;
  }
  kept.append(data, at, std::string::npos);
  return kept;
}

// A text of a record as a message line shows it: on one line, and cut where it is long.
std::string Shown(std::string_view text) {
  constexpr size_t kShownBytes = 100;
  std::string shown;
  for (unsigned char c : text) shown.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
  if (shown.size() <= kShownBytes) return shown;
  size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
  return shown.substr(0, cut) + "...";
}

// The second line of a failure that stopped the send at a message.
std::string StoppedAtText(const TWfMessage& message) {
  const std::string subject =
      message.subject.empty() ? std::string("(no subject)") : "\"" + Shown(message.subject) + "\"";
  const std::string to = message.to.find_first_not_of(" \t,;") == std::string::npos
                             ? std::string("no recipient")
                             : Shown(message.to);
  return "\nThe send stopped at the message " + subject + " to " + to +
         "; it and the messages after it stay in the Outbox.";
}

long long SizeOrZero(const std::string& path) {
  File file = File::Open(path, OpenMode::Read, kFolderFileWaitMilliseconds);
  long long size = 0;
  return file.IsOpen() && file.Size(size) ? size : 0;
}

// Appends the Sent copies, each by a write of its own so that one that fails is taken back
// alone, and forces them onto the disk once. Gives how many could not be written; shows nothing
// and lets the file go before it returns.
size_t AppendSentCopies(const std::string& sentPath, const std::vector<TWfMessage>& copies) {
  if (copies.empty()) return 0;
  bool existed = false;
  File file = OpenToAppend(sentPath, existed, kFolderFileWaitMilliseconds);
  long long size = 0;
  if (!file.IsOpen() || !file.Size(size)) return copies.size();
  if (existed) {
    // A record torn by a crash is cut away first, as every append of a record does.
    RecordTail tail;
    if (!FindRecordTail(file, tail)) return copies.size();
    if (tail.keep < size) {
      if (!file.Truncate(tail.keep)) return copies.size();
      size = tail.keep;
    }
    if (tail.closeLine) {
      if (!(file.SeekEnd() && file.Write("\n"))) {
        file.Truncate(size);
        return copies.size();
      }
      ++size;
    }
  }
  const long long start = size;
  size_t failed = 0;
  for (const TWfMessage& copy : copies) {
    const std::string text = RecordText(copy);
    if (file.SeekEnd() && file.Write(text)) {
      size += static_cast<long long>(text.size());
      continue;
    }
    // Cutting back takes no room, so it goes on a full disk too.
    file.Truncate(size);
    ++failed;
  }
  if (size > start && !file.Flush()) {
    // Not known to be on the disk: none of them counts as filed.
    file.Truncate(start);
    file.Flush();
    return copies.size();
  }
  return failed;
}

// Once no file is held: a box for each copy that could not be filed under Sent.
void TellUnwritten(Notifier& notifier, size_t unwritten) {
  for (size_t i = 0; i < unwritten; ++i) ShowError(notifier, "Unable write data to message file  ");
}

}  // namespace

bool TGetMessThread::RewriteOutbox(const std::string& path, const std::string& readBytes,
                                   const std::vector<std::unique_ptr<TWfMessage>>& messages,
                                   const std::vector<OutboxRecord>& records) {
  // Held from this read until the new file is in place or the old one gone: every writer of the
  // Outbox (a save, a move or copy into it, another process) takes this lock and waits, so
  // nothing that arrives now is replaced away or sent twice.
  File held = File::Open(path, OpenMode::Read, kFolderFileWaitMilliseconds);
  std::string current;
  if (held.IsOpen() ? !held.ReadAll(current) : FileExists(path)) return false;
  std::vector<RecordSpan> gone;
  if (held.IsOpen() && current.compare(0, readBytes.size(), readBytes) == 0) {
    // Everything saved while the send ran was appended after the bytes the send read.
    for (size_t i = 0; i < messages.size(); ++i)
      if (messages[i]->sent) gone.push_back(records[i].span);
  } else {
    // The file was rewritten meanwhile: each record that went out is found again by its texts as
    // read, in whatever shape the file holds it, once for each time it went out.
    std::unordered_map<uint64_t, int> left;
    for (size_t i = 0; i < messages.size(); ++i)
      if (messages[i]->sent) ++left[records[i].digest];
    ScanMessageRecords(current, [&](const ScannedRecord& record) {
      auto it = left.find(RecordDigest(record));
      if (it != left.end() && it->second > 0) {
        --it->second;
        gone.push_back(record.span);
      }
      return true;
    });
  }
  const std::string kept = Without(current, gone);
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
  const std::string outboxFolder = TransferFolder(box, "Outbox");
  const std::string outboxPath = outboxFolder + kMessageFileName;
  const std::string sentPath = TransferFolder(box, "Sent") + kMessageFileName;
  SentJournal journal(outboxFolder + kSentJournalName, kFolderFileWaitMilliseconds);
  if (!FileExists(outboxPath)) {
    // Left by a send killed after the Outbox went: it names nothing any more.
    journal.Remove();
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
  // The same reader finds the same records in the same order.
  std::vector<OutboxRecord> records;
  records.reserve(messages.size());
  ScanMessageRecords(readBytes, [&records](const ScannedRecord& record) {
    records.push_back({record.span, RecordDigest(record)});
    return true;
  });
  if (records.size() != messages.size()) return;  // cannot be: one scanner read both

  // What a send cut short had handed to the server goes no more; the Sent copies the kill kept
  // from the disk are filed now.
  std::vector<SentJournal::Taken> taken;
  size_t sentCount = journal.MarkTaken(records, messages, taken);
  {
    std::vector<TWfMessage> missing;
    for (size_t t : CopiesNotFiled(sentPath, taken, messages, kFolderFileWaitMilliseconds)) {
      missing.push_back(*messages[taken[t].index]);
      missing.back().date = TodayText();
      missing.back().messageId = "-1";
    }
    TellUnwritten(notifier_, AppendSentCopies(sentPath, missing));
  }

  const std::string address = box.GetEmail();
  const std::string localPart = LocalPart(address);
  view_.ShowWindow();
  auto smtp = MakeSmtp();
  // Once the Outbox no longer holds what the journal names, the journal goes.
  auto rewrite = [&] {
    const bool rewritten = RewriteOutbox(outboxPath, readBytes, messages, records);
    if (rewritten) journal.Remove();
    return rewritten;
  };
  bool sending = false;            // messages are being handed over: a failure stops at one of them
  std::vector<TWfMessage> copies;  // of the messages the server took, still to be filed
  const long long sentBefore = SizeOrZero(sentPath);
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
    std::vector<size_t> waiting;  // the messages still to go, in file order
    for (size_t k = 0; k < messages.size(); ++k)
      if (!messages[k]->sent) waiting.push_back(k);
    size_t number = 0;
    sending = true;
    smtp->SendMails(
        waiting.size(),
        [&](size_t i) -> OutgoingMail {
          const TWfMessage& message = *messages[waiting[i]];
          view_.SetNumMess("Sending " + std::to_string(++number) + " message");
          return {address, localPart, message.subject, message.to, message.body.str()};
        },
        [&](size_t i) {
          const size_t k = waiting[i];
          TWfMessage& message = *messages[k];
          // Noted (and on the disk) before the server is asked for anything more, so that a
          // kill from here on does not send it again; the Sent length says where to look for
          // its copy, which is filed with the others once the server has taken them.
          journal.Note(records[k].digest, sentBefore);
          message.date = TodayText();
          message.messageId = "-1";
          message.sent = true;
          copies.push_back(message);
          ++sentCount;
        });
    sending = false;
    // Every copy on the disk before any of them leaves the Outbox.
    const size_t unwritten = AppendSentCopies(sentPath, copies);
    copies.clear();
    sendOutcome = SendOutcome::AllSent;
    const bool rewritten = rewrite();
    TellUnwritten(notifier_, unwritten);
    if (!rewritten) ShowError(notifier_, kRewriteFailed);
    smtp->Disconnect();
    view_.HideWindow();
  } catch (const TransferFailure& failure) {
    // Only what has not gone out stays in the Outbox, so nothing is sent twice; rewritten before
    // the user is told, so that a message box left open keeps nothing from the disk.
    const size_t unwritten = AppendSentCopies(sentPath, copies);
    const bool rewritten = sentCount == 0 || rewrite();
    if (!messages.empty() && sentCount == messages.size()) sendOutcome = SendOutcome::AllSent;
    // The message it stopped at, the first that did not go out, is named on a line of its own.
    const TWfMessage* stopped = nullptr;
    for (size_t k = 0; sending && k < messages.size() && !stopped; ++k)
      if (!messages[k]->sent) stopped = messages[k].get();
    if (stopped)
      TellConnectionFailure(TransferFailure(failure.what() + StoppedAtText(*stopped)),
                            box.GetSmtpServer(), kSmtpPort);
    else
      TellConnectionFailure(failure, box.GetSmtpServer(), kSmtpPort);
    TellUnwritten(notifier_, unwritten);
    if (!rewritten) ShowError(notifier_, kRewriteFailed);
    smtp.reset();
    view_.HideWindow();
  }
}

}  // namespace wf
