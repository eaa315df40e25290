// The settings reader on any bytes: no fault, no field holding a line feed, the flag exactly
// "y", and every record makes a box whose path ends with the separator.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/FileLayer.h"

#include "boxes/MailBox.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Marked password fields look for a key; never in the real home.
  ::setenv("XDG_CONFIG_HOME", "/nonexistent/wf-fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& entry : wf::ParseSettings(bytes)) {
    for (size_t i = 0; i < entry.record.size(); ++i) {
      if (i != wf::SettingsField::Password && entry.record[i].find('\n') != std::string::npos)
        std::abort();
    }
    if (entry.flag != (entry.record[wf::SettingsField::DeleteFlag] == "y")) std::abort();
    wf::TMailBox box(entry.record, entry.flag);
    if (box.GetPath().empty() || box.GetPath().back() != wf::kPathSeparator) std::abort();
  }
  return 0;
}
