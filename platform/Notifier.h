#pragma once

#include <string>

namespace wf {

enum class NoticeIcon { Error, Information };

// How the logic tells the user something. The window layer shows a message box with no parent
// and an OK button; tests record what was reported.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // A message box with a caption and an icon ("Error" with the error icon, "Warning" with the
  // information icon, and so on).
  virtual void MessageBox(const std::string& caption, const std::string& text, NoticeIcon icon) = 0;
  // A plain message dialog with only the text and an OK button.
  virtual void ShowMessage(const std::string& text) = 0;
};

// Tells nothing, only counts: for reading bytes whose failures the caller reports its own way.
class SilentNotifier final : public Notifier {
 public:
  void MessageBox(const std::string&, const std::string&, NoticeIcon) override { ++notices; }
  void ShowMessage(const std::string&) override { ++notices; }
  int notices = 0;
};

inline void ShowError(Notifier& notifier, const std::string& text) {
  notifier.MessageBox("Error", text, NoticeIcon::Error);
}

inline void ShowWarning(Notifier& notifier, const std::string& text) {
  notifier.MessageBox("Warning", text, NoticeIcon::Information);
}

}  // namespace wf
