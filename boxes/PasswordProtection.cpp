#include "boxes/PasswordProtection.h"

#include <array>
#include <cstdlib>
#include <string_view>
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

// The key file is read with plain reads (PrivateFolder::ReadExact): it never changes once it
// exists, and a locked open would make two clients starting at once miss each other's key.
// A new key is written aside and published by a link, which never replaces an existing file:
// when two first uses race, both end up with the one key that won.
bool CreateKey(const PrivateFolder& folder) {
  Key key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  std::array<unsigned char, 8> tag{};
  randombytes_buf(tag.data(), tag.size());
  std::array<char, 2 * 8 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), tag.data(), tag.size());
  const std::string aside = std::string(kKeyName) + "." + hex.data();
  return folder.CreateByLink(
      aside, kKeyName,
      std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
}

bool KeyForUse(Key& key, bool createMissing) {
  if (!SodiumReady()) return false;
  const std::string path = KeyFilePath();
  if (path.empty()) return false;
  const PrivateFolder folder = PrivateFolder::Open(FolderOf(path), createMissing);
  if (!folder.IsOpen()) return false;
  PrivateRead state = folder.ReadExact(kKeyName, key.bytes.data(), key.bytes.size());
  if (state == PrivateRead::Missing && createMissing && CreateKey(folder)) {
    state = folder.ReadExact(kKeyName, key.bytes.data(), key.bytes.size());
  }
  return state == PrivateRead::Ok;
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
      home = UserHomeFolder();
      if (home.empty() || home[0] != kPathSeparator) return std::string();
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
