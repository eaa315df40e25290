#pragma once

#include <functional>
#include <mutex>
#include <ostream>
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
  // Readable in a failed expectation.
  friend std::ostream& operator<<(std::ostream& out, const Notice& notice) {
    return out << (notice.kind == Box ? "box \"" + notice.caption + "\": " : "message: ")
               << notice.text;
  }
};

// Records every report instead of showing it.
class RecordingNotifier final : public Notifier {
 public:
  void MessageBox(const std::string& caption, const std::string& text, NoticeIcon icon) override {
    notices.push_back({Notice::Box, caption, text, icon});
    if (whileShown) whileShown(notices.back());
  }
  void ShowMessage(const std::string& text) override {
    notices.push_back({Notice::Plain, "", text, NoticeIcon::Information});
    if (whileShown) whileShown(notices.back());
  }
  // What happens elsewhere while the report waits for the user (the box is up until it returns).
  std::function<void(const Notice&)> whileShown;
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& notice : notices) texts.push_back(notice.text);
    return texts;
  }
  std::vector<Notice> notices;
};

// The same record for reports that come from another thread (the transfer worker's).
class LockedNotifier final : public Notifier {
 public:
  void MessageBox(const std::string& caption, const std::string& text, NoticeIcon icon) override {
    std::lock_guard lock(mutex_);
    recorder_.MessageBox(caption, text, icon);
  }
  void ShowMessage(const std::string& text) override {
    std::lock_guard lock(mutex_);
    recorder_.ShowMessage(text);
  }
  std::vector<Notice> Notices() {
    std::lock_guard lock(mutex_);
    return recorder_.notices;
  }

 private:
  std::mutex mutex_;
  RecordingNotifier recorder_;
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
