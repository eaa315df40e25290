#pragma once

#include <cerrno>
#include <string>

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QString>
#include <QWidget>

namespace wf::test {

// The one application object of a window test program, made by whichever test needs it first.
// Never destroyed: Qt's devices must not outlive it at exit.
template <class App = QApplication>
QApplication& EnsureQtApp() {
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char* argv[] = {program_invocation_short_name, nullptr};
    new App(argc, argv);
  }
  return *static_cast<QApplication*>(QCoreApplication::instance());
}

// A base to list first in a fixture whose members are widgets: the application object has to
// exist before they are made.
struct AppFirst {
  AppFirst() { EnsureQtApp(); }
};

// The next widget that the Tab key reaches from widget.
inline QWidget* NextTabStop(QWidget* widget) {
  for (QWidget* next = widget->nextInFocusChain(); next != widget;
       next = next->nextInFocusChain()) {
    if ((next->focusPolicy() & Qt::TabFocus) && next->isEnabled() &&
        next->isVisibleTo(widget->window())) {
      return next;
    }
  }
  return widget;
}

// A caption as the user reads it: the '&' that marks its mnemonic left out ("&&" is one '&').
inline std::string Shown(const QString& caption) {
  std::string shown;
  const std::string text = caption.toStdString();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  return shown;
}

// Counts how often a widget was shown.
class ShowCounter final : public QObject {
 public:
  explicit ShowCounter(QWidget* widget) { widget->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show) ++shows;
    return false;
  }
  int shows = 0;
};

}  // namespace wf::test
