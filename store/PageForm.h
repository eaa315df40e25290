#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "store/Limits.h"

namespace wf {

// Whether the page is small and plain enough in shape to be laid out: its layout's cost, reckoned
// from its bytes as the text document's reader would take its tags, within the bounds of
// store/Limits.h.
bool PageLayoutFits(std::string_view page);

// Whether the page has the shape of the one made from a plain body: nothing but text, "<br>" and
// the entities of "&", "<" and ">" between "<html><body>" and "</body></html>". An HTML body may
// have that shape too; only where the page lies tells them apart.
bool IsPlainTextPage(std::string_view page);

// The page's text, for a view that lays out only the lines in sight. At most kTextMostLines
// lines, a longer one going on in the next after kTextMostLineBytes bytes (and the rest of a
// character); beyond them a last line says the rest is not shown.
struct PageText {
  std::string text;  // UTF-8 as the page holds it, lines ended by LF
  // The page was the one made from a plain body, and text is that body (CR LF as LF); otherwise
  // text is what the page shows with its markup left out.
  bool plainBody = false;
  bool cut = false;  // lines were left out, and the last line says so
};
PageText TextOfPage(std::string_view page);

// The line over the text of a page that is not a plain body's.
inline constexpr std::string_view kTextFormNote =
    "This message is shown as plain text: its layout is too complex to show here.";
// The last line of a text cut short.
std::string TextCutNote();

}  // namespace wf
