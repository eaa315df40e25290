#pragma once

#include <string>

namespace wf {

// Turns a password into the settings file's password field and back. The field is a fixed
// marker followed by base64 of nonce and ciphertext, sealed with a random per-user key kept in
// the user's configuration folder (mode 0600, made on first use).
std::string ProtectPassword(const std::string& password);
// A field without the marker is the password itself; a field with the marker that cannot be
// opened (wrong key, damaged text) gives an empty password.
std::string UnprotectPassword(const std::string& field);

// The key file: $XDG_CONFIG_HOME/Wrenfield/secret.key, or ~/.config/Wrenfield/secret.key.
std::string KeyFilePath();

}  // namespace wf
