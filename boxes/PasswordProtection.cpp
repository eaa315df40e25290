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

// The key file is read with plain calls: it never changes once it exists, and a locked open
// would make two clients starting at once miss each other's key.
enum class KeyState { Loaded, Missing, Unusable };

KeyState LoadKey(const std::string& path, Key& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? KeyState::Missing : KeyState::Unusable;
  size_t done = 0;
  unsigned char extra = 0;
  bool ok = true;
  while (done < key.bytes.size()) {
    ssize_t got = ::read(fd, key.bytes.data() + done, key.bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(got);
  }
  // A key file of any other length is damaged.
  if (ok && ::read(fd, &extra, 1) != 0) ok = false;
  ::close(fd);
  return ok ? KeyState::Loaded : KeyState::Unusable;
}

// Writes a new key aside and publishes it with link(), which never replaces an existing file:
// when two first uses race, both end up with the one key that won.
bool CreateKey(const std::string& path) {
  if (!ForceDirectories(FolderOf(path))) return false;
  Key key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  std::string aside = path + ".XXXXXX";
  std::vector<char> name(aside.begin(), aside.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());  // mode 0600
  if (fd < 0) return false;
  bool written =
      ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
      ::write(fd, key.bytes.data(), key.bytes.size()) == static_cast<ssize_t>(key.bytes.size()) &&
      ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  bool published = written && (::link(name.data(), path.c_str()) == 0 || errno == EEXIST);
  ::unlink(name.data());
  return published;
}

bool KeyForUse(Key& key, bool createMissing) {
  if (!SodiumReady()) return false;
  const std::string path = KeyFilePath();
  if (path.empty()) return false;
  KeyState state = LoadKey(path, key);
  if (state == KeyState::Missing && createMissing && CreateKey(path)) state = LoadKey(path, key);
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
