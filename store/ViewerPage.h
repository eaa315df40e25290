#pragma once

#include <string>
#include <string_view>

namespace wf {

// A body is shown as HTML when its lower-case form holds "<html" anywhere.
bool IsHtmlBody(std::string_view body);

// The page made from a body that is not HTML: LF becomes "<br>", "&", "<" and ">" become their
// entities, every other byte (CR included) stays, framed by "<html><body>" and "</body></html>".
std::string PlainTextPage(std::string_view body);

struct ScreenPoint {
  int x = 0;
  int y = 0;
};

// Where the grid's pop-up menu opens for a right-button release at (x, y) within the grid.
inline ScreenPoint PopupMenuPoint(int windowLeft, int windowTop, int gridLeft, int gridTop, int x,
                                  int y) {
  return {windowLeft + gridLeft + x, windowTop + gridTop + y};
}

}  // namespace wf
