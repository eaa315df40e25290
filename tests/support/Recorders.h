#pragma once

#include <string>
#include <vector>

#include "platform/Notifier.h"

namespace wf::test {

struct Notice {
  enum Kind { Box, Plain } kind;
  std::string caption;  // empty for a plain message dialog
  std::string text;
  NoticeIcon icon;  // meaningful for Box only

  bool operator==(const Notice&) const = default;
};

// Records every report instead of showing it.
class RecordingNotifier final : public Notifier {
 public:
  void MessageBox(const std::string& caption, const std::string& text, NoticeIcon icon) override {
    notices.push_back({Notice::Box, caption, text, icon});
  }
  void ShowMessage(const std::string& text) override {
    notices.push_back({Notice::Plain, "", text, NoticeIcon::Information});
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& notice : notices) texts.push_back(notice.text);
    return texts;
  }
  std::vector<Notice> notices;
};

inline Notice ErrorBox(std::string text) {
  return {Notice::Box, "Error", std::move(text), NoticeIcon::Error};
}
inline Notice WarningBox(std::string text) {
  return {Notice::Box, "Warning", std::move(text), NoticeIcon::Information};
}
inline Notice PlainMessage(std::string text) {
  return {Notice::Plain, "", std::move(text), NoticeIcon::Information};
}

}  // namespace wf::test
