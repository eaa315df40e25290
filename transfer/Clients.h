#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/WfMessage.h"

#include "transfer/Limits.h"

namespace wf {

// A failure of the network dialogue; its text follows "Error connection: ".
class TransferFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kCancelledText = "The transfer was cancelled";
// A server away from this machine that will not encrypt: the login is not attempted.
inline constexpr const char* kNoEncryptionText =
    "The server offers no encryption, so the password was not sent";
// A response line, a response or an identifier list past what any sound server sends.
inline constexpr const char* kOverlongAnswerText = "The server sent an answer that is too long";

// Content() of a message over the size bound: nothing of it is stored, it stays on the server,
// and the client is ready for the next message. The text names the message.
class MessageTooLarge : public TransferFailure {
 public:
  using TransferFailure::TransferFailure;
};

// Content() of a message whose download could not be written to the disk (it is full, say):
// nothing of it is stored and it stays on the server.
class MessageNotWritten : public TransferFailure {
 public:
  using TransferFailure::TransferFailure;
};

// Set by Cancel; every network wait of the transfer that holds it ends soon after.
using CancelToken = std::shared_ptr<std::atomic<bool>>;

inline constexpr int kPop3Port = 110;
inline constexpr int kPop3sPort = 995;
inline constexpr int kSmtpPort = 25;
inline constexpr int kSmtpsPort = 465;

// A box's server text: "host", "host:port", "[v6]:port" or a bare IPv6 address.
struct ServerAddress {
  std::string host;  // without brackets
  int port = 0;
};

// False, with a reason in error, for a text that is not a plain host name or address (a line
// break, a blank, a path, credentials, a bad port).
bool ParseServerAddress(const std::string& text, int defaultPort, ServerAddress& address,
                        std::string& error);

// What follows "Error connection: " for a failure of a transfer of box boxName with the server
// serverText: the box, the server as host:port, then the reason, as in
// Box "Work", pop.example.test:110: The login was refused (-ERR [AUTH] Authentication failed.)
// A server text that names no server gives Box "Work": and the reason.
std::string FailureText(const std::string& boxName, const std::string& serverText, int defaultPort,
                        const std::string& reason);

// A received message as the routine reads it.
struct ReceivedMail {
  std::vector<std::string> headerLines;  // unfolded, encoded words decoded: "Name:value"
  // The chosen text part in UTF-8, each line ended by CR LF; held once, and shared with the
  // record made from it.
  MessageBody body;
  std::string from;
  std::string subject;
  std::vector<std::string> attachmentFiles;  // full paths written for this message
  // For each of attachmentFiles: the name its part was sent with (made safe) and its size.
  std::vector<std::string> attachmentSentNames;
  std::vector<unsigned long long> attachmentSizes;
  bool attachmentsSaved = true;  // false when one could not be written
  int attachmentsLeftOut = 0;    // parts past the limit per message, not stored
};

// What a receive asks a POP3 client for about one message.
enum class Pop3Need { Identifier, Content };

class Pop3Client {
 public:
  virtual ~Pop3Client() = default;
  // Folder (ending with the separator) for the attachments of messages read afterwards.
  virtual void SetAttachFilePath(const std::string& folder) = 0;
  // Logs in and reads the message count. Throws TransferFailure.
  virtual void Connect(const std::string& host, const std::string& user,
                       const std::string& password) = 0;
  virtual bool Connected() const = 0;
  // Ends the session normally (QUIT), which makes the deletions asked for take effect.
  virtual void Disconnect() = 0;
  virtual int MessageCount() const = 0;
  // Makes message n (from 1) current and gives its identifier without downloading it.
  virtual void GetMailMessage(int n) = 0;
  virtual const std::string& Identifier() const = 0;
  // The current message, downloaded on first use. Throws TransferFailure, MessageTooLarge when
  // the message is over the size bound or its headers over theirs, MessageNotWritten when its
  // download cannot be written; after either the client is ready for the next message.
  virtual const ReceivedMail& Content() = 0;
  // Every identifier the server lists in this session. Throws TransferFailure.
  virtual const std::vector<std::string>& ListedIdentifiers() = 0;
  // Which messages the caller will ask the Content of, by their identifiers, so that a client
  // may ask the server for them ahead; asked again for each message as it comes up.
  virtual void WillFetch(std::function<bool(const std::string& identifier)> wanted) {
    (void)wanted;
  }
  // Whether the next call for message n needs nothing more of the server: its identifier
  // (GetMailMessage) or its download (Content), with every answer owed before it, has come whole
  // already, or the call will refuse it without asking. A receive puts what it holds on the disk
  // before any call that may wait. By default every call may wait.
  virtual bool InHand(int n, Pop3Need need) {
    (void)n;
    (void)need;
    return false;
  }
  // The identifiers are the server's own unique ones; false when the messages' identifier
  // headers stand in, which two messages may share.
  virtual bool IdentifiersUnique() const { return true; }
  // Marks message n for deletion. The server deletes it only when this session ends with
  // Disconnect; a session cut off or dropped deletes nothing. Throws TransferFailure.
  virtual void Delete(int n) = 0;
};

struct OutgoingMail {
  std::string senderAddress;
  std::string senderName;
  std::string subject;
  std::string recipients;  // as typed: addresses separated by commas or semicolons
  std::string body;
};

class SmtpClient {
 public:
  virtual ~SmtpClient() = default;
  // Opens the connection and greets the server with userId as its name; when the server asks
  // for a login, logs in as login with password (only over TLS unless the server is on
  // loopback). Throws TransferFailure, with the server's reply when the login is refused.
  virtual void Connect(const std::string& host, const std::string& userId, const std::string& login,
                       const std::string& password) = 0;
  virtual bool Connected() const = 0;
  virtual void Disconnect() = 0;
  // Hands one message to the server. Throws TransferFailure.
  virtual void SendMail(const OutgoingMail& mail) = 0;
  // Hands count messages to the server in order, as many at a time as it allows: mail(i) gives
  // message i when it is about to go, and taken(i) is called once the server has taken it, before
  // any later reply is read. Throws TransferFailure at the first failure; the message it stopped
  // at is the first one not taken. By default one SendMail after the other.
  virtual void SendMails(size_t count, const std::function<OutgoingMail(size_t)>& mail,
                         const std::function<void(size_t)>& taken) {
    for (size_t i = 0; i < count; ++i) {
      SendMail(mail(i));
      taken(i);
    }
  }
};

using Pop3Factory = std::function<std::unique_ptr<Pop3Client>(CancelToken)>;
using SmtpFactory = std::function<std::unique_ptr<SmtpClient>(CancelToken)>;

// The libcurl clients. They verify the server's certificate and host name whenever TLS is
// used; caFile, for tests only, names the CA bundle trusted in place of the system's. Both
// send the password only over TLS unless the server is on a loopback address. The POP3 client
// takes messages of up to maxMessageBytes; both give up on a server silent for timeoutMs
// (whole seconds; both lowered by tests only), and on a command (a message with its RETR) that
// takes longer than three time-outs and a second for each slowestRate bytes (raised by tests
// only).
std::unique_ptr<Pop3Client> MakeCurlPop3Client(CancelToken cancel, const std::string& caFile = {},
                                               long long maxMessageBytes = kMaxMessageBytes,
                                               long timeoutMs = kServerTimeoutMs,
                                               long long slowestRate = kSlowestRate);
std::unique_ptr<SmtpClient> MakeCurlSmtpClient(CancelToken cancel, const std::string& caFile = {},
                                               long timeoutMs = kServerTimeoutMs);

}  // namespace wf
