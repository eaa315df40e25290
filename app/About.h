#pragma once

#include <QDialog>

class QFrame;
class QPushButton;

namespace wf {

class TfrmSplash;

// The About window: caption "About", a fixed client area of 322 by 301 pixels with only a close
// box in the title bar, a bevelled panel holding a TfrmSplash, and the default "OK" button below
// it. It frees itself when closed (OK, Enter or the close box), so each "About..." makes a new one:
//
//   auto* about = new TformAbout(this);
//   about->exec();  // modal; the object is gone once the event loop has run after it closed
class TformAbout : public QDialog {
  Q_OBJECT

 public:
  explicit TformAbout(QWidget* parent = nullptr);

  QFrame* panel = nullptr;
  TfrmSplash* frmSplash = nullptr;
  QPushButton* btnOK = nullptr;
};

}  // namespace wf
