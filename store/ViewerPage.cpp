#include "store/ViewerPage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wf {

bool IsHtmlBody(std::string_view body) {
  constexpr std::string_view kTag = "<html";
  if (body.size() < kTag.size()) return false;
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
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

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
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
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
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t'))
    header.remove_suffix(1);
  const std::string_view payload = std::string_view(data).substr(comma + 1);
  if (EndsWithNoCase(header, ";base64")) return Base64Decoded(payload, limit, bytes);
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
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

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

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

std::function<void(const std::string&)>& BeforeOpenHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

}  // namespace

namespace testing {

void SetBeforeFolderFileOpen(std::function<void(const std::string& file)> hook) {
  BeforeOpenHook() = std::move(hook);
}

}  // namespace testing

std::string PathInFolder(std::string_view folder, std::string_view path) {
  if (folder.empty() || folder.front() != '/' || path.empty() ||
      folder.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return {};
  }
  std::vector<std::string_view> base;
  ApplyComponents(folder, base);
  std::vector<std::string_view> parts;
  if (path.front() != '/') parts = base;
  ApplyComponents(path, parts);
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
  path = path.substr(0, path.find_first_of("?#"));
  resource.path = PathInFolder(folder, PercentDecoded(path));
  if (!resource.path.empty()) resource.kind = PageResource::Kind::File;
  return resource;
}

FolderRead ReadFileInFolder(const std::string& folder, const std::string& path, size_t limit,
                            std::string& bytes) {
  bytes.clear();
  const CString realFolder(::realpath(folder.c_str(), nullptr));
  const CString realFile(::realpath(path.c_str(), nullptr));
  if (!realFolder || !realFile) return FolderRead::Refused;
  const std::string file = realFile.get();
  if (PathInFolder(realFolder.get(), file) != file) return FolderRead::Refused;
  // A second name may lie outside: a hard link is another way in to a file, unseen by realpath.
  struct stat before {};
  if (::stat(file.c_str(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_nlink != 1) {
    return FolderRead::Refused;
  }
  if (static_cast<unsigned long long>(before.st_size) > limit) return FolderRead::TooLarge;
  if (BeforeOpenHook()) BeforeOpenHook()(file);
  // Non-blocking, so that a FIFO put in the file's place since the check cannot hold the open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return FolderRead::Refused;
  const FdCloser closer(fd);
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !S_ISREG(after.st_mode) || after.st_nlink != 1 ||
      after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return FolderRead::Refused;
  }
  // A folder on the way swapped for a link since realpath would show in the opened file's name.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string opened(4096, '\0');
  const ssize_t length = ::readlink(link, opened.data(), opened.size());
  if (length > 0 && static_cast<size_t>(length) < opened.size()) {
    opened.resize(static_cast<size_t>(length));
    if (PathInFolder(realFolder.get(), opened).empty()) return FolderRead::Refused;
  }
  // One byte past the limit tells a file that grew since it was measured.
  size_t capacity = static_cast<size_t>(after.st_size) + 1;
  if (capacity > limit + 1) capacity = limit + 1;
  bytes.resize(capacity);
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() > limit) break;
      bytes.resize(std::min(limit + 1, bytes.size() * 2));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      bytes.clear();
      return FolderRead::Refused;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  if (got > limit) {
    bytes.clear();
    return FolderRead::TooLarge;
  }
  return FolderRead::Ok;
}

}  // namespace wf
