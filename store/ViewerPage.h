#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace wf {

// A body is shown as HTML when its lower-case form holds "<html" anywhere.
bool IsHtmlBody(std::string_view body);

// The page made from a body that is not HTML: LF becomes "<br>", "&", "<" and ">" become their
// entities, every other byte (CR included) stays, framed by "<html><body>" and "</body></html>".
std::string PlainTextPage(std::string_view body);

// What the view reads at most: the page itself, one file or data: resource the page names,
// and all the files one page names together.
inline constexpr size_t kViewerPageLimit = size_t{64} << 20;
inline constexpr size_t kViewerResourceLimit = size_t{16} << 20;
inline constexpr size_t kViewerPageReadBudget = size_t{64} << 20;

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

enum class FolderRead { Ok, Refused, TooLarge };

// Reads the file at path when, with every link resolved, it is a regular file below folder with
// no other name (a hard link could be a way in to a file outside) and holds at most limit bytes.
// Nothing else is ever opened (no device, FIFO or socket), and the open cannot block; what was
// opened is checked again to be the file that was checked. TooLarge reads nothing; Refused and
// TooLarge leave bytes empty.
FolderRead ReadFileInFolder(const std::string& folder, const std::string& path, size_t limit,
                            std::string& bytes);

namespace testing {

// Called by ReadFileInFolder with the file's resolved name after its checks and before its open,
// where a test puts what a race could put in the file's place. Empty: nothing is called.
void SetBeforeFolderFileOpen(std::function<void(const std::string& file)> hook);

}  // namespace testing

}  // namespace wf
