#include "transfer/ui/FormConnectUnit.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QThread>

namespace wf {

namespace {

constexpr Qt::WindowFlags kFrame = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

}  // namespace

TFormConnect::TFormConnect() : QWidget(nullptr, kFrame) {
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

  // Between the count and the bar, where the window has room for a line of its own.
  labelBox = new QLabel(this);
  labelBox->setObjectName("labelBox");
  labelBox->setTextFormat(Qt::PlainText);
  labelBox->setGeometry(8, 68, 441, 17);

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

void TFormConnect::SetOwnerWindow(QWidget* owner) {
  const QPoint place = pos();
  const bool shown = isVisible();
  // A new parent takes the flags given with it: keep those of a window with this frame.
  setParent(owner, kFrame);
  move(place);
  if (shown) show();
}

bool TFormConnect::event(QEvent* event) {
  // A quick transfer can hide the window before the activation its showing asked for arrives:
  // the keys belong to the owner then, not to a window no one sees.
  if (event->type() == QEvent::WindowActivate && !isVisible() && parentWidget() != nullptr) {
    parentWidget()->activateWindow();
  }
  return QWidget::event(event);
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

void TFormConnect::SetBoxName(const std::string& name, const std::string& email) {
  const QString text = name.empty() && email.empty()
                           ? QString()
                           : QString::fromUtf8("Box: " + name + " <" + email + ">");
  OnWindowThread([this, text] {
    // A name too long for the line ends in an ellipsis; the whole text is its tool tip.
    labelBox->setText(labelBox->fontMetrics().elidedText(text, Qt::ElideRight, labelBox->width()));
    labelBox->setToolTip(text);
  });
}

void TFormConnect::HideWindow() {
  OnWindowThread([this] {
    const bool active = QApplication::activeWindow() == this;
    hide();
    // The keys go back to the window the transfer was started from, as after a dialog.
    if (active && parentWidget() != nullptr) parentWidget()->activateWindow();
  });
}

}  // namespace wf
