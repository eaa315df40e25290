#pragma once

#include <string>

namespace wf {

// Turns a password into the settings file's password field and back. The field is a fixed
// marker followed by base64 of nonce and ciphertext, sealed with a random per-user key kept in
// the user's configuration folder (file 0600 in a folder 0700, made on first use). A key file,
// or its folder, that is not the user's own is never used, nor a key file that is not a plain
// file or that others may read or write: it counts as damaged.
// Empty when there is no usable key.
std::string ProtectPassword(const std::string& password);
// A field without the marker is the password itself; a field with the marker that cannot be
// opened (wrong or unusable key, damaged text) gives an empty password.
std::string UnprotectPassword(const std::string& field);

// The key file: $XDG_CONFIG_HOME/Wrenfield/secret.key, or ~/.config/Wrenfield/secret.key.
std::string KeyFilePath();

}  // namespace wf
