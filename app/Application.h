#pragma once

#include <QApplication>

#include "platform/Notifier.h"

namespace wf {

// The client's application object. An exception that escapes a handler is shown in a box and
// the message loop goes on.
class TApplication final : public QApplication {
  Q_OBJECT

 public:
  TApplication(int& argc, char** argv);

  // Where escaped exceptions are reported; none: the standard box.
  void SetExceptionNotifier(Notifier* notifier) { exceptionNotifier_ = notifier; }

  bool notify(QObject* receiver, QEvent* event) override;

  // The box for an exception's text, with the client's name as caption.
  static void ShowException(Notifier* notifier, const std::string& text);

 private:
  Notifier* exceptionNotifier_ = nullptr;
};

}  // namespace wf
