/*
 * Decodes the program's JPEG into a label placed without a layout, so each change of picture must
 * also resize the label.
 */
#include "app/FrmSplashUnit.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>

#include "app/JpegImage.h"
#include "app/Resources.h"

namespace wf {

TfrmSplash::TfrmSplash(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("frmSplash"));
  setFixedSize(kWidth, kHeight);
  imSplash = new QLabel(this);
  imSplash->setObjectName(QStringLiteral("imSplash"));
  imSplash->move(0, 0);
  // The result is ignored: a picture that fails to decode leaves the frame blank but at its full
  // size.
  ShowPicture(SplashJpeg());
}

bool TfrmSplash::ShowPicture(const QByteArray& jpeg) {
  const RgbImage decoded = DecodeJpeg(reinterpret_cast<const unsigned char*>(jpeg.constData()),
                                      static_cast<std::size_t>(jpeg.size()));
  if (decoded.empty()) {
    // Drops the earlier picture too, so that after a failure HasPicture() returns false.
    imSplash->clear();
    imSplash->resize(0, 0);
    return false;
  }
  // The view borrows the decoder's bytes; copy() gives the pixmap its own.
  const QImage view(decoded.rgb.data(), decoded.width, decoded.height, decoded.width * 3,
                    QImage::Format_RGB888);
  imSplash->setPixmap(QPixmap::fromImage(view.copy()));
  // The picture is not scaled; what exceeds the frame's fixed size is clipped.
  imSplash->resize(decoded.width, decoded.height);
  return true;
}

bool TfrmSplash::HasPicture() const { return !imSplash->pixmap().isNull(); }

}  // namespace wf
