#include "store/ui/SafeHtmlView.h"

#include <algorithm>
#include <utility>

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QTextDocument>
#include <QTextFormat>
#include <QTextObjectInterface>

#include "store/ViewerPage.h"

namespace wf {
namespace {

// Draws the page's pictures in place of the text document's own handler, which loads a file
// of the picture's name by itself (relative to the working folder) whenever the resource it was
// given does not decode. Here a picture is only ever what loadResource gave.
class PageImages final : public QObject, public QTextObjectInterface {
  Q_OBJECT
  Q_INTERFACES(QTextObjectInterface)

 public:
  using QObject::QObject;

  QSizeF intrinsicSize(QTextDocument* doc, int, const QTextFormat& format) override {
    const QTextImageFormat image = format.toImageFormat();
    const QSizeF natural = Picture(doc, image).deviceIndependentSize();
    const bool hasWidth = image.hasProperty(QTextFormat::ImageWidth);
    const bool hasHeight = image.hasProperty(QTextFormat::ImageHeight);
    const qreal width = qRound(image.width());
    const qreal height = qRound(image.height());
    // One side given: the other keeps the picture's proportions.
    const auto across = [](qreal side, qreal along, qreal other) -> qreal {
      return other > 0 ? qRound(side * along / other) : 0;
    };
    QSizeF size = natural;
    if (hasWidth && hasHeight) {
      size = {width, height};
    } else if (hasWidth) {
      size = {width, across(width, natural.height(), natural.width())};
    } else if (hasHeight) {
      size = {across(height, natural.width(), natural.height()), height};
    }
    if (QPaintDevice* device = doc->documentLayout()->paintDevice()) {
      size *= qreal(device->logicalDpiY()) / 96;
    }
    return size;
  }

  void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* doc, int,
                  const QTextFormat& format) override {
    const QImage picture = Picture(doc, format.toImageFormat());
    painter->drawImage(rect, picture, QRectF(picture.rect()));
  }

 private:
  static QImage Picture(QTextDocument* doc, const QTextImageFormat& format) {
    const QVariant data = doc->resource(QTextDocument::ImageResource, QUrl(format.name()));
    QImage image;
    if (data.userType() == QMetaType::QImage) {
      image = data.value<QImage>();
    } else if (data.userType() == QMetaType::QPixmap) {
      image = data.value<QPixmap>().toImage();
    }
    // Anything else is what the same name gave as another kind of resource (a style sheet).
    return image.isNull() ? SafeHtmlView::RefusedImage() : image;
  }
};

// Picture formats a page may show; the vector formats could name files of their own.
bool ShownFormat(const QByteArray& format) {
  for (const char* shown : {"png", "jpeg", "jpg", "gif", "bmp", "ico", "webp"})
    if (format == shown) return true;
  return false;
}

}  // namespace

SafeHtmlView::SafeHtmlView(QWidget* parent) : QTextBrowser(parent), images_(new PageImages(this)) {
  setOpenLinks(false);
  setOpenExternalLinks(false);
  document()->documentLayout()->registerHandler(QTextFormat::ImageObject, images_);
  connect(this, &QTextBrowser::anchorClicked, this, &SafeHtmlView::OnAnchorClicked);
}

void SafeHtmlView::Navigate(const QString& path) {
  const QString full = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  folder_ = QFile::encodeName(QFileInfo(full).absolutePath()).toStdString();
  readBudget_ = kViewerPageReadBudget;
  imageBudget_ = kImageBudget;
  const QUrl url = QUrl::fromLocalFile(full);
  // The same name is rewritten for every message: a name already on show is read again.
  document()->clear();
  document()->documentLayout()->registerHandler(QTextFormat::ImageObject, images_);
  if (source() == url) {
    reload();
  } else {
    setSource(url, QTextDocument::HtmlResource);
  }
  clearHistory();
}

QVariant SafeHtmlView::loadResource(int type, const QUrl& name) {
  // Asked once for each name of a page: whatever is returned here is kept with the page, and a
  // refused name gets a value too, so that the text document never looks for the file itself.
  const bool page = type == QTextDocument::HtmlResource;
  std::string bytes;
  bool read = false;
  if (!folder_.empty()) {
    PageResource resource = ResolvePageResource(
        folder_, name.toString(QUrl::FullyEncoded).toStdString(), kViewerResourceLimit);
    if (resource.kind == PageResource::Kind::Data && !page) {
      bytes = std::move(resource.bytes);
      read = true;
    } else if (resource.kind == PageResource::Kind::File) {
      const size_t limit = page ? kViewerPageLimit : std::min(kViewerResourceLimit, readBudget_);
      const FolderRead result = ReadFileInFolder(folder_, resource.path, limit, bytes);
      if (page && result == FolderRead::TooLarge) return TooLargePage();
      read = result == FolderRead::Ok;
      if (read && !page) readBudget_ -= bytes.size();
    }
  }
  if (type == QTextDocument::ImageResource) return read ? DecodeImage(bytes) : RefusedImage();
  // Text of every other kind, never bytes: nothing reads text as a picture.
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QImage SafeHtmlView::DecodeImage(const std::string& bytes) {
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) return RefusedImage();
  QImageReader reader(&buffer);
  if (!ShownFormat(reader.format().toLower())) return RefusedImage();
  const QSize size = reader.size();
  if (size.isValid() && qsizetype{size.width()} * size.height() * 4 > imageBudget_) {
    return RefusedImage();
  }
  const QImage image = reader.read();
  if (image.isNull() || image.sizeInBytes() > imageBudget_) return RefusedImage();
  imageBudget_ -= image.sizeInBytes();
  return image;
}

QImage SafeHtmlView::RefusedImage() {
  static const QImage image = [] {
    // The toolkit's own sign for a missing picture, from inside the program.
    QImage sign(QStringLiteral(":/qt-project.org/styles/commonstyle/images/file-16.png"));
    if (sign.isNull()) {
      sign = QImage(1, 1, QImage::Format_ARGB32);
      sign.fill(Qt::transparent);
    }
    return sign;
  }();
  return image;
}

QString SafeHtmlView::TooLargePage() {
  return QStringLiteral(
             "<html><body>This message is too large to show here (over %1 MiB).</body></html>")
      .arg(kViewerPageLimit >> 20);
}

bool SafeHtmlView::IsHandedToDesktop(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
                           scheme == QLatin1String("mailto"));
}

void SafeHtmlView::OnAnchorClicked(const QUrl& url) {
  if (IsHandedToDesktop(url)) QDesktopServices::openUrl(url);
}

}  // namespace wf

#include "SafeHtmlView.moc"
