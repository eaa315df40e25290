#include "transfer/ui/FormConnectUnit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QThread>

namespace wf {

TFormConnect::TFormConnect()
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setWindowTitle("Connect to server");
  setFixedSize(458, 170);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  // Closing it during a transfer only hides it; it must never end the client.
  setAttribute(Qt::WA_QuitOnClose, false);

  labelReport = new QLabel(QString::fromUtf8(kInitialReport), this);
  labelReport->setObjectName("labelReport");
  labelReport->setTextFormat(Qt::PlainText);
  labelReport->move(8, 16);
  labelReport->adjustSize();

  labelNumMess = new QLabel(this);
  labelNumMess->setObjectName("labelNumMess");
  labelNumMess->setTextFormat(Qt::PlainText);
  labelNumMess->setGeometry(8, 48, 441, 17);

  progressBar = new QProgressBar(this);
  progressBar->setObjectName("progressBar");
  progressBar->setGeometry(8, 91, 441, 25);
  progressBar->setRange(0, 100);
  progressBar->setValue(0);
  progressBar->setTextVisible(false);

  btnCancel = new QPushButton("Cancel", this);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setGeometry(168, 128, 121, 33);
  connect(btnCancel, &QPushButton::clicked, this, &TFormConnect::btnCancelClick);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, btnCancel, &QPushButton::click);
}

void TFormConnect::btnCancelClick() {
  if (cancelHandler_) cancelHandler_();
}

void TFormConnect::OnWindowThread(std::function<void()> work) {
  if (QThread::currentThread() == thread()) {
    work();
    return;
  }
  // Calls posted to one object run in the order posted, so the window follows the routine's steps.
  QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void TFormConnect::SetReport(const std::string& text) {
  OnWindowThread([this, text = QString::fromUtf8(text)] {
    labelReport->setText(text);
    labelReport->adjustSize();
  });
}

void TFormConnect::SetNumMess(const std::string& text) {
  OnWindowThread([this, text = QString::fromUtf8(text)] { labelNumMess->setText(text); });
}

void TFormConnect::SetProgressRange(int maximum) {
  OnWindowThread([this, maximum] { progressBar->setRange(0, maximum); });
}

void TFormConnect::SetProgress(int position) {
  OnWindowThread([this, position] { progressBar->setValue(position); });
}

void TFormConnect::ShowWindow() {
  OnWindowThread([this] {
    show();
    raise();
  });
}

void TFormConnect::HideWindow() {
  OnWindowThread([this] { hide(); });
}

}  // namespace wf
