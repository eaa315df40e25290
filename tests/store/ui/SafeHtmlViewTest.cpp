#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QColor>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QHelpEvent>
#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolTip>
#include <QUrl>
#include <gtest/gtest.h>

#include "store/PageForm.h"
#include "store/ViewerPage.h"
#include "store/ui/SafeHtmlView.h"

#include "tests/store/FakeMainWindow.h"
#include "tests/support/QtApp.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ReadFileBytes;
using test::ScopedCwd;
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
  EXPECT_EQ(view.loadResource(QTextDocument::ImageResource,
                              QUrl(QString::fromStdString(remote + "/pixel.png")))
                .value<QImage>(),
            SafeHtmlView::RefusedImage());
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
  const QImage inside =
      view.loadResource(QTextDocument::ImageResource, QUrl("pic.png")).value<QImage>();
  EXPECT_EQ(inside.size(), QSize(2, 2));
  EXPECT_EQ(inside.pixel(0, 0), QColor(Qt::red).rgb());
  // A refused name is a picture of its own too: an invalid value would send the text document
  // looking for the file itself.
  for (const auto& outside :
       {QUrl::fromLocalFile(QString::fromStdString(other / "pic.png")), QUrl("../pic.png"),
        QUrl("ftp://127.0.0.1/pic.png"), QUrl("data:image/png;base64,AAAA"),
        // A few bytes that claim a picture of 60000 by 60000.
        QUrl("data:image/gif;base64,R0lGODlhYOpg6oAAAAAAAP///ywAAAAAYOpg6gACAkQBADs=")}) {
    EXPECT_EQ(view.loadResource(QTextDocument::ImageResource, outside).value<QImage>(),
              SafeHtmlView::RefusedImage())
        << outside.toString().toStdString();
  }
  for (int type : {int(QTextDocument::HtmlResource), int(QTextDocument::StyleSheetResource),
                   int(QTextDocument::MarkdownResource), int(QTextDocument::UnknownResource),
                   int(QTextDocument::UserResource)}) {
    const QVariant refused = view.loadResource(type, QUrl("ftp://127.0.0.1/pic.png"));
    EXPECT_TRUE(refused.isValid() && !refused.isNull()) << type;
  }
}

TEST_F(SafeView, ShowsTheFileAnewWhenTheSameNameIsRewritten) {
  SafeHtmlView view;
  WriteFileBytes(dir / "html1.tmp", "<html><body>first</body></html>");
  view.Navigate(Path("html1.tmp"));
  EXPECT_EQ(view.ShownText(), "first");
  WriteFileBytes(dir / "html1.tmp", "<html><body>second</body></html>");
  view.Navigate(Path("html1.tmp"));
  EXPECT_EQ(view.ShownText(), "second");
  WriteFileBytes(dir / "clear.tmp", "<html></html>");
  view.Navigate(Path("clear.tmp"));
  EXPECT_EQ(view.ShownText(), "");
  EXPECT_FALSE(view.ShowsText());
  EXPECT_EQ(view.ShownView(), &view);
}

// Which files of one folder anyone opened or read since the watch began. The kernel queues an
// event as each open happens, so whatever the view did before it returned is there to read.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS) < 0) {
      ADD_FAILURE() << "cannot watch " << folder;
    }
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  std::set<std::string> Opened() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = fd_ < 0 ? -1 : ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) opened_.insert(event->name);  // not the folder itself
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opened_;
  }

 private:
  int fd_;
  std::set<std::string> opened_;
};

// A FIFO that never holds up whoever opens it to read, so that a view that does fails the test
// instead of freezing it: a writer waits in its own open and answers every reader with a line and
// the end of the data. Whether anyone opened it shows in an OpenWatch of its folder.
class FifoTrap {
 public:
  explicit FifoTrap(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) {
      ADD_FAILURE() << "cannot make " << path_;
      return;
    }
    writer_ = std::thread([this] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // a reader gone already is no crash
      for (;;) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        if (!stopping_) {
          [[maybe_unused]] const ssize_t written = ::write(fd, "fifo-secret", 11);
        }
        ::close(fd);
        if (stopping_) return;
      }
    });
  }
  ~FifoTrap() {
    if (!writer_.joinable()) return;
    stopping_ = true;
    // Held open until the writer is gone, so that its last open cannot wait for ever.
    const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (reader >= 0) ::close(reader);
  }
  FifoTrap(const FifoTrap&) = delete;
  FifoTrap& operator=(const FifoTrap&) = delete;

 private:
  std::string path_;
  std::atomic<bool> stopping_{false};
  std::thread writer_;
};

bool HasTextColored(const QTextDocument& document, const QColor& color) {
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      if (it.fragment().charFormat().foreground().color() == color) return true;
    }
  }
  return false;
}

QByteArray PngBytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

void MakeSparseFile(const std::string& path, size_t size) {
  WriteFileBytes(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

// The shown folder "mail" and, beside it, "outside", which holds what a page must never get at,
// and is the working folder while a page is shown (where the text document looks up a picture
// name of its own accord).
class ReachingOut : public SafeView {
 protected:
  void SetUp() override {
    SafeView::SetUp();
    namespace fs = std::filesystem;
    fs::create_directories(mail);
    fs::create_directories(outside);
    QImage red(2, 2, QImage::Format_RGB32);
    red.fill(Qt::red);
    const QByteArray png = PngBytes(red);
    redPng = png.toStdString();
    WriteFileBytes(outside + "/secret.png", redPng);
    WriteFileBytes(outside + "/notapicture.png", redPng);
    WriteFileBytes(outside + "/secret.css", "p { color: #123456 }");
    WriteFileBytes(mail + "/pic.png", redPng);
    WriteFileBytes(mail + "/style.css", "p { color: #00aa00 }");
    WriteFileBytes(mail + "/notapicture.png", "not a picture");
    fs::create_symlink(outside + "/secret.png", mail + "/link.png");
    fs::create_symlink(outside, mail + "/linkdir");
    fs::create_symlink("/dev/zero", mail + "/zero");
    fs::create_symlink("pic.png", mail + "/inlink.png");
    fs::create_hard_link(outside + "/secret.png", mail + "/hard.png");
    fs::create_hard_link(outside + "/secret.css", mail + "/hard.css");
    MakeSparseFile(mail + "/big.png", kViewerResourceLimit + 1);
    outsideFifo = std::make_unique<FifoTrap>(outside + "/fifo");
    mailFifo = std::make_unique<FifoTrap>(mail + "/fifo");
  }

  // Shows a page of that head and body from the mail folder, laid out and painted, with the
  // working folder outside.
  void Show(SafeHtmlView& view, const std::string& head, const std::string& body) {
    WriteFileBytes(mail + "/html.tmp",
                   "<html><head>" + head + "</head><body>" + body + "</body></html>");
    const ScopedCwd cwd(outside);
    view.resize(400, 300);
    view.show();
    view.Navigate(QString::fromStdString(mail + "/html.tmp"));
    view.document()->documentLayout()->documentSize();
    for (int i = 0; i < 2; ++i) {
      view.viewport()->repaint();
      QCoreApplication::processEvents();
    }
  }

  const std::string mail = dir / "mail";
  const std::string outside = dir / "outside";
  std::string redPng;
  std::unique_ptr<FifoTrap> outsideFifo;
  std::unique_ptr<FifoTrap> mailFifo;
};

TEST_F(ReachingOut, ReadsNothingOutsideTheShownFilesFolder) {
  const std::string out = outside;
  const auto sheet = [](const std::string& name) {
    return "<link rel=\"stylesheet\" type=\"text/css\" href=\"" + name + "\">";
  };
  struct Case {
    std::string head;
    std::string body;
  };
  const std::vector<Case> pages{
      {"", "<img src=\"file://" + out + "/secret.png\">"},
      {"", "<img src=\"file://localhost" + out + "/secret.png\">"},
      {"", "<img src=\"" + out + "/secret.png\">"},
      {"", "<img src=\"../outside/secret.png\">"},
      {"", "<img src=\"../outside/secret.png?x=1#top\">"},
      {"", "<img src=\"%2e%2e/outside/secret.png\">"},
      {"", "<img src=\"..%2Foutside%2Fsecret.png\">"},
      {"", "<img src=\"//localhost" + out + "/secret.png\">"},
      {"", "<div style=\"background-image: url(file://" + out + "/secret.png)\">x</div>"},
      {"", "<table background=\"../outside/secret.png\"><tr><td>x</td></tr></table>"},
      {sheet("../outside/secret.css"), "<p>x</p>"},
      {sheet("file://" + out + "/secret.css"), "<p>x</p>"},
      {"<style>@import url(\"" + out + "/secret.css\");</style>", "<p>x</p>"},
      // The same name as a style sheet first and as a picture next: the picture must not be
      // looked for by its name alone.
      {sheet(out + "/secret.png"), "<img src=\"" + out + "/secret.png\">"},
      {sheet("notapicture.png"), "<img src=\"notapicture.png\">"},
      {"", "<img src=\"notapicture.png\">"},
      {"", "<img src=\"link.png\">"},
      {"", "<img src=\"linkdir/secret.png\">"},
      {sheet("linkdir/secret.css"), "<p>x</p>"},
      {sheet(out + "/fifo"), "<img src=\"../outside/fifo\">"},
      {sheet("fifo"), "<img src=\"fifo\"><p style=\"background-image: url(fifo)\">x</p>"},
      {"", "<img src=\"/dev/zero\"><img src=\"file:///dev/zero\"><img src=\"zero\">"},
      {sheet("/dev/zero"),
       "<img src=\"/dev/zero\"><div style=\"background-image: url(/dev/zero)\">x</div>"},
      {sheet("big.png"), "<img src=\"big.png\">"},
      // Names in the folder for files outside it.
      {sheet("hard.css"), "<p>x</p><img src=\"hard.png\">"},
      {sheet("hard.png"), "<img src=\"file://" + mail + "/hard.png\">"},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.head + page.body);
    OpenWatch outsideOpens(outside);
    OpenWatch mailOpens(mail);
    SafeHtmlView view;
    Show(view, page.head, page.body);
    EXPECT_EQ(outsideOpens.Opened(), std::set<std::string>{});
    // A regular file of the folder's own may be read; nothing else there.
    for (const auto& name : mailOpens.Opened()) {
      EXPECT_TRUE(name == "html.tmp" || name == "notapicture.png") << name;
    }
    EXPECT_FALSE(HasTextColored(*view.document(), QColor("#123456")));
    EXPECT_FALSE(view.toPlainText().contains("fifo-secret"));
  }
}

// A plain mail that spells out markup naming the folder's files and others is shown as those
// letters: the page alone is read.
TEST_F(ReachingOut, APlainMailNamingFilesShowsTheNamesAndReadsNothing) {
  const std::string body = "<img src=\"pic.png\">  <img src=\"file://" + outside +
                           "/secret.png\">\n<link rel=\"stylesheet\" href=\"style.css\">\n"
                           "<p style=\"background-image: url(fifo)\">x</p> &amp; <a href=\"" +
                           outside + "/fifo\">link</a>\n";
  WriteFileBytes(mail + "/html1.tmp", PlainTextPage(body));
  OpenWatch outsideOpens(outside);
  OpenWatch mailOpens(mail);
  const ScopedCwd cwd(outside);
  SafeHtmlView view;
  view.resize(400, 300);
  view.show();
  view.Navigate(QString::fromStdString(mail + "/html1.tmp"));
  ASSERT_TRUE(view.ShowsText());
  for (int i = 0; i < 2; ++i) {
    view.TextForm()->viewport()->repaint();
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(view.ShownText().toStdString(), body);
  EXPECT_EQ(outsideOpens.Opened(), std::set<std::string>{});
  EXPECT_EQ(mailOpens.Opened(), std::set<std::string>{"html1.tmp"});
}

TEST_F(ReachingOut, ShowsWhatTheFolderHolds) {
  QImage blue(3, 1, QImage::Format_RGB32);
  blue.fill(Qt::blue);
  const std::string data = "data:image/png;base64," + PngBytes(blue).toBase64().toStdString();
  OpenWatch mailOpens(mail);
  SafeHtmlView view;
  Show(view, "<link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\">",
       "<p>x</p><img src=\"pic.png\"><img src=\"inlink.png\"><img src=\"" + data + "\">");
  EXPECT_EQ(mailOpens.Opened(), (std::set<std::string>{"html.tmp", "pic.png", "style.css"}));
  EXPECT_TRUE(HasTextColored(*view.document(), QColor("#00aa00")));
  for (const char* name : {"pic.png", "inlink.png"}) {
    const QImage shown =
        view.document()->resource(QTextDocument::ImageResource, QUrl(name)).value<QImage>();
    EXPECT_EQ(shown.size(), QSize(2, 2)) << name;
    EXPECT_EQ(shown.pixel(0, 0), QColor(Qt::red).rgb()) << name;
  }
  const QImage inline_ =
      view.document()
          ->resource(QTextDocument::ImageResource, QUrl(QString::fromStdString(data)))
          .value<QImage>();
  EXPECT_EQ(inline_.size(), QSize(3, 1));
}

// A picture's file swapped for a FIFO between its checks and its open: the view neither waits for
// a writer nor shows anything of it.
TEST_F(ReachingOut, APictureSwappedForAFifoDoesNotHoldTheView) {
  const std::string swapped = mail + "/pic.png";
  testing::SetBeforeFolderFileOpen([&](const std::string& file) {
    if (file != swapped) return;
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  });
  // A view that waits would wait for ever: a writer is let in late to end it, and the test fails.
  std::mutex mutex;
  std::condition_variable done;
  bool shown = false;
  bool rescued = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (done.wait_for(lock, std::chrono::seconds(10), [&] { return shown; })) return;
    rescued = true;
    const int writer = ::open(swapped.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  });
  SafeHtmlView view;
  Show(view, "", "<img src=\"pic.png\">");
  {
    const std::lock_guard lock(mutex);
    shown = true;
  }
  done.notify_one();
  watchdog.join();
  testing::SetBeforeFolderFileOpen(nullptr);
  EXPECT_FALSE(rescued);
  EXPECT_EQ(
      view.document()->resource(QTextDocument::ImageResource, QUrl("pic.png")).value<QImage>(),
      SafeHtmlView::RefusedImage());
}

// Rich text the page hands to windows of the toolkit's own, which read any file it names.
TEST_F(ReachingOut, TitlesAndHelpPagesNameNoFileOfTheirOwn) {
  const std::string pictures =
      "<img src=\"" + outside + "/secret.png\"><img src=\"" + outside + "/fifo\">";
  QString escaped = QString::fromStdString(pictures).toHtmlEscaped();
  OpenWatch outsideOpens(outside);
  SafeHtmlView view;
  Show(view, "", "<p><span title=\"" + escaped.toStdString() + "\">hover here</span></p>");
  QTextCursor onTitle(view.document());
  onTitle.setPosition(3);
  const QPoint at = view.cursorRect(onTitle).center();
  QHelpEvent hover(QEvent::ToolTip, at, view.viewport()->mapToGlobal(at));
  QCoreApplication::sendEvent(view.viewport(), &hover);
  EXPECT_EQ(QToolTip::text(), Qt::convertFromPlainText(QString::fromStdString(pictures)));
  QToolTip::hideText();

  // A page that opens as the toolkit's help texts do is shown in the view like any other.
  WriteFileBytes(mail + "/html.tmp",
                 "<qt type=\"detail\"><html><body>help" + pictures + "</body></html></qt>");
  view.Navigate(QString::fromStdString(mail + "/html.tmp"));
  QCoreApplication::processEvents();
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_TRUE(view.toPlainText().startsWith("help"));
  EXPECT_EQ(outsideOpens.Opened(), std::set<std::string>{});
}

TEST_F(ReachingOut, APageReadsNoMoreThanItsBudgetFromFiles) {
  constexpr size_t kEach = size_t{15} << 20;
  static_assert(4 * kEach <= kViewerPageReadBudget && 5 * kEach > kViewerPageReadBudget);
  std::string body;
  for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"}) {
    MakeSparseFile(mail + "/" + name, kEach);
    body += "<img src=\"" + std::string(name) + "\">";
  }
  OpenWatch mailOpens(mail);
  SafeHtmlView view;
  Show(view, "", body);
  EXPECT_EQ(mailOpens.Opened(),
            (std::set<std::string>{"html.tmp", "a.png", "b.png", "c.png", "d.png"}));
}

TEST_F(ReachingOut, APageLargerThanTheBoundIsNotRead) {
  MakeSparseFile(mail + "/html.tmp", kViewerPageLimit + 1);
  OpenWatch mailOpens(mail);
  SafeHtmlView view;
  view.Navigate(QString::fromStdString(mail + "/html.tmp"));
  EXPECT_EQ(mailOpens.Opened(), std::set<std::string>{});
  EXPECT_EQ(view.toPlainText(), "This message is too large to show here (over 64 MiB).");
}

TEST_F(SafeView, ReadsThePageAsUtf8WhateverItsTagSays) {
  const std::vector<std::string> heads{
      "",
      "<meta charset=iso-8859-1>",
      "<meta charset=\"ISO-8859-1\">",
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">",
      "<META HTTP-EQUIV=content-type CONTENT=\"text/html;charset=windows-1252\">",
      "<meta charset=\"utf-16\">",
      "<meta charset=koi8-r>",
  };
  SafeHtmlView view;
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    WriteFileBytes(dir / "html.tmp",
                   "<html><head>" + head + "</head><body>caf\xC3\xA9 \xE2\x82\xAC</body></html>");
    view.Navigate(Path("html.tmp"));
    EXPECT_EQ(view.toPlainText(), QString::fromUtf8("caf\xC3\xA9 \xE2\x82\xAC"));
  }
  // Bytes that are no UTF-8 show as replacement characters.
  WriteFileBytes(dir / "html.tmp", "<html><body>caf\xE9</body></html>");
  view.Navigate(Path("html.tmp"));
  EXPECT_EQ(view.toPlainText(), QString::fromUtf8("caf\xEF\xBF\xBD"));
}

std::string Nested(const std::string& open, const std::string& close, size_t levels,
                   const std::string& inner) {
  std::string page = "<html><body>";
  page.reserve(page.size() + levels * (open.size() + close.size()) + inner.size() + 14);
  for (size_t i = 0; i < levels; ++i) page += open;
  page += inner;
  for (size_t i = 0; i < levels; ++i) page += close;
  return page + "</body></html>";
}

// A log of that many lines, "line 0 of the log" and so on.
std::string LogLines(size_t lines) {
  std::string body;
  body.reserve(lines * 26);
  for (size_t i = 0; i < lines; ++i) body += "line " + std::to_string(i) + " of the log\n";
  return body;
}

// Shows the page, painted, and waits until its text has all gone in. Returns how long Navigate
// and the first paint took; slowest is the longest the window went without answering after it.
qint64 ShowAndFill(SafeHtmlView& view, const QString& path, qint64& slowest) {
  view.resize(500, 300);
  view.show();
  QElapsedTimer clock;
  clock.start();
  view.Navigate(path);
  view.viewport()->repaint();
  if (view.ShowsText()) view.TextForm()->viewport()->repaint();
  QCoreApplication::processEvents();
  const qint64 shown = clock.elapsed();
  slowest = 0;
  while (view.Filling()) {
    QElapsedTimer step;
    step.start();
    QCoreApplication::processEvents();
    slowest = std::max(slowest, step.elapsed());
    if (clock.elapsed() > 300000) {
      ADD_FAILURE() << "still filling";
      break;
    }
  }
  return shown;
}

// Pages whose layout explodes (twice the work for each table a part lies in, quadratic in nesting,
// long in lines): each shows at once and paints, the window answers while the rest goes in, and
// the page's text can be reached to its end. The faults took from a minute to for ever, or
// overflowed the stack; the bounds here are generous.
TEST_F(SafeView, APageOfAnyShapeShowsAtOnceAndAllOfItCanBeReached) {
  const std::string cut = TextCutNote();
  struct Case {
    const char* name;
    std::string page;
    bool asText;
    std::string last;  // the last line shown
  };
  const std::vector<Case> cases{
      {"a few tables", Nested("<table><tr><td>", "</td></tr></table>", 5, "inside"), false,
       "inside"},
      {"40 nested tables", Nested("<table><tr><td>", "</td></tr></table>", 40, "deepest"), true,
       "deepest"},
      {"10000 nested tables", Nested("<table><tr><td>", "</td></tr></table>", 10000, "deepest"),
       true, "deepest"},
      {"tables spelt to hide", Nested("<T&#65;BLE x='>'><\"tr\"><td/ >", "", 40, "deepest"), true,
       "deepest"},
      {"100000 nested divs", Nested("<div>", "</div>", 100000, "deepest"), true, "deepest"},
      {"1.6 million line breaks",
       Nested("<p>", "</p>", 1,
              [] {
                std::string lines;
                for (int i = 0; i < 1600000; ++i) lines += "x<br>";
                return lines;
              }()),
       true, cut},
      {"a plain body of 800,000 lines", PlainTextPage(LogLines(800000)), true,
       "line 799999 of the log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir / "html1.tmp", c.page);
    SafeHtmlView view;
    qint64 slowest = 0;
    const qint64 shown = ShowAndFill(view, Path("html1.tmp"), slowest);
    std::printf("%s: shown in %lld ms, slowest step %lld ms\n", c.name, shown, slowest);
    EXPECT_LT(shown, 10000);
    EXPECT_LT(slowest, 2000);
    EXPECT_EQ(view.ShowsText(), c.asText);
    if (!view.ShowsText()) {
      EXPECT_TRUE(view.toPlainText().trimmed().endsWith(QString::fromStdString(c.last)));
      continue;
    }
    const QPlainTextEdit& text = *view.TextForm();
    QTextBlock last = text.document()->lastBlock();
    while (last.isValid() && last.text().isEmpty()) last = last.previous();
    EXPECT_EQ(last.text().toStdString(), c.last);
    // The user's way there: the end of the text, in sight.
    auto& scrolled = const_cast<QPlainTextEdit&>(text);
    scrolled.moveCursor(QTextCursor::End);
    scrolled.ensureCursorVisible();
    scrolled.viewport()->repaint();
    EXPECT_TRUE(scrolled.find(QString::fromStdString(c.last), QTextDocument::FindBackward));
    EXPECT_EQ(scrolled.textCursor().block(), last);
    EXPECT_TRUE(scrolled.viewport()->rect().contains(scrolled.cursorRect()));
    if (text.document()->blockCount() > 1000) {
      EXPECT_GT(scrolled.verticalScrollBar()->value(), 0);
    }
    const std::string first = text.document()->firstBlock().text().toStdString();
    if (c.page.starts_with("<html><body>line 0")) {
      EXPECT_EQ(first, "line 0 of the log");  // a plain body as it is, with nothing over it
      EXPECT_EQ(text.document()->blockCount(), 800001);
    } else {
      EXPECT_EQ(first, kTextFormNote);
    }
  }
}

// The peak memory of showing a long plain mail, measured in a process of its own: this program
// again, running only this test, with the variable set.
TEST_F(SafeView, ALongPlainMailShowsWithinBoundedMemory) {
  constexpr const char* kChild = "WF_VIEW_MEMORY_CHILD";
  if (std::getenv(kChild) != nullptr) {
    WriteFileBytes(dir / "html1.tmp", PlainTextPage(LogLines(800000)));
    SafeHtmlView view;
    qint64 slowest = 0;
    ShowAndFill(view, Path("html1.tmp"), slowest);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak %ld MiB\n", usage.ru_maxrss / 1024);
    EXPECT_EQ(view.TextForm()->document()->blockCount(), 800001);
    return;
  }
  const std::string command = "env " + std::string(kChild) + "=1 /proc/" +
                              std::to_string(::getpid()) +
                              "/exe --gtest_filter=SafeView.ALongPlainMailShowsWithinBoundedMemory";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, child)) > 0;) output.append(buffer, n);
  const int status = ::pclose(child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  const size_t at = output.find("peak ");
  ASSERT_NE(at, std::string::npos) << output;
  const long peak = std::strtol(output.c_str() + at + 5, nullptr, 10);
  std::printf("the 21 MB page peaked at %ld MiB\n", peak);
  // Laid out as HTML it took 1.4 GB and more.
  EXPECT_LT(peak, 1024);
}

class ShownMail : public ::testing::Test, public test::AppFirst, public test::StoreFixture {};

TEST_F(ShownMail, AnHtmlMailTaggedWithAnotherCharsetShowsItsOwnCharacters) {
  // As the receive stores it: the text converted to UTF-8, the tag kept as the sender wrote it.
  const std::string body =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
      "charset=iso-8859-1\"></head><body><p>Un caf\xC3\xA9 cr\xC3\xA8me</p></body></html>";
  ListInbox(RecordText("1", "a", "b", "menu", "d", body), 1);
  view.sgMessagesSelectCell(1);
  ASSERT_EQ(window.navigated.back(), Folder("Work", "Inbox") + "/html.tmp");
  EXPECT_EQ(ReadFileBytes(window.navigated.back()), body);
  SafeHtmlView shown;
  shown.Navigate(QString::fromStdString(window.navigated.back()));
  EXPECT_EQ(shown.toPlainText(), QString::fromUtf8("Un caf\xC3\xA9 cr\xC3\xA8me"));
}

// Where the view draws the character at column of the shown text's line.
QPoint DrawnAt(const QPlainTextEdit& text, int line, int column) {
  QTextCursor at(text.document()->findBlockByNumber(line));
  at.setPosition(at.position() + column);
  return text.cursorRect(at).topLeft();
}

// A plain mail as the viewer writes it and the view shows it: its columns line up as they do in
// the mail (a table, an indent, a run of blanks, a tab), and a line longer than the view wraps.
TEST_F(ShownMail, APlainMailKeepsItsColumnsAndWrapsItsLongLines) {
  const std::string longLine(600, 'x');
  const std::string body =
      "+------+-----+\n"
      "| Name | Qty |\n"
      "| iiii |  12 |\n"
      "| WWWW |   3 |\n"
      "        indented by eight\n"
      "\ttabbed\n"
      "a        b & <c>\r\n" +
      longLine + "\nlast";
  ListInbox(RecordText("1", "a", "b", "table", "d", body), 1);
  view.sgMessagesSelectCell(1);
  ASSERT_EQ(window.navigated.back(), Folder("Work", "Inbox") + "/html1.tmp");
  EXPECT_EQ(ReadFileBytes(window.navigated.back()), PlainTextPage(body));
  SafeHtmlView shown;
  shown.resize(500, 400);
  shown.show();
  shown.Navigate(QString::fromStdString(window.navigated.back()));
  ASSERT_TRUE(shown.ShowsText());
  const QPlainTextEdit& text = *shown.TextForm();
  ASSERT_EQ(shown.ShownView(), &text);
  text.viewport()->repaint();
  // The body as it was sent, CR LF as one line break.
  std::string expected = body;
  expected.erase(expected.find('\r'), 1);
  EXPECT_EQ(shown.ShownText().toStdString(), expected);
  EXPECT_TRUE(QFontInfo(text.font()).fixedPitch()) << QFontInfo(text.font()).family().toStdString();
  // Each column is drawn at one place on every line.
  const int column7 = DrawnAt(text, 0, 7).x();
  for (int line = 1; line < 4; ++line) EXPECT_EQ(DrawnAt(text, line, 7).x(), column7) << line;
  const int column8 = DrawnAt(text, 0, 8).x();
  EXPECT_EQ(DrawnAt(text, 4, 8).x(), column8);  // after eight blanks
  EXPECT_EQ(DrawnAt(text, 5, 1).x(), column8);  // after a tab
  EXPECT_EQ(DrawnAt(text, 6, 9).x(), DrawnAt(text, 0, 9).x());
  EXPECT_GT(DrawnAt(text, 0, 1).x(), DrawnAt(text, 0, 0).x());
  // The long line goes on below itself, inside the view: nothing to scroll sideways.
  const QPoint start = DrawnAt(text, 7, 0);
  const QPoint end = DrawnAt(text, 7, static_cast<int>(longLine.size()) - 1);
  EXPECT_GT(end.y(), start.y());
  EXPECT_LT(end.x(), text.viewport()->width());
  EXPECT_EQ(text.horizontalScrollBar()->maximum(), 0);
  EXPECT_GT(DrawnAt(text, 8, 0).y(), end.y());
  // Text only: nothing on it can be edited, nor anything but selected.
  EXPECT_TRUE(text.isReadOnly());
  EXPECT_EQ(text.textInteractionFlags(), Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

// A body the viewer takes as HTML is shown as HTML, even where its page has the plain page's
// shape: its blanks run together as a browser runs them.
TEST_F(ShownMail, AnHtmlMailIsShownAsHtmlWhateverItsShape) {
  const struct {
    const char* name;
    std::string body;
    QString shown;
  } cases[] = {
      {"plain text naming a tag", "Use   the <HTML>   tag\n  here", "Use the tag here"},
      {"the plain page's shape", "<html><body>a   b &amp; c<br>d</body></html>", "a b & c\nd"},
      {"markup", "<html><body><b>bold</b>   <i>it</i></body></html>", "bold it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListInbox(RecordText("1", "a", "b", "s", "d", c.body), 1);
    view.sgMessagesSelectCell(1);
    ASSERT_EQ(window.navigated.back(), Folder("Work", "Inbox") + "/html.tmp");
    EXPECT_EQ(ReadFileBytes(window.navigated.back()), c.body);
    SafeHtmlView shown;
    shown.Navigate(QString::fromStdString(window.navigated.back()));
    EXPECT_FALSE(shown.ShowsText());
    EXPECT_EQ(shown.ShownView(), &shown);
    EXPECT_EQ(shown.ShownText(), c.shown);
    EXPECT_EQ(shown.toPlainText(), c.shown);
  }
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
  WriteFileBytes(dir / "html.tmp",
                 "<html><body><a href=\"x.html\">x</a> <a href=\"https://example.test/c\">c</a>"
                 "</body></html>");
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
  // Real clicks on the page's own links: the web one goes to the desktop, the other shows
  // nothing else.
  WriteFileBytes(dir / "x.html", "<html><body>another page</body></html>");
  view.resize(300, 200);
  view.show();
  for (int position : {0, 2}) {
    QTextCursor onLink(view.document());
    onLink.setPosition(position);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                      view.cursorRect(onLink).center() + QPoint(2, 0));
  }
  for (const auto& scheme : schemes) QDesktopServices::unsetUrlHandler(scheme);
  EXPECT_EQ(recorder.opened,
            (std::vector<QUrl>{links[0], links[1], links[2], QUrl("https://example.test/c")}));
  EXPECT_EQ(view.toPlainText(), "x c");
}

}  // namespace
}  // namespace wf

#include "SafeHtmlViewTest.moc"
