#pragma once

#include <string>

#include <gmime/gmime.h>

namespace wf::mime {

// Owns a GObject reference for a scope.
template <typename T>
struct Unref {
  T* object;
  ~Unref() {
    if (object) g_object_unref(object);
  }
};

// Owns a string GLib allocated for a scope.
struct GFree {
  char* text;
  ~GFree() { g_free(text); }
};

// The text without its leading and trailing blanks and tabs.
inline std::string Trim(const std::string& text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace wf::mime
