#pragma once

#include <QApplication>

namespace wf::test {

// The one application object of a window test program, made by whichever test needs it first.
inline void EnsureQtApp() {
  if (QApplication::instance()) return;
  static int argc = 1;
  static char name[] = "wf_store_ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
}

}  // namespace wf::test
