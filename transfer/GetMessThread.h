#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileLayer.h"
#include "platform/Notifier.h"
#include "platform/Pauses.h"

#include "boxes/MailBox.h"

#include "store/WfMessage.h"

#include "transfer/Clients.h"
#include "transfer/ConnectView.h"
#include "transfer/Limits.h"

namespace wf {

class CertificateAsker;

// A record of the Outbox as a send read it: where it lay and the digest of its texts.
struct OutboxRecord {
  RecordSpan span;
  uint64_t digest = 0;
};

// How a send ended, for whoever asked for it.
enum class SendOutcome {
  AllSent,        // every message read from the Outbox went out
  Failed,         // it stopped with messages that did not go out left in the Outbox
  NothingToSend,  // no box, or no Outbox message file
};

// What one transfer runs with. The box is a copy taken when the transfer was asked for.
struct TransferContext {
  std::optional<TMailBox> box;
  ConnectView* view = nullptr;
  Notifier* notifier = nullptr;
  Pauses* pauses = nullptr;
  std::function<void()> listFolderAgain;  // actionTreeClickExecute
  Pop3Factory makePop3;                   // libcurl when empty
  SmtpFactory makeSmtp;
  CancelToken cancel;  // none: a transfer that cannot be cancelled
  // What paces the message numbers in the window; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Offers a refused certificate to the user; none: the refusal is told as any failure.
  CertificateAsker* certificates = nullptr;
};

// One transfer: a receive (getMess) or a send of the box's Outbox. The routines run on the
// calling thread and tell the user everything themselves.
class TGetMessThread {
 public:
  explicit TGetMessThread(TransferContext context);

  void SetGetMess(bool value) { getMess = value; }
  void Execute();  // GetMess or SendMess
  void GetMess();
  void SendMess();

  // The folder file for appending, positioned at its end (made when missing); not open after
  // "Unable to open message file  " or "Unable to create message file  ". waitMilliseconds:
  // how long another holder of the file may keep it before the open fails.
  File OpenMessageFile(const std::string& path, int waitMilliseconds = 0);
  // The file for reading with its length in size; not open (size 0) when missing or
  // unopenable, once waitMilliseconds have passed without its holder letting go. Shows nothing.
  File OpenFileToRead(const std::string& path, long long& size, int waitMilliseconds = 0);

  bool getMess = true;
  // Set by SendMess on its way out; a send ended by an unexpected exception stays Failed.
  SendOutcome sendOutcome = SendOutcome::Failed;

 private:
  std::unique_ptr<Pop3Client> MakePop3();
  std::unique_ptr<SmtpClient> MakeSmtp();
  void ResetWindow();
  // Shows "Error connection: " and the failure in a plain message, with the box and the server
  // named unless the user cancelled.
  void TellConnectionFailure(const TransferFailure& failure, const std::string& server,
                             int defaultPort);
  // Takes out of the Outbox the records that went out, as they were read (records[i] is where
  // messages[i] lay in readBytes and its digest), and keeps every other byte; false when the
  // Outbox could not be rewritten. Shows nothing: it holds the Outbox.
  bool RewriteOutbox(const std::string& path, const std::string& readBytes,
                     const std::vector<std::unique_ptr<TWfMessage>>& messages,
                     const std::vector<OutboxRecord>& records);

  TransferContext context_;
  ConnectView& view_;
  Notifier& notifier_;
  Pauses& pauses_;
};

// How long a transfer waits for the Inbox, Sent or Outbox file while the user's listing, viewing
// or deleting holds it; they hold it only for one read or one rewrite.
inline constexpr int kFolderFileWaitMilliseconds = 5000;

// The box's folder called name, ending with the separator.
std::string TransferFolder(const TMailBox& box, const char* name);

// A digest of a record's six texts as the scanner reads them, so that one message gives one
// digest however its record lies in the file (runs of LF around it, bytes after its end marker).
uint64_t RecordDigest(const ScannedRecord& record);
// The digest of the record that these bytes (one record, as RecordText makes it) hold.
uint64_t RecordDigest(std::string_view recordText);

// One record near a folder file's end: its identifier line and its digest.
struct TailRecord {
  std::string identifier;
  uint64_t digest = 0;
};

// Visits the records of a folder file that begin after the first end marker at or after the
// offset from gives for the file's size (from its start when that is 0), in file order, through
// a window: no body holds the byte that opens an end marker, so that marker ends a record. False
// when the file cannot be read; a missing file holds no records.
bool ScanFolderFrom(const std::string& path, const std::function<long long(long long size)>& from,
                    const std::function<bool(const ScannedRecord&)>& visit, int waitMilliseconds);
// The whole records that lie in the last tailBytes of the folder file; one begun before that is
// left out.
bool ReadFolderTail(const std::string& path, long long tailBytes, std::vector<TailRecord>& tail,
                    int waitMilliseconds);

// The whole records in the last tailBytes of a folder file, read once, at the first question;
// a file that cannot be read holds none.
class LastRecords {
 public:
  LastRecords(std::string path, long long tailBytes, int waitMilliseconds);
  // Some record there has this identifier; an empty one never matches.
  bool HoldIdentifier(const std::string& identifier);
  // Some record there has this identifier and this digest of its texts.
  bool Hold(const std::string& identifier, uint64_t digest);

 private:
  const std::vector<TailRecord>& Records();

  std::string path_;
  long long tailBytes_;
  int waitMilliseconds_;
  std::optional<std::vector<TailRecord>> records_;
};

}  // namespace wf
