#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QImage>
#include <QTextDocument>
#include <QUrl>
#include <gtest/gtest.h>

#include "store/ui/SafeHtmlView.h"

#include "tests/support/QtApp.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::TempDir;
using test::WriteFileBytes;

// A TCP listener on a free loopback port that can tell whether anyone connected.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // A connection waits to be accepted.
  bool Connected() const {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SafeView : public ::testing::Test {
 protected:
  void SetUp() override { test::EnsureQtApp(); }
  QString Path(const char* name) const { return QString::fromStdString(dir / name); }
  TempDir dir;
};

TEST_F(SafeView, NeverRequestsARemoteImage) {
  LoopbackListener server;
  ASSERT_NE(server.port(), 0);
  const std::string remote = "http://127.0.0.1:" + std::to_string(server.port());
  WriteFileBytes(dir / "html.tmp",
                 "<html><body style=\"background-image: url('" + remote + "/bg.png')\">" +
                     "<img src=\"" + remote + "/pixel.png\"><img src=\"//127.0.0.1:" +
                     std::to_string(server.port()) + "/p.png\">" +
                     "text<link rel=\"stylesheet\" href=\"" + remote + "/s.css\"></body></html>");
  SafeHtmlView view;
  view.resize(400, 300);
  view.Navigate(Path("html.tmp"));
  view.show();
  for (int i = 0; i < 3; ++i) {
    view.viewport()->repaint();
    QCoreApplication::processEvents();
  }
  EXPECT_TRUE(view.toPlainText().contains("text"));
  EXPECT_FALSE(server.Connected());
  EXPECT_FALSE(view.loadResource(QTextDocument::ImageResource,
                                 QUrl(QString::fromStdString(remote + "/pixel.png")))
                   .isValid());
}

TEST_F(SafeView, LoadsLocalImagesOnlyFromTheShownFilesFolder) {
  QImage image(2, 2, QImage::Format_RGB32);
  image.fill(Qt::red);
  ASSERT_TRUE(image.save(Path("pic.png")));
  TempDir other;
  ASSERT_TRUE(image.save(QString::fromStdString(other / "pic.png")));
  WriteFileBytes(dir / "html.tmp", "<html><body><img src=\"pic.png\"></body></html>");
  SafeHtmlView view;
  view.Navigate(Path("html.tmp"));
  EXPECT_TRUE(view.loadResource(QTextDocument::ImageResource, QUrl("pic.png")).isValid());
  for (const auto& outside :
       {QUrl::fromLocalFile(QString::fromStdString(other / "pic.png")), QUrl("../pic.png"),
        QUrl("ftp://127.0.0.1/pic.png"), QUrl("data:image/png;base64,AAAA")}) {
    EXPECT_FALSE(view.loadResource(QTextDocument::ImageResource, outside).isValid())
        << outside.toString().toStdString();
  }
}

TEST_F(SafeView, ShowsTheFileAnewWhenTheSameNameIsRewritten) {
  SafeHtmlView view;
  WriteFileBytes(dir / "html1.tmp", "<html><body>first</body></html>");
  view.Navigate(Path("html1.tmp"));
  EXPECT_EQ(view.toPlainText(), "first");
  WriteFileBytes(dir / "html1.tmp", "<html><body>second</body></html>");
  view.Navigate(Path("html1.tmp"));
  EXPECT_EQ(view.toPlainText(), "second");
  WriteFileBytes(dir / "clear.tmp", "<html></html>");
  view.Navigate(Path("clear.tmp"));
  EXPECT_EQ(view.toPlainText(), "");
}

// Records what would have been handed to the desktop.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  std::vector<QUrl> opened;

 public Q_SLOTS:
  void Open(const QUrl& url) { opened.push_back(url); }
};

TEST_F(SafeView, HandsOnlyWebAndMailLinksToTheDesktop) {
  UrlRecorder recorder;
  const std::vector<QString> schemes{"http", "https", "mailto", "file", "javascript", "ftp"};
  for (const auto& scheme : schemes) QDesktopServices::setUrlHandler(scheme, &recorder, "Open");
  WriteFileBytes(dir / "html.tmp", "<html><body><a href=\"x.html\">x</a></body></html>");
  SafeHtmlView view;
  view.Navigate(Path("html.tmp"));
  const std::vector<QUrl> links{
      QUrl("http://example.test/a"),
      QUrl("https://example.test/b"),
      QUrl("mailto:ann@example.test"),
      QUrl::fromLocalFile("/etc/passwd"),
      QUrl("javascript:alert(1)"),
      QUrl("ftp://example.test/f"),
      QUrl("x.html"),
  };
  for (const auto& link : links) Q_EMIT view.anchorClicked(link);
  for (const auto& scheme : schemes) QDesktopServices::unsetUrlHandler(scheme);
  EXPECT_EQ(recorder.opened, (std::vector<QUrl>{links[0], links[1], links[2]}));
  EXPECT_EQ(view.source(), QUrl::fromLocalFile(Path("html.tmp")));  // a click never navigates
}

}  // namespace
}  // namespace wf

#include "SafeHtmlViewTest.moc"
