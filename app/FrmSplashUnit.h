#pragma once

#include <QByteArray>
#include <QWidget>

class QLabel;

namespace wf {

// The reusable frame that shows the program's picture, embedded by the splash and About
// windows: 306 by 246 pixels, with the picture control imSplash at its top left.
class TfrmSplash : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 306;
  static constexpr int kHeight = 246;

  // Shows the picture from the program's resources.
  explicit TfrmSplash(QWidget* parent = nullptr);

  // Decodes jpeg and shows it; a picture that cannot be decoded leaves the frame empty and
  // returns false.
  bool ShowPicture(const QByteArray& jpeg);
  bool HasPicture() const;

  QLabel* imSplash = nullptr;
};

}  // namespace wf
