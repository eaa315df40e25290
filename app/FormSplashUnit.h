#pragma once

#include <QWidget>

namespace wf {

class TfrmSplash;

// The splash window: no border, no title bar, a client area of 306 by 246 pixels centred on the
// screen, showing only a TfrmSplash at its top left. Start-up uses it like this:
//
//   auto* splash = new TformSplash();
//   splash->show();
//   splash->repaint();  // painted at once, before start-up goes on without the event loop
//   ...                 // read the settings, fill the tree, maximise, pause
//   splash->deleteLater();  // gone at the next pass of the event loop
//
// It has no parent, so nothing else frees it: deleteLater() is the release.
class TformSplash : public QWidget {
  Q_OBJECT

 public:
  explicit TformSplash(QWidget* parent = nullptr);

  TfrmSplash* frmSplash = nullptr;
};

}  // namespace wf
