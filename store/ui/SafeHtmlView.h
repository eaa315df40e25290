#pragma once

#include <cstddef>
#include <string>

#include <QEvent>
#include <QImage>
#include <QPoint>
#include <QString>
#include <QTextBrowser>
#include <QUrl>

namespace wf {

// Shows the local HTML file it is pointed at and nothing from anywhere else. The page is read as
// UTF-8, whatever character set it names, because that is what the client stores. Whatever the
// page names is read only when it is a regular file below the page's folder (links resolved),
// within a size bound, or a data: URL; everything else is an empty resource from which nothing
// falls back to a file of its own. Nothing is fetched from the network; links open nothing inside
// the view, and only http, https and mailto ones are handed to the desktop.
class SafeHtmlView final : public QTextBrowser {
  Q_OBJECT

 public:
  explicit SafeHtmlView(QWidget* parent = nullptr);

  // Shows the file at path (a full local path).
  void Navigate(const QString& path);

  QVariant loadResource(int type, const QUrl& name) override;

  static bool IsHandedToDesktop(const QUrl& url);
  // What the page shows for a picture it may not have, or one that does not decode.
  static QImage RefusedImage();
  // The page shown in place of one larger than the view reads.
  static QString TooLargePage();

 protected:
  bool event(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void OnAnchorClicked(const QUrl& url);
  void ShowTitle(const QPoint& at, const QPoint& globalAt);
  QImage DecodeImage(const std::string& bytes);

  // The decoded pictures of one page together.
  static constexpr qsizetype kImageBudget = qsizetype{256} << 20;

  QObject* images_;        // draws the page's pictures; never reads a file itself
  std::string folder_;     // the shown file's folder, as the file system names it
  size_t readBudget_ = 0;  // what the page's resources may still read from files
  qsizetype imageBudget_ = 0;
};

}  // namespace wf
