#pragma once

#include <string>
#include <vector>

#include "transfer/Clients.h"
#include "transfer/Limits.h"

namespace wf {

// A server's certificate as the user is shown it. Every text is on one line, UTF-8.
struct CertificateDetails {
  std::string subject;
  std::string issuer;
  std::vector<std::string> names;  // the host names and addresses it is for
  std::string validFrom;           // "2026-12-25 09:00:00 UTC"
  std::string validUntil;
  std::string fingerprint;  // SHA-256 of the whole certificate, "AB:CD:..."
  std::string keyPin;       // "sha256//" and base64 of the SHA-256 of its public key
};

// A server's certificate refused in the TLS handshake, before anything of the login went out:
// not vouched for, for other names, out of its dates, or not the key trusted for the server.
class CertificateRefused : public TransferFailure {
 public:
  // scheme: the URL scheme of the refused connection ("pop3", "smtps", ...).
  CertificateRefused(const std::string& text, std::string scheme, ServerAddress server,
                     bool changed)
      : TransferFailure(text),
        scheme_(std::move(scheme)),
        server_(std::move(server)),
        changed_(changed) {}
  const std::string& Scheme() const { return scheme_; }
  const ServerAddress& Server() const { return server_; }
  // The server's key is not the one the user chose to trust for it.
  bool Changed() const { return changed_; }

 private:
  std::string scheme_;
  ServerAddress server_;
  bool changed_;
};

// The keys the user chose to trust: "trusted-servers" in the folder of the password key, 0600
// in a folder of the user's alone, a line "host port sha256//key" for each server.
std::string TrustFilePath();

enum class PinState {
  None,      // nothing trusted for the server
  Pinned,    // pin holds the key trusted for it
  Unusable,  // the file is damaged, unreadable, or not the user's alone
  // The file lay in a folder others could write (closed to them now): never to be trusted, it
  // was renamed to TrustFilePath() + ".untrusted".
  SetAside
};

// What the trust file says of host:port (the host compared without regard to ASCII case).
PinState FindPin(const std::string& host, int port, std::string& pin);

enum class TrustResult {
  Ok,
  Refused,    // the host, the port or the key is not one a line of the file can hold
  Unusable,   // the file is there but damaged or not the user's alone: left as it is
  SetAside,   // as PinState::SetAside; nothing was added
  NotWritten  // the folder or the file could not be written: the file is as it was
};

// Trusts keyPin for host:port from now on, in place of any key trusted for it before; every
// other line of the file stays.
TrustResult TrustKey(const std::string& host, int port, const std::string& keyPin);
// The words for a result other than Ok, for the user.
std::string TrustFailureText(TrustResult result);
// The words for a trust file that FindPin found Unusable or SetAside.
std::string UnusableTrustFileText(PinState state);

// The trust file's text, strict: a fixed first line, then "host port sha256//key" lines, each
// ended by LF, one per server. False, with no keys, for any other text.
struct TrustedKey {
  std::string host;  // lower case
  int port = 0;
  std::string keyPin;
  bool operator==(const TrustedKey&) const = default;
};
bool ParseTrustFile(const std::string& text, std::vector<TrustedKey>& keys);
std::string TrustFileText(const std::vector<TrustedKey>& keys);
bool IsTrustableHost(const std::string& host);  // no byte that could end or split a line
bool IsKeyPin(const std::string& pin);

// Connects to the server as the refused connection did and takes the certificate it presents,
// ending the connection in the TLS handshake, before any password or any command after it goes
// out. Bounded by timeoutMs as every network wait is, and ended by cancel. False with the
// reason in error when no certificate came.
bool FetchCertificate(const CertificateRefused& refused, const CancelToken& cancel,
                      CertificateDetails& details, std::string& error,
                      long timeoutMs = kServerTimeoutMs);

// What a transfer needs of the window that offers a refused certificate to the user.
class CertificateAsker {
 public:
  virtual ~CertificateAsker() = default;
  // Tells text (the failure, as it is told without the offer) and lets the user look at the
  // certificate the server presents and trust its key for that server. Called on the transfer's
  // thread; returns once the user is done. cancel ends the fetch of the certificate.
  virtual void OfferCertificate(const std::string& text, const CertificateRefused& refused,
                                const CancelToken& cancel) = 0;
};

}  // namespace wf
