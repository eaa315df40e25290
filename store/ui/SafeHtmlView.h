#pragma once

#include <QString>
#include <QTextBrowser>
#include <QUrl>

namespace wf {

// Shows the local HTML file it is pointed at and nothing from anywhere else: resources are
// loaded only from the shown file's folder, never from the network; links open nothing inside
// the view, and only http, https and mailto ones are handed to the desktop.
class SafeHtmlView final : public QTextBrowser {
  Q_OBJECT

 public:
  explicit SafeHtmlView(QWidget* parent = nullptr);

  // Shows the file at path (a full local path).
  void Navigate(const QString& path);

  QVariant loadResource(int type, const QUrl& name) override;

  static bool IsHandedToDesktop(const QUrl& url);

 private:
  void OnAnchorClicked(const QUrl& url);

  QString folder_;  // the shown file's folder, with a trailing '/'
};

}  // namespace wf
