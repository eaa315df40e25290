/*
 * Keeps the server keys a user has accepted in a text file beside the key file, and reads a
 * server's certificate so that the user can decide about it. A lookup goes from FindPin through
 * ReadTrustFile to ParseTrustFile and reads the disk anew each time. TrustKey does the same read
 * under a lock on the path, then rewrites the whole list. FetchCertificate starts a handshake that
 * TakeCertificate ends once it holds the certificate; DetailsOf then turns that into texts and a
 * keyPin in the form TrustKey takes. A file that fails any check yields no keys at all.
 */
#include "transfer/CertificatePins.h"

#include <arpa/inet.h>
#include <ctime>
#include <memory>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <curl/curl.h>

#include "platform/FileLayer.h"

#include "boxes/PasswordProtection.h"

#include "transfer/CurlSession.h"

namespace wf {
namespace {

constexpr const char* kTrustFileName = "trusted-servers";
constexpr const char* kTrustFileAside = "trusted-servers.new";
constexpr const char* kTrustFileSetAside = "trusted-servers.untrusted";
// ParseTrustFile compares this byte for byte, so changing it makes every list already on disk
// unusable.
constexpr const char* kTrustHeader = "# Wrenfield: server keys the user chose to trust\n";
// Far past any list a user makes by hand, one click at a time.
constexpr size_t kMaxTrustFileBytes = 1024 * 1024;
// A certificate may list many names; more than these are summed up.
constexpr size_t kMaxNamesShown = 100;
constexpr size_t kMaxFieldBytes = 4096;
constexpr size_t kPinPrefix = 8;  // "sha256//"
// A SHA-256 digest has 32 bytes, which Base64 writes as 44 characters with one '=' at the end, so
// a pin is 52 long.
constexpr size_t kPinLength = kPinPrefix + 44;

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind(kPathSeparator);
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Changes ASCII letters only, whatever the locale. Hosts pass through here before they are stored
// or looked up, so a plain comparison is enough afterwards.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool IsBase64Byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// At most five digits keep the value within 99999, so the int cannot overflow. Refusing a leading
// zero rules out port 0 and gives each port a single spelling. On false, port is left as it was.
bool ParsePort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  port = value;
  return true;
}

// Missing is apart from Unusable because TrustKey may start a new list in the first case but must
// not write over the file in the second.
enum class TrustRead { Ok, Missing, Unusable, SetAside };

// The trust file, read through the private folder.
TrustRead ReadTrustFile(const PrivateFolder& folder, std::vector<TrustedKey>& keys) {
  keys.clear();
  std::string text;
  const PrivateRead state = folder.ReadBounded(kTrustFileName, kMaxTrustFileBytes, text);
  // Tested before the folder's history: without a file there is nothing to set aside, and a first
  // key can still be added.
  if (state == PrivateRead::Missing) return TrustRead::Missing;
  // Anyone who could write into the folder could have put this file there. The folder is closed
  // to others now, so the file is set aside, for good, where the next look would trust it.
  if (folder.WasOpenToOthers())
    return folder.RenameAside(kTrustFileName, kTrustFileSetAside) ? TrustRead::SetAside
                                                                  : TrustRead::Unusable;
  if (state != PrivateRead::Ok || !ParseTrustFile(text, keys)) {
    keys.clear();
    return TrustRead::Unusable;
  }
  return TrustRead::Ok;
}

// Certificate texts come from the server: kept on one line and bounded.
std::string Printable(std::string_view text) {
  std::string out;
  // The unsigned type matters: as a signed char, UTF-8 bytes from 0x80 up would be negative and
  // turn into '?'.
  for (unsigned char c : text.substr(0, kMaxFieldBytes))
    out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  if (text.size() > kMaxFieldBytes) out += "...";
  return out;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || !name) return {};
  // One line, the parts as written, multi-byte strings kept as UTF-8.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // The data pointer leads into the BIO's own buffer, so the text is copied out before bio is
  // freed on return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return Printable(std::string_view(data, length > 0 ? static_cast<size_t>(length) : 0));
}

std::string TimeText(const ASN1_TIME* time) {
  std::tm tm{};
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return "(not readable)";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// Lists DNS names and IP addresses and skips the other kinds. Only listed names count towards the
// limit, while the closing line counts the remaining entries of every kind: with 130 DNS names,
// 100 are shown, then "and 30 more".
std::vector<std::string> AlternativeNames(X509* cert) {
  std::vector<std::string> names;
  std::unique_ptr<GENERAL_NAMES, NamesFree> all(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!all) return names;
  const int count = sk_GENERAL_NAME_num(all.get());
  for (int i = 0; i < count; ++i) {
    if (names.size() == kMaxNamesShown) {
      names.push_back("and " + std::to_string(count - i) + " more");
      break;
    }
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(all.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* dns = name->d.dNSName;
      // The length comes from the ASN.1 string, not from a terminator, so a zero byte inside a
      // name shows as '?' instead of cutting the name short.
      names.push_back(
          Printable(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                     static_cast<size_t>(ASN1_STRING_length(dns)))));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      const int length = ASN1_STRING_length(ip);
      // The address is raw bytes, 4 for IPv4 and 16 for IPv6; an entry of another length is left
      // out.
      const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
      if (family != 0 && ::inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text))
        names.push_back(text);
    }
  }
  return names;
}

std::string Base64(const unsigned char* bytes, int length) {
  // EVP_EncodeBlock also writes a terminating zero that its result does not count. For 32 bytes
  // the buffer is 4 * 11 + 1 = 45, and the resize brings it back to 44.
  std::string text(static_cast<size_t>(4 * ((length + 2) / 3)) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, length);
  text.resize(static_cast<size_t>(written));
  return text;
}

bool DetailsOf(X509* cert, CertificateDetails& details) {
  // The fingerprint is built by appending, so it has to start empty when the caller reuses
  // details.
  details = {};
  details.subject = NameText(X509_get_subject_name(cert));
  details.issuer = NameText(X509_get_issuer_name(cert));
  details.names = AlternativeNames(cert);
  details.validFrom = TimeText(X509_get0_notBefore(cert));
  details.validUntil = TimeText(X509_get0_notAfter(cert));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return false;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) details.fingerprint.push_back(':');
    // High half of the byte first: 0xA7 becomes "A7". The 32 bytes give 64 digits and 31 colons.
    details.fingerprint.push_back(kHex[digest[i] >> 4]);
    details.fingerprint.push_back(kHex[digest[i] & 15]);
  }
  // The key as curl pins it: the SHA-256 of the DER SubjectPublicKeyInfo.
  unsigned char* key = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer, which is freed below whether or
  // not the hash succeeds. Only the key is hashed, so a renewed certificate with the same key
  // keeps its pin although its fingerprint changes.
  const int keyLength = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &key);
  if (keyLength <= 0) return false;
  const bool hashed =
      EVP_Digest(key, static_cast<size_t>(keyLength), digest, &length, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(key);
  if (!hashed) return false;
  details.keyPin = "sha256//" + Base64(digest, static_cast<int>(length));
  return true;
}

// The server's certificate, taken where OpenSSL would check it; the handshake ends right there.
struct Capture {
  std::unique_ptr<X509, X509Free> leaf;
};

int TakeCertificate(X509_STORE_CTX* store, void* target) {
  auto* capture = static_cast<Capture*>(target);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // The store only lends the certificate, so a reference of our own is taken before the unique_ptr
  // owns it; without it the later X509_free would release one too many. A certificate already
  // captured is kept.
  if (leaf && !capture->leaf && X509_up_ref(leaf) == 1) capture->leaf.reset(leaf);
  // Zero means the check failed, which ends the handshake even though the certificate was taken.
  return 0;
}

CURLcode OnSslContext(CURL*, void* context, void* target) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  // A failed check ends the handshake only in this mode.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // target is the Capture that FetchCertificate set as CURLOPT_SSL_CTX_DATA, handed on unchanged
  // to TakeCertificate.
  SSL_CTX_set_cert_verify_callback(ctx, TakeCertificate, target);
  return CURLE_OK;
}

}  // namespace

std::string TrustFilePath() {
  const std::string key = KeyFilePath();
  if (key.empty()) return {};
  return FileInFolder(FolderOf(key), kTrustFileName);
}

// Spaces and line ends separate the fields of the trust file, so a host containing one could not
// be read back. TrustKey and ParseTrustFile both apply this rule.
bool IsTrustableHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '#') return false;
  return true;
}

bool IsKeyPin(const std::string& pin) {
  // The size is compared first, so back() is never called on an empty string. The loop below
  // leaves out the final '=', which is allowed only there.
  if (pin.size() != kPinLength || pin.compare(0, kPinPrefix, "sha256//") != 0 || pin.back() != '=')
    return false;
  for (size_t i = kPinPrefix; i + 1 < pin.size(); ++i)
    if (!IsBase64Byte(pin[i])) return false;
  return true;
}

// A header with no lines after it is a valid, empty list. One bad line refuses the whole text, and
// parsed is then empty.
bool ParseTrustFile(const std::string& text, std::vector<TrustedKey>& parsed) {
  parsed.clear();
  std::vector<TrustedKey> keys;  // handed out whole or not at all
  const std::string_view header = kTrustHeader;
  if (text.compare(0, header.size(), header) != 0) return false;
  size_t at = header.size();
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // a line cut short
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t first = line.find(' ');
    // In "mail.example.test 993 sha256//..." the spaces are at 17 and 21, so the port is the 3
    // characters from 18. Everything after the second space is the pin, so an extra field fails
    // the length check in IsKeyPin.
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) return false;
    TrustedKey key;
    key.host = line.substr(0, first);
    key.keyPin = line.substr(second + 1);
    // A host with capitals is refused because FindPin looks for the lower-case form and would
    // never match it.
    if (!IsTrustableHost(key.host) || key.host != Lower(key.host) ||
        !ParsePort(line.substr(first + 1, second - first - 1), key.port) || !IsKeyPin(key.keyPin))
      return false;
    for (const TrustedKey& other : keys)
      if (other.host == key.host && other.port == key.port) return false;  // never written so
    keys.push_back(std::move(key));
  }
  parsed = std::move(keys);
  return true;
}

std::string TrustFileText(const std::vector<TrustedKey>& keys) {
  std::string text = kTrustHeader;
  for (const TrustedKey& key : keys)
    text += key.host + " " + std::to_string(key.port) + " " + key.keyPin + "\n";
  return text;
}

// pin is filled only for Pinned. None means that no key is stored for this host and port, while
// Unusable and SetAside mean that the list itself could not be relied on.
PinState FindPin(const std::string& host, int port, std::string& pin) {
  pin.clear();
  const std::string path = TrustFilePath();
  // A folder that does not exist yet is the ordinary case of no list, so it is told apart from one
  // that cannot be opened.
  if (path.empty() || !DirectoryExists(FolderOf(path))) return PinState::None;
  const PrivateFolder folder = PrivateFolder::Open(FolderOf(path), false);
  if (!folder.IsOpen()) return PinState::Unusable;
  std::vector<TrustedKey> keys;
  const TrustRead state = ReadTrustFile(folder, keys);
  if (state == TrustRead::Missing) return PinState::None;
  if (state == TrustRead::SetAside) return PinState::SetAside;
  if (state != TrustRead::Ok) return PinState::Unusable;
  const std::string wanted = Lower(host);
  for (const TrustedKey& key : keys)
    if (key.host == wanted && key.port == port) {
      pin = key.keyPin;
      return PinState::Pinned;
    }
  return PinState::None;
}

TrustResult TrustKey(const std::string& host, int port, const std::string& keyPin) {
  // Checked before anything is written, since a single line that ParseTrustFile refuses would make
  // the whole list unusable.
  if (!IsTrustableHost(host) || port < 1 || port > 65535 || !IsKeyPin(keyPin))
    return TrustResult::Refused;
  const std::string path = TrustFilePath();
  if (path.empty()) return TrustResult::NotWritten;
  // Taken before the read and held until Replace is done; otherwise two additions could start from
  // the same list and the later one would drop the other's key.
  const auto lock = LockPath(path);
  const PrivateFolder folder = PrivateFolder::Open(FolderOf(path), true);
  if (!folder.IsOpen()) return TrustResult::NotWritten;
  std::vector<TrustedKey> keys;
  const TrustRead state = ReadTrustFile(folder, keys);
  if (state == TrustRead::Unusable) return TrustResult::Unusable;
  // The old file has been renamed by now, so a second call finds it missing and starts a new list.
  if (state == TrustRead::SetAside) return TrustResult::SetAside;
  TrustedKey added{Lower(host), port, keyPin};
  bool replaced = false;
  // A host has one key per port: a new key for port 993 replaces the old one there and leaves the
  // entry for port 465 alone.
  for (TrustedKey& key : keys)
    if (key.host == added.host && key.port == port) {
      key = added;
      replaced = true;
    }
  if (!replaced) keys.push_back(added);
  return folder.Replace(kTrustFileAside, kTrustFileName, TrustFileText(keys))
             ? TrustResult::Ok
             : TrustResult::NotWritten;
}

std::string UnusableTrustFileText(PinState state) {
  if (state == PinState::SetAside)
    return "The list of trusted certificates lay in a folder others could write, so nothing in "
           "it is trusted; it is kept as " +
           TrustFilePath() + ".untrusted";
  return "The list of trusted certificates (" + TrustFilePath() +
         ") is damaged or not yours alone, so nothing in it is trusted";
}

std::string TrustFailureText(TrustResult result) {
  switch (result) {
    case TrustResult::Ok:
      return {};
    case TrustResult::Refused:
      return "This server's name cannot be kept in the list of trusted certificates";
    case TrustResult::Unusable:
      return UnusableTrustFileText(PinState::Unusable) +
             "; nothing was added. Remove the file to start a new list";
    case TrustResult::SetAside:
      return UnusableTrustFileText(PinState::SetAside) + ". Nothing was added: try again";
    case TrustResult::NotWritten:
      return "The list of trusted certificates (" + TrustFilePath() +
             ") could not be written; it is as it was";
  }
  return {};
}

bool FetchCertificate(const CertificateRefused& refused, const CancelToken& cancel,
                      CertificateDetails& details, std::string& error, long timeoutMs) {
  error.clear();
  // Declared outside the try block so that it outlives the session, whose SSL callback writes into
  // it.
  Capture capture;
  try {
    CurlSession session(cancel, {}, timeoutMs);
    std::unique_ptr<CURLU, UrlFree> url(BuildUrl(refused.Scheme().c_str(), refused.Server(), "/"));
    session.Prepare(url.get(), true);
    CURL* easy = session.Easy();
    // Not to be trusted, only looked at: OnSslContext's check takes the certificate and fails.
    curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    // A resumed session skips the certificate check, and TakeCertificate would then never run.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &capture);
    // No user name is set: even past the handshake curl would end the dialogue before a login.
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    try {
      session.Perform();
    } catch (const TransferFailure& failure) {
      // A failure is the expected end here, because TakeCertificate refuses every certificate. It
      // counts as an error only if nothing was captured or the user cancelled, and a cancel wins
      // even over a captured certificate.
      if (!capture.leaf || (cancel && cancel->load())) {
        error = failure.what();
        return false;
      }
    }
  } catch (const TransferFailure& failure) {
    error = failure.what();
    return false;
  }
  // Reached without a certificate when Perform ends normally but the check never ran.
  if (!capture.leaf) {
    error = "The server presented no certificate";
    return false;
  }
  if (!DetailsOf(capture.leaf.get(), details)) {
    error = "The server's certificate could not be read";
    return false;
  }
  return true;
}

}  // namespace wf
