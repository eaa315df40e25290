// The attachment list on any bytes: every entry read is sound, written again it reads back the
// same, and nothing it names leaves the folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/AttachmentList.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "attachment list check failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const auto entries = wf::ParseAttachmentList(data);
  std::string text;
  for (const auto& entry : entries) {
    Check(!entry.files.empty(), "an entry names files");
    for (const auto& file : entry.files) {
      Check(file.savedName.find('/') == std::string::npos &&
                file.savedName.find('\\') == std::string::npos && file.savedName != "..",
            "a saved name stays in the folder");
      Check(!wf::IsOwnFileName(file.savedName), "never one of the client's own files");
    }
    const std::string line = wf::AttachmentEntryLine(entry);
    Check(!line.empty(), "a read entry can be written");
    text += line;
  }
  Check(wf::ParseAttachmentList(text) == entries, "written and read again: the same entries");
  return 0;
}
