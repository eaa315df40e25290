#include "boxes/PasswordProtection.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <sodium.h>

#include "platform/FileLayer.h"

namespace wf {
namespace {

constexpr std::string_view kMarker = "wfsec1:";
constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;

// Wipes the key from memory however the holder is left.
struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of(kPathSeparator);
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

constexpr const char* kKeyName = "secret.key";
constexpr mode_t kPrivateFolder = S_IRWXU;
constexpr mode_t kPrivateFile = S_IRUSR | S_IWUSR;

// Another user who could write the key could have planted it; one who could read it knows it.
bool OursAlone(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Makes the missing folders of folder, each 0700 whatever the umask.
bool MakePrivateFolders(const std::string& folder) {
  for (size_t end = 1; end <= folder.size(); ++end) {
    if (end < folder.size() && folder[end] != kPathSeparator) continue;
    const std::string part = folder.substr(0, end);
    if (::mkdir(part.c_str(), kPrivateFolder) == 0) {
      if (::chmod(part.c_str(), kPrivateFolder) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

// Closes a descriptor however the holder is left.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The key's folder, made 0700 when missing and asked to. A folder of ours that others may enter
// (made by an earlier version under the umask's mode) is closed to them: the key in it is still
// checked on its own. A folder of someone else is never used.
int OpenKeyFolder(const std::string& folder, bool createMissing) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && createMissing && MakePrivateFolders(folder)) {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (!OursAlone(st) && ::fchmod(fd, kPrivateFolder) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The key file is read with plain calls: it never changes once it exists, and a locked open
// would make two clients starting at once miss each other's key.
enum class KeyState { Loaded, Missing, Unusable };

KeyState LoadKey(int folder, Key& key) {
  // Not through a link, and never waiting on something that is not a file.
  Fd file(::openat(folder, kKeyName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (file.fd < 0) return errno == ENOENT ? KeyState::Missing : KeyState::Unusable;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || !OursAlone(st)) {
    return KeyState::Unusable;
  }
  size_t done = 0;
  while (done < key.bytes.size()) {
    ssize_t got = ::read(file.fd, key.bytes.data() + done, key.bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return KeyState::Unusable;
    done += static_cast<size_t>(got);
  }
  // A key file of any other length is damaged.
  unsigned char extra = 0;
  if (::read(file.fd, &extra, 1) != 0) return KeyState::Unusable;
  return KeyState::Loaded;
}

// Writes a new key aside and publishes it with link(), which never replaces an existing file:
// when two first uses race, both end up with the one key that won.
bool CreateKey(int folder) {
  Key key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  std::array<unsigned char, 8> tag{};
  randombytes_buf(tag.data(), tag.size());
  std::array<char, 2 * 8 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), tag.data(), tag.size());
  const std::string aside = std::string(kKeyName) + "." + hex.data();
  int fd = ::openat(folder, aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    kPrivateFile);
  if (fd < 0) return false;
  bool written =
      ::fchmod(fd, kPrivateFile) == 0 &&
      ::write(fd, key.bytes.data(), key.bytes.size()) == static_cast<ssize_t>(key.bytes.size()) &&
      ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  bool published =
      written && (::linkat(folder, aside.c_str(), folder, kKeyName, 0) == 0 || errno == EEXIST);
  ::unlinkat(folder, aside.c_str(), 0);
  return published;
}

bool KeyForUse(Key& key, bool createMissing) {
  if (!SodiumReady()) return false;
  const std::string path = KeyFilePath();
  if (path.empty()) return false;
  Fd folder(OpenKeyFolder(FolderOf(path), createMissing));
  if (folder.fd < 0) return false;
  KeyState state = LoadKey(folder.fd, key);
  if (state == KeyState::Missing && createMissing && CreateKey(folder.fd)) {
    state = LoadKey(folder.fd, key);
  }
  return state == KeyState::Loaded;
}

std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // A relative folder in these variables is not to be trusted; it is ignored.
  if (value == nullptr || value[0] != kPathSeparator) return std::string();
  return value;
}

}  // namespace

std::string KeyFilePath() {
  std::string config = AbsoluteEnv("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = AbsoluteEnv("HOME");
    if (home.empty()) {
      const passwd* entry = ::getpwuid(::getuid());
      if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != kPathSeparator) {
        return std::string();
      }
      home = entry->pw_dir;
    }
    if (home.back() != kPathSeparator) home += kPathSeparator;
    config = home + ".config";
  }
  if (config.back() != kPathSeparator) config += kPathSeparator;
  return config + "Wrenfield" + kPathSeparator + "secret.key";
}

std::string ProtectPassword(const std::string& password) {
  Key key;
  if (!KeyForUse(key, true)) return std::string();
  std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                    password.size());
  unsigned char* nonce = sealed.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                        nonce, key.bytes.data());
  std::string text(sodium_base64_encoded_len(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return std::string(kMarker) + text;
}

std::string UnprotectPassword(const std::string& field) {
  if (field.compare(0, kMarker.size(), kMarker) != 0) return field;
  const std::string_view text = std::string_view(field).substr(kMarker.size());
  std::vector<unsigned char> sealed(text.size() / 4 * 3 + 3);
  size_t length = 0;
  if (sodium_base642bin(sealed.data(), sealed.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return std::string();
  }
  Key key;
  if (!KeyForUse(key, false)) return std::string();
  const unsigned char* nonce = sealed.data();
  const size_t cipherLength = length - crypto_secretbox_NONCEBYTES;
  std::string password(cipherLength - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(password.data()),
                                 nonce + crypto_secretbox_NONCEBYTES, cipherLength, nonce,
                                 key.bytes.data()) != 0) {
    return std::string();
  }
  return password;
}

}  // namespace wf
