#pragma once

#include <cerrno>

#include <QApplication>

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

}  // namespace wf::test
