/*
 * Catches at event delivery what handlers throw, since an exception must not unwind through Qt's
 * event loop.
 */
#include "app/Application.h"

#include <exception>

#include <QMessageBox>

namespace wf {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    ShowException(exceptionNotifier_, error.what());
  } catch (...) {
    ShowException(exceptionNotifier_, "Unknown exception");
  }
  // After an exception the event is reported as not handled.
  return false;
}

void TApplication::ShowException(Notifier* notifier, const std::string& text) {
  if (notifier != nullptr) {
    notifier->MessageBox("Wrenfield", text, NoticeIcon::Error);
    return;
  }
  QMessageBox box(QMessageBox::Critical, "Wrenfield", QString::fromUtf8(text), QMessageBox::Ok);
  // Plain text keeps Qt from reading markup in the exception's text.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace wf
