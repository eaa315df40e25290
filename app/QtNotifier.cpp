/*
 * Builds each report's box on the user-interface thread, whichever thread asks, and hands it to
 * the presenter; the caller goes on once the presenter returns or the calls are closed.
 */
#include "app/QtNotifier.h"

#include "app/UiThread.h"

namespace wf {

QtNotifier::QtNotifier() : QtNotifier([](QMessageBox& box) { box.exec(); }) {}

QtNotifier::QtNotifier(Presenter presenter) : presenter_(std::move(presenter)) {}

void QtNotifier::MessageBox(const std::string& caption, const std::string& text, NoticeIcon icon) {
  Show(icon == NoticeIcon::Error ? QMessageBox::Critical : QMessageBox::Information, caption, text);
}

void QtNotifier::ShowMessage(const std::string& text) {
  Show(QMessageBox::NoIcon, "Wrenfield", text);
}

void QtNotifier::Show(QMessageBox::Icon icon, const std::string& caption, const std::string& text) {
  // The result is ignored: after CloseUiThreadCalls no box appears and the report is dropped.
  RunOnUiThreadAndWait([&] {
    QMessageBox box(icon, QString::fromUtf8(caption), QString::fromUtf8(text), QMessageBox::Ok,
                    nullptr);
    // Texts such as "Error connection: " come from outside: never let them be read as markup.
    box.setTextFormat(Qt::PlainText);
    presenter_(box);
  });
}

}  // namespace wf
