#pragma once

#include <cstddef>
#include <string>

#include <QAbstractScrollArea>
#include <QEvent>
#include <QFont>
#include <QImage>
#include <QPlainTextEdit>
#include <QPoint>
#include <QString>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>

namespace wf {

// Shows the local HTML file it is pointed at and nothing from anywhere else. The page is read as
// UTF-8, whatever character set it names, because that is what the client stores. Whatever the
// page names is read only when it is a regular file below the page's folder (links resolved),
// within a size bound, or a data: URL; everything else is an empty resource from which nothing
// falls back to a file of its own. Nothing is fetched from the network; links open nothing inside
// the view, and only http, https and mailto ones are handed to the desktop.
// A page whose layout would hold the window (deep tables or nesting, a great many lines or cells,
// a long text) is shown instead as its text, in a plain view over this one that lays out only the
// lines in sight and is filled a slice at a time, so that the window answers all the while.
// The page made from a plain body is shown in that plain view too, whatever its size, as the body
// it was made from: blanks and line breaks as they are, in a fixed-width font, long lines wrapped.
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

  // The view of a page shown as its text; hidden while a page is laid out as HTML.
  const QPlainTextEdit* TextForm() const { return text_; }
  bool ShowsText() const { return !text_->isHidden(); }
  // The text is still going into the view.
  bool Filling() const { return filler_->isActive(); }
  // Whichever of the two views shows the page: the one to scroll or page through.
  QAbstractScrollArea* ShownView();
  // The text the page shows, in whichever view, including what is still to go in.
  QString ShownText() const;

 protected:
  bool event(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void OnAnchorClicked(const QUrl& url);
  void ShowTitle(const QPoint& at, const QPoint& globalAt);
  QImage DecodeImage(const std::string& bytes);
  void ShowHtml(const QString& page);
  void ShowText(QString text, bool plainBody);
  void FillSlice();

  // What one step of filling the text view puts in: some tens of milliseconds.
  static constexpr qsizetype kSliceChars = 32 * 1024;

  QObject* images_;        // draws the page's pictures; never reads a file itself
  std::string folder_;     // the shown file's folder, as the file system names it
  size_t readBudget_ = 0;  // what the page's resources may still read from files
  qsizetype imageBudget_ = 0;
  QPlainTextEdit* text_;  // over the page's place, shown for a page shown as its text
  QTimer* filler_;
  QString pending_;  // the text, of which filled_ characters are in the view
  qsizetype filled_ = 0;
  QFont fixedFont_;  // a plain body's
  QFont textFont_;   // the text of an HTML page's
  qreal textTabs_ = 0;
};

}  // namespace wf
