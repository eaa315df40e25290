// The viewer's page preparation on any bytes, taken as a body both as they are and as the mail
// reader renders them: the HTML test, the page made from a plain body (which reads back as the
// body), and every name a page could give, which may stand only for a file below the page's
// folder or for data within the bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/PageForm.h"
#include "store/ViewerPage.h"

#include "transfer/MimeRender.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "viewer check failed: %s\n", what);
  std::abort();
}

constexpr std::string_view kFolder = "/fuzz/box/Inbox";

bool HoldsHtmlTag(std::string_view body) {
  std::string lower(body);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("<html") != std::string::npos;
}

// The body again from the inside of a plain page: "<br>" and the three entities undone.
bool ReadsBackAs(std::string_view inner, std::string_view body) {
  std::string out;
  for (size_t i = 0; i < inner.size();) {
    bool matched = false;
    for (const auto& [text, byte] : {std::pair<std::string_view, char>{"<br>", '\n'},
                                     {"&amp;", '&'},
                                     {"&lt;", '<'},
                                     {"&gt;", '>'}}) {
      if (inner.substr(i, text.size()) == text) {
        out.push_back(byte);
        i += text.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (inner[i] == '<' || inner[i] == '>' || inner[i] == '\n') return false;
    out.push_back(inner[i++]);
  }
  return out == body;
}

// No line is longer than the text form's bound, and slack bytes more.
bool LinesWithinBound(std::string_view text, size_t slack) {
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    if (end - start > wf::kTextMostLineBytes + slack) return false;
    start = end + 1;
  }
  return true;
}

std::string CrLfAsLf(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    out.push_back(body[i]);
  }
  return out;
}

void CheckPage(std::string_view body) {
  Check(wf::IsHtmlBody(body) == HoldsHtmlTag(body), "HTML exactly when \"<html\" is there");
  // Any page is measured and read as text, ending, within the bounds of the text form.
  static_cast<void>(wf::PageLayoutFits(body));
  const wf::PageText any = wf::TextOfPage(body);
  // A line goes over only by the rest of a character.
  Check(LinesWithinBound(any.text, 3), "text lines within the bound");
  if (wf::IsHtmlBody(body)) return;
  const std::string page = wf::PlainTextPage(body);
  constexpr std::string_view kHead = "<html><body>";
  constexpr std::string_view kTail = "</body></html>";
  Check(page.size() >= kHead.size() + kTail.size() && page.starts_with(kHead) &&
            page.ends_with(kTail),
        "the page framed");
  const std::string_view inner =
      std::string_view(page).substr(kHead.size(), page.size() - kHead.size() - kTail.size());
  Check(ReadsBackAs(inner, body), "the page's text is the body, and holds no markup of its own");
  Check(wf::IsHtmlBody(page), "the page made is HTML");
  const wf::PageText text = wf::TextOfPage(page);
  Check(text.plainBody, "a plain body's page is known for one");
  const std::string lines = CrLfAsLf(body);
  Check(!LinesWithinBound(lines, 0) || text.text == lines, "a plain body's page reads back as it");
}

bool NormalBelowFolder(const std::string& path) {
  const std::string prefix = std::string(kFolder) + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  if (path.find('\0') != std::string::npos || path.back() == '/') return false;
  for (std::string_view bad : {"//", "/./", "/../"})
    if (path.find(bad) != std::string::npos) return false;
  return !path.ends_with("/.") && !path.ends_with("/..");
}

void CheckName(std::string_view name) {
  using Kind = wf::PageResource::Kind;
  const wf::PageResource wide = wf::ResolvePageResource(kFolder, name, wf::kViewerResourceLimit);
  const wf::PageResource small = wf::ResolvePageResource(kFolder, name, 7);
  for (const auto* resource : {&wide, &small}) {
    const size_t limit = resource == &wide ? wf::kViewerResourceLimit : 7;
    switch (resource->kind) {
      case Kind::Refused:
        Check(resource->path.empty() && resource->bytes.empty(),
              "a refused name stands for nothing");
        break;
      case Kind::File:
        Check(NormalBelowFolder(resource->path), "a file name below the folder, without dots");
        Check(wf::PathInFolder(kFolder, resource->path) == resource->path, "the file stays put");
        Check(resource->bytes.empty(), "a file is no data");
        break;
      case Kind::Data:
        Check(resource->path.empty() && resource->bytes.size() <= limit, "data within the bound");
        break;
    }
  }
  // The bound decides only whether data is too large.
  Check(small.kind == wide.kind ||
            (small.kind == Kind::Refused && wide.kind == Kind::Data && wide.bytes.size() > 7),
        "the bound refuses only data over it");
  Check(small.path == wide.path && (small.kind != Kind::Data || small.bytes == wide.bytes),
        "the same file or data under either bound");
  const std::string relative = wf::PathInFolder(kFolder, name);
  Check(relative.empty() || NormalBelowFolder(relative), "a path below the folder");
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
  Check(!plain || relative == std::string(kFolder) + "/" + std::string(name),
        "a plain name is the file of that name in the folder");
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned chunk = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(chunk >> 18) & 63]);
    out.push_back(kAlphabet[(chunk >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=');
  }
  return out;
}

std::string PercentEncoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Any bytes put into a data: URL come out of it again.
void CheckDataUrls(std::string_view bytes) {
  using Kind = wf::PageResource::Kind;
  const wf::PageResource base64 =
      wf::ResolvePageResource(kFolder, "data:image/png;base64," + Base64(bytes), bytes.size());
  Check(base64.kind == Kind::Data && base64.bytes == bytes, "base64 data reads back");
  const wf::PageResource encoded =
      wf::ResolvePageResource(kFolder, "data:," + PercentEncoded(bytes), bytes.size());
  Check(encoded.kind == Kind::Data && encoded.bytes == bytes, "percent-encoded data reads back");
  if (!bytes.empty()) {
    Check(
        wf::ResolvePageResource(kFolder, "data:;base64," + Base64(bytes), bytes.size() - 1).kind ==
            Kind::Refused,
        "data over the bound refused");
  }
}

// The names a page gives, as far as the bytes can be cut into them: between quotes, blanks,
// brackets and parentheses (attribute values, url(...) arguments), and whole lines; the first
// few of each, so that a long body keeps the fuzzer quick.
void CheckNames(std::string_view data) {
  data = data.substr(0, 16384);
  constexpr std::string_view kCuts("\"' \t\r\n<>()", 11);
  size_t checked = 0;
  for (size_t start = 0; start < data.size() && checked < 128;) {
    const size_t end = std::min(data.find_first_of(kCuts, start), data.size());
    if (end > start) {
      CheckName(data.substr(start, end - start));
      ++checked;
    }
    start = end + 1;
  }
  for (size_t start = 0; start <= data.size() && checked < 192; ++checked) {
    const size_t end = std::min(data.find('\n', start), data.size());
    CheckName(data.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wf::EnsureGMimeInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes), size);
  CheckPage(raw);
  CheckNames(raw);
  CheckDataUrls(raw.substr(0, 4096));
  // What the client shows of a received mail: the body the reader made of it (no attachment
  // folder, so nothing is written).
  const wf::ReceivedMail mail = wf::RenderMail(raw, "");
  CheckPage(mail.body.view());
  CheckNames(mail.body.view());
  return 0;
}
