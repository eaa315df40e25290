/*
 * Wraps the splash frame in a borderless top-level window that takes its size from the frame and
 * centres itself on the primary screen.
 */
#include "app/FormSplashUnit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>

#include "app/FrmSplashUnit.h"

namespace wf {

TformSplash::TformSplash(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
  setObjectName(QStringLiteral("formSplash"));
  setWindowTitle(QStringLiteral("formSplash"));
  frmSplash = new TfrmSplash(this);
  frmSplash->move(0, 0);
  // Must come before the centring below, which uses size().
  setFixedSize(frmSplash->size());
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    setGeometry(
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->availableGeometry()));
  }
}

}  // namespace wf
