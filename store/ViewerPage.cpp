/*
 * Prepares message bodies for the viewer and decides what the resource names on a shown page may
 * refer to. A body is tested for an HTML tag, and plain text is escaped into a small page. A
 * resource name is split by scheme: data URLs are decoded in memory, while file URLs and relative
 * names are percent-decoded and then resolved against the folder by their letters alone. The
 * result stays Refused unless one of those paths succeeds, and no file is opened here.
 */
#include "store/ViewerPage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace wf {

bool IsHtmlBody(std::string_view body) {
  constexpr std::string_view kTag = "<html";
  if (body.size() < kTag.size()) return false;
  // Only '<' needs searching for, as it has no case. The size test keeps the five-byte comparison
  // inside the body, and restarting at p + 1 lets "<<html" match on its second '<'.
  for (size_t p = body.find('<'); p != std::string_view::npos && p + kTag.size() <= body.size();
       p = body.find('<', p + 1)) {
    bool same = true;
    for (size_t k = 1; k < kTag.size() && same; ++k) {
      char c = body[p + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == kTag[k];
    }
    if (same) return true;
  }
  return false;
}

std::string PlainTextPage(std::string_view body) {
  constexpr std::string_view kHead = "<html><body>";
  constexpr std::string_view kTail = "</body></html>";
  std::string page;
  // The extra eighth is room for entities and breaks; a body with more of them just makes the
  // string grow.
  page.reserve(kHead.size() + body.size() + body.size() / 8 + kTail.size());
  page.append(kHead);
  for (char c : body) {
    switch (c) {
      case '\n':
        page.append("<br>");
        break;
      case '&':
        page.append("&amp;");
        break;
      case '<':
        page.append("&lt;");
        break;
      case '>':
        page.append("&gt;");
        break;
      default:
        page.push_back(c);
    }
  }
  page.append(kTail);
  return page;
}

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only text is lowered, so end must be given in lower case.
bool EndsWithNoCase(std::string_view text, std::string_view end) {
  if (text.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i)
    if (Lower(text[text.size() - end.size() + i]) != end[i]) return false;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "%XY" becomes its byte; a '%' without two hex digits after it stays as it is.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, the letter "A". The decoded byte is not looked at again, so
        // "%2541" becomes "%41" and no further.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Takes both the standard and the URL-safe alphabet; -1 marks a character that carries no bits.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Leniently, as mail writes it: blanks and stray characters are skipped, '=' ends the data.
bool Base64Decoded(std::string_view text, size_t limit, std::string& out) {
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const int value = Base64Value(c);
    if (value < 0) continue;
    // count is the number of low bits not yet written out; older bits above them are masked away
    // or shifted off the top. For "TWE=", the values 19, 22 and 4 give "M" after 12 bits and "a"
    // after the next 6, and the 2 bits left over are dropped.
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // Checked before each byte is added, so output of exactly limit bytes passes. On failure out
      // keeps what was decoded so far, and ResolvePageResource clears it.
      if (out.size() == limit) return false;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return true;
}

// "data:[type][;base64],payload", read as the text document reads it: the whole rest is
// percent-decoded first, and the header ends at its first comma.
bool DecodeDataUrl(std::string_view rest, size_t limit, std::string& bytes) {
  const std::string data = PercentDecoded(rest);
  const size_t comma = data.find(',');
  if (comma == std::string::npos) return false;
  std::string_view header(data.data(), comma);
  // Blanks before the comma would otherwise hide a ";base64" ending.
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t'))
    header.remove_suffix(1);
  const std::string_view payload = std::string_view(data).substr(comma + 1);
  if (EndsWithNoCase(header, ";base64")) return Base64Decoded(payload, limit, bytes);
  // The limit counts decoded bytes, not the longer percent-encoded form.
  if (payload.size() > limit) return false;
  bytes.assign(payload);
  return true;
}

// The URL's scheme in lower case, or empty for a relative reference.
std::string SchemeOf(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || !letter(name.front())) return {};
  for (size_t i = 1; i < name.size(); ++i) {
    const char c = name[i];
    if (c == ':') {
      std::string scheme(name.substr(0, i));
      for (char& s : scheme) s = Lower(s);
      return scheme;
    }
    // A '/' before any colon ends the search, so "a/b:c" is a relative reference and not a scheme.
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// Applies path to parts as a stack: ".." takes one part off, or does nothing at the root, and
// empty parts and "." are skipped. The views point into path, which must outlive parts.
void ApplyComponents(std::string_view path, std::vector<std::string_view>& parts) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
}

}  // namespace

std::string PathInFolder(std::string_view folder, std::string_view path) {
  if (folder.empty() || folder.front() != '/' || path.empty() ||
      folder.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return {};
  }
  std::vector<std::string_view> base;
  ApplyComponents(folder, base);
  std::vector<std::string_view> parts;
  // With folder "/a/b", the relative path "../b/c" starts from a, b and ends as a, b, c, which is
  // accepted. An absolute path starts from nothing.
  if (path.front() != '/') parts = base;
  ApplyComponents(path, parts);
  // The folder itself is refused too: at least one part must remain below it. Comparing whole
  // parts keeps "/a/bc/d" from passing as a file below "/a/b".
  if (parts.size() <= base.size()) return {};
  for (size_t i = 0; i < base.size(); ++i)
    if (parts[i] != base[i]) return {};
  std::string out;
  for (const auto& part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out;
}

PageResource ResolvePageResource(std::string_view folder, std::string_view name, size_t limit) {
  PageResource resource;
  const std::string scheme = SchemeOf(name);
  std::string_view path = name;
  if (scheme == "data") {
    // Both "data:" and "file:" are five bytes long, whatever their case.
    if (DecodeDataUrl(name.substr(5), limit, resource.bytes)) {
      resource.kind = PageResource::Kind::Data;
    } else {
      resource.bytes.clear();
    }
    return resource;
  }
  if (scheme == "file") {
    path = name.substr(5);
    if (path.substr(0, 2) == "//") {
      // Only this machine: "file:///path" or "file://localhost/path".
      const size_t slash = path.find('/', 2);
      const std::string_view host =
          path.substr(2, slash == std::string_view::npos ? slash : slash - 2);
      if (!host.empty() && !(host.size() == 9 && EndsWithNoCase(host, "localhost")))
        return resource;
      if (slash == std::string_view::npos) return resource;
      path = path.substr(slash);
    }
    if (path.empty() || path.front() != '/') return resource;
  } else if (!scheme.empty() || name.substr(0, 2) == "//") {
    return resource;  // another scheme, or another host
  }
  // The query and fragment are cut before decoding, so an encoded "%3F" or "%23" stays part of the
  // file name.
  path = path.substr(0, path.find_first_of("?#"));
  // Decoding must come before the path is resolved, so that "%2E%2E" and "%2F" count as ".." and
  // "/" in the folder check, and "%00" is refused as a NUL.
  resource.path = PathInFolder(folder, PercentDecoded(path));
  if (!resource.path.empty()) resource.kind = PageResource::Kind::File;
  return resource;
}

}  // namespace wf
