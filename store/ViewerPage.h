#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/FileLayer.h"

#include "store/Limits.h"

namespace wf {

// A body is shown as HTML when its lower-case form holds "<html" anywhere.
bool IsHtmlBody(std::string_view body);

// The page made from a body that is not HTML: LF becomes "<br>", "&", "<" and ">" become their
// entities, every other byte (CR included) stays, framed by "<html><body>" and "</body></html>".
std::string PlainTextPage(std::string_view body);

// The file that path stands for on a page shown from folder (an absolute path): path, absolute
// or relative to folder, with "." and ".." taken away by the letters alone. Empty when that
// file does not lie below folder, or path holds a NUL. Links are not looked at here.
std::string PathInFolder(std::string_view folder, std::string_view path);

// What a resource name of a page shown from folder stands for. name is what the view is asked
// for, percent-encoded: a URL ("file:///...", "data:...", "http://...") or a reference relative
// to the folder. Only files below the folder and data: URLs of at most limit bytes are anything;
// every other scheme, a host, and a name reaching out of the folder are refused.
struct PageResource {
  enum class Kind { Refused, File, Data };
  Kind kind = Kind::Refused;
  std::string path;   // File: as PathInFolder gives it
  std::string bytes;  // Data: the decoded bytes
};
PageResource ResolvePageResource(std::string_view folder, std::string_view name, size_t limit);

// ReadFileInFolder, the one read of a file such a name stands for, is the file layer's.

}  // namespace wf
