#include "store/ui/SafeHtmlView.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QTextDocument>

namespace wf {

SafeHtmlView::SafeHtmlView(QWidget* parent) : QTextBrowser(parent) {
  setOpenLinks(false);
  setOpenExternalLinks(false);
  connect(this, &QTextBrowser::anchorClicked, this, &SafeHtmlView::OnAnchorClicked);
}

void SafeHtmlView::Navigate(const QString& path) {
  const QString full = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  folder_ = QFileInfo(full).absolutePath();
  if (!folder_.endsWith(QLatin1Char('/'))) folder_ += QLatin1Char('/');
  const QUrl url = QUrl::fromLocalFile(full);
  // The same name is rewritten for every message: a name already on show is read again.
  document()->clear();
  if (source() == url) {
    reload();
  } else {
    setSource(url, QTextDocument::HtmlResource);
  }
  clearHistory();
}

QVariant SafeHtmlView::loadResource(int type, const QUrl& name) {
  // Asked again for every image on each repaint: string checks only, no network, no lookups.
  const QUrl resolved = source().isValid() ? source().resolved(name) : name;
  if (!resolved.isLocalFile() || folder_.isEmpty()) return {};
  const QString path = QDir::cleanPath(resolved.toLocalFile());
  if (!path.startsWith(folder_)) return {};
  return QTextBrowser::loadResource(type, QUrl::fromLocalFile(path));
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
