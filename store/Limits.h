#pragma once

#include <cstddef>

// Every bound the store puts on what a message brings to the viewer, in one place, each with its
// reason. A value here is what the code checks against; a text that names a bound is made from it.

namespace wf {

// ---- What the viewer reads ----

// The page itself, read whole into memory and laid out from there; a larger one is shown as a
// line that says it is too large (its text names this bound in MiB).
inline constexpr size_t kViewerPageLimit = size_t{64} << 20;
// One file or data: resource a page names: far past any picture a message carries, and small
// enough that a page naming a huge file reads none of it.
inline constexpr size_t kViewerResourceLimit = size_t{16} << 20;
// All the files one page names together, so that a page naming one file a thousand times does
// not read it a thousand times.
inline constexpr size_t kViewerPageReadBudget = size_t{64} << 20;
// The decoded pictures of one page together: a small file can decode to a huge picture.
inline constexpr long long kViewerImageBudget = 256LL << 20;

// ---- How a page is laid out ----

// The view lays a page out on the window thread, at a cost that grows with the page's shape:
// twice over for each table a part lies in, with the depth of nesting for every element, and by
// every block, line break, table cell and byte. A page is given to that layout only when its
// cost, reckoned from its bytes as the text document's reader would take its tags, stays within
// a bound that lays out in a fraction of a second; any other page is shown as its text.

// The most elements open at once, and the most tables, that the layout is given.
inline constexpr size_t kLayoutMostDepth = 512;
inline constexpr size_t kLayoutMostTables = 12;
// The layout work allowed, in units of about half a microsecond of layout (about one a byte of
// text outside tables): some 0.3 s.
inline constexpr double kLayoutBudget = 600000;

// ---- A page shown as its text ----

// The lines the text view is given, and the bytes after which a line goes on in the next: the
// view lays out only the lines in sight, but holds every line, and one endless line is laid out
// whole.
inline constexpr size_t kTextMostLines = size_t{1} << 20;
inline constexpr size_t kTextMostLineBytes = 10000;
// The elements open at once that the text's reader keeps; deeper ones are only counted.
inline constexpr size_t kTextMostDepth = 4096;

}  // namespace wf
