#pragma once

#include <functional>

#include <QMessageBox>

#include "platform/Notifier.h"

namespace wf {

// Shows the logic's reports as message boxes with no parent and an OK button. Callable from any
// thread: off the user-interface thread the call waits until the user has pressed OK.
class QtNotifier final : public Notifier {
 public:
  // Runs a prepared box; the default shows it modally. Tests record the box instead.
  using Presenter = std::function<void(QMessageBox& box)>;

  QtNotifier();
  explicit QtNotifier(Presenter presenter);

  void MessageBox(const std::string& caption, const std::string& text, NoticeIcon icon) override;
  void ShowMessage(const std::string& text) override;

 private:
  void Show(QMessageBox::Icon icon, const std::string& caption, const std::string& text);

  Presenter presenter_;
};

}  // namespace wf
