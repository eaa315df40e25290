#include "store/ViewerPage.h"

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

}  // namespace wf
