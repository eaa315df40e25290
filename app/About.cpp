/*
 * Builds the About dialog in its constructor, with computed coordinates instead of layouts. The
 * splash frame's size sets the panel's, and the panel's bottom edge sets the button's place, so
 * these steps must keep their order.
 */
#include "app/About.h"

#include <QFrame>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include "app/FrmSplashUnit.h"

namespace wf {
namespace {

constexpr int kClientWidth = 322;
constexpr int kClientHeight = 301;
constexpr int kPanelLeft = 6;
constexpr int kPanelTop = 8;
constexpr int kBevel = 2;  // the outer lowered and the inner raised bevel, one pixel each
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;

}  // namespace

TformAbout::TformAbout(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("formAbout"));
  setWindowTitle(QStringLiteral("About"));
  // The dialog deletes itself, so it must be created with new and not touched once it has closed.
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedSize(kClientWidth, kClientHeight);
  setSizeGripEnabled(false);

  // Lowered outside, raised inside: a sunken frame with a raised panel inset by one pixel.
  panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("panel"));
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  panel->setLineWidth(1);
  auto* inner = new QFrame(panel);
  inner->setFrameStyle(QFrame::Panel | QFrame::Raised);
  inner->setLineWidth(1);

  frmSplash = new TfrmSplash(panel);
  frmSplash->move(kBevel, kBevel);
  // A splash of 306 by 246 gives a panel of 310 by 250, which leaves 6 pixels on either side.
  panel->setGeometry(kPanelLeft, kPanelTop, frmSplash->width() + 2 * kBevel,
                     frmSplash->height() + 2 * kBevel);
  inner->setGeometry(1, 1, panel->width() - 2, panel->height() - 2);
  inner->lower();

  btnOK = new QPushButton(QStringLiteral("OK"), this);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  const int below = panel->y() + panel->height();
  // Centred in the strip under the panel: below is 8 + 250 = 258, 43 pixels remain, and the button
  // starts at 258 + 9 = 267.
  btnOK->setGeometry((kClientWidth - kButtonWidth) / 2,
                     below + (kClientHeight - below - kButtonHeight) / 2, kButtonWidth,
                     kButtonHeight);
  btnOK->setDefault(true);
  btnOK->setAutoDefault(true);
  btnOK->setFocus();
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);

  // Without a screen the pointer is null and the window keeps its default position.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    setGeometry(
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->availableGeometry()));
  }
}

}  // namespace wf
