#include "store/ui/SafeHtmlView.h"

#include <algorithm>
#include <utility>

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QResizeEvent>
#include <QTextDocument>
#include <QTextFormat>
#include <QTextObjectInterface>
#include <QToolTip>

#include "store/FolderFiles.h"
#include "store/Limits.h"
#include "store/PageForm.h"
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

// The system's fixed-width font; where the font database cannot vouch for it being fixed-width
// (a font that does not say so), a family the database knows to be, of the same size.
QFont FixedWidthFont() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  if (QFontInfo(font).fixedPitch()) return font;
  for (const QString& family : QFontDatabase::families(QFontDatabase::Latin)) {
    if (!QFontDatabase::isFixedPitch(family) || QFontDatabase::isPrivateFamily(family)) continue;
    QFont known = font;
    known.setFamilies({family});
    if (QFontInfo(known).fixedPitch()) return known;
  }
  return font;
}

}  // namespace

SafeHtmlView::SafeHtmlView(QWidget* parent)
    : QTextBrowser(parent),
      images_(new PageImages(this)),
      text_(new QPlainTextEdit(this)),
      filler_(new QTimer(this)),
      fixedFont_(FixedWidthFont()) {
  setOpenLinks(false);
  setOpenExternalLinks(false);
  document()->documentLayout()->registerHandler(QTextFormat::ImageObject, images_);
  connect(this, &QTextBrowser::anchorClicked, this, &SafeHtmlView::OnAnchorClicked);
  text_->setReadOnly(true);
  text_->setUndoRedoEnabled(false);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Long lines wrap at the view's width, within a word when it is longer than a line.
  text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  text_->hide();
  textFont_ = text_->font();
  textTabs_ = text_->tabStopDistance();
  filler_->setInterval(0);
  connect(filler_, &QTimer::timeout, this, &SafeHtmlView::FillSlice);
}

void SafeHtmlView::Navigate(const QString& path) {
  const QString full = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  QString folder = QFileInfo(full).absolutePath();
  folder_ = QFile::encodeName(folder).toStdString();
  readBudget_ = kViewerPageReadBudget;
  imageBudget_ = kViewerImageBudget;
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  // Read here and given as text, never through the browser's own loading, which decodes by the
  // page's tag and shows a page opening with "<qt type=detail>" in a window of its own.
  std::string bytes;
  const PageResource resource = ResolvePageResource(
      folder_, QUrl::fromLocalFile(full).toString(QUrl::FullyEncoded).toStdString(),
      kViewerResourceLimit);
  FolderRead read = FolderRead::Refused;
  if (resource.kind == PageResource::Kind::File) {
    read = ReadFileInFolder(folder_, resource.path, kViewerPageLimit, bytes);
  }
  filler_->stop();
  pending_.clear();
  text_->clear();
  document()->clear();
  document()->documentLayout()->registerHandler(QTextFormat::ImageObject, images_);
  document()->setBaseUrl(QUrl::fromLocalFile(folder));
  if (read == FolderRead::TooLarge) {
    ShowHtml(TooLargePage());
    return;
  }
  // The page made from a plain body is shown as that body, its blanks and lines as they are; an
  // HTML body of the same shape lies in the other file and is shown as HTML.
  const bool plain =
      QFileInfo(full).fileName() == QLatin1String(kPlainPageName) && IsPlainTextPage(bytes);
  if (!plain && PageLayoutFits(bytes)) {
    ShowHtml(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
  } else {
    // Each copy let go as soon as the next is made: a page may be tens of megabytes.
    PageText text = TextOfPage(bytes);
    std::string().swap(bytes);
    QString shown = QString::fromUtf8(text.text.data(), static_cast<qsizetype>(text.text.size()));
    std::string().swap(text.text);
    ShowText(std::move(shown), plain);
  }
}

void SafeHtmlView::ShowHtml(const QString& page) {
  text_->hide();
  setFocusProxy(nullptr);
  setHtml(page);
}

void SafeHtmlView::ShowText(QString text, bool plainBody) {
  setHtml(QString());
  // A plain mail's columns (tables, quotes, signatures) line up only in a fixed-width font; the
  // text of an HTML page has its blanks run together and keeps the usual one.
  const QFont font = plainBody ? fixedFont_ : textFont_;
  text_->setFont(font);
  // A plain mail's tabs stop every eight columns, as where it was written.
  text_->setTabStopDistance(plainBody ? 8 * QFontMetricsF(font).horizontalAdvance(QLatin1Char(' '))
                                      : textTabs_);
  text_->setGeometry(rect());
  text_->show();
  text_->raise();
  setFocusProxy(text_);
  pending_ = std::move(text);
  filled_ = 0;
  // The first slice at once, so that the top of the text shows with the view's first paint.
  FillSlice();
  if (filled_ < pending_.size()) filler_->start();
}

void SafeHtmlView::FillSlice() {
  qsizetype count = std::min(kSliceChars, pending_.size() - filled_);
  // Never between the halves of a character or of a CR LF, which would each go in alone.
  if (filled_ + count < pending_.size() && count > 0) {
    const QChar last = pending_.at(filled_ + count - 1);
    if (last.isHighSurrogate() || last == u'\r') ++count;
  }
  QTextCursor end(text_->document());
  end.movePosition(QTextCursor::End);
  end.insertText(QStringView(pending_).mid(filled_, count).toString());
  filled_ += count;
  if (filled_ < pending_.size()) return;
  filler_->stop();
  pending_ = QString();
  filled_ = 0;
}

QAbstractScrollArea* SafeHtmlView::ShownView() {
  if (ShowsText()) return text_;
  return this;
}

QString SafeHtmlView::ShownText() const {
  // What has gone in so far and what is still to come: the text the view is showing.
  if (!ShowsText()) return toPlainText();
  QString shown = text_->toPlainText();
  shown.append(QStringView(pending_).mid(filled_));
  return shown;
}

void SafeHtmlView::resizeEvent(QResizeEvent* event) {
  QTextBrowser::resizeEvent(event);
  text_->setGeometry(rect());
}

bool SafeHtmlView::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    const auto* help = static_cast<QHelpEvent*>(event);
    ShowTitle(viewport()->mapFrom(this, help->pos()), help->globalPos());
    return true;
  }
  return QTextBrowser::event(event);
}

bool SafeHtmlView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    const auto* help = static_cast<QHelpEvent*>(event);
    ShowTitle(help->pos(), help->globalPos());
    return true;
  }
  return QTextBrowser::viewportEvent(event);
}

void SafeHtmlView::ShowTitle(const QPoint& at, const QPoint& globalAt) {
  // A page's title attribute, as the text it is: a tool tip shows rich text through a document
  // of its own, which would read any file the text names as a picture.
  const QString title = cursorForPosition(at).charFormat().toolTip();
  if (title.isEmpty()) {
    QToolTip::hideText();
  } else {
    QToolTip::showText(globalAt, Qt::convertFromPlainText(title), viewport());
  }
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
  // Measured before it is decoded, at four bytes a pixel: a small file may claim a vast picture.
  if (size.isValid() && qsizetype{size.width()} * size.height() > imageBudget_ / 4) {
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
