/*
 * Checks the splash picture from the resources through to the windows that show it: its JPEG
 * headers, its decoded pixels, the frame that draws it, and the splash and about windows that hold
 * that frame. Tests begin with App(), which sets up the application and its resources. Window
 * lifetimes are followed with a QPointer, or by searching the top-level widgets, and
 * RunDeferredDeletes stands in for the return to the event loop at which released windows go away.
 * StartupProbe replaces the pauses and the notifier, so start-up can be observed from inside
 * without waiting or clicking.
 */
#include <string>
#include <vector>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"
#include "platform/Notifier.h"
#include "platform/Pauses.h"

#include "app/About.h"
#include "app/Application.h"
#include "app/FormSplashUnit.h"
#include "app/FrmSplashUnit.h"
#include "app/JpegImage.h"
#include "app/Main.h"
#include "app/Resources.h"

#include "tests/support/QtApp.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

// The client's own application object, as the other window tests of this program make it.
QApplication& App() {
  QApplication& app = test::EnsureQtApp<TApplication>();
  // Runs again for each test that calls App(), so it has to tolerate repeated calls within one
  // process.
  InitAppResources();
  return app;
}

// Objects released with deleteLater stay alive until a DeferredDelete event is delivered, and a
// plain processEvents called from a test does not deliver it. The null receiver means the events
// of all objects in this thread.
void RunDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

RgbImage Decode(const QByteArray& bytes) {
  return DecodeJpeg(reinterpret_cast<const unsigned char*>(bytes.constData()),
                    static_cast<std::size_t>(bytes.size()));
}

struct Rgb {
  int r, g, b;
};

Rgb PixelAt(const RgbImage& image, int x, int y) {
  // Rows follow each other without padding, three bytes to a pixel. In a picture 306 wide, pixel
  // (5, 5) starts at (5 * 306 + 5) * 3 = 4605. There is no range check, so callers verify the
  // picture's size first. The cast comes before the multiplication so that the offset is computed
  // in size_t.
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 3;
  return {image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]};
}

void ExpectNear(Rgb got, Rgb want, const char* where) {
  // Applied to each channel separately: a wanted 0x1d, which is 29, accepts 13 to 45.
  constexpr int kTolerance = 16;  // JPEG is lossy
  EXPECT_NEAR(got.r, want.r, kTolerance) << where;
  EXPECT_NEAR(got.g, want.g, kTolerance) << where;
  EXPECT_NEAR(got.b, want.b, kTolerance) << where;
}

TEST(JpegDecoder, DecodesTheSplashPictureInFull) {
  App();
  const QByteArray jpeg = SplashJpeg();
  ASSERT_FALSE(jpeg.isEmpty()) << "the splash picture is missing from the resources";
  const RgbImage image = Decode(jpeg);
  // The size checks are assertions because PixelAt below would read outside the buffer of a
  // smaller picture.
  ASSERT_EQ(image.width, 306);
  ASSERT_EQ(image.height, 246);
  ASSERT_EQ(image.rgb.size(), 306u * 246u * 3u);
  ExpectNear(PixelAt(image, 5, 5), {0x1d, 0x4f, 0x7a}, "the sky's top left");
  ExpectNear(PixelAt(image, 153, 85), {0xf4, 0xf1, 0xe8}, "the envelope");
}

// The header of the picture as kept in the resources: JFIF 1.01 at 96 dpi, a baseline frame
// (SOF0) of 306 x 246 with three components. Walks the marker segments up to the first frame.
TEST(JpegDecoder, TheSplashPictureIsABaselineJfif101At96Dpi) {
  App();
  const QByteArray jpeg = SplashJpeg();
  // The cast to unsigned char matters: as a signed char, 0xFF would become -1 and neither the
  // comparisons nor the shift in word would work.
  const auto byte = [&jpeg](qsizetype at) { return static_cast<unsigned char>(jpeg.at(at)); };
  // Two-byte values in a JPEG have the high byte first, so 0x01 0x32 gives 306.
  const auto word = [&byte](qsizetype at) { return byte(at) << 8 | byte(at + 1); };
  ASSERT_GT(jpeg.size(), 4);
  ASSERT_EQ(word(0), 0xFFD8);
  bool sawJfif = false;
  int frameMarker = 0;
  qsizetype at = 2;
  // A segment needs four bytes here, two for the marker and two for the length, and the condition
  // keeps those reads inside the data.
  while (frameMarker == 0 && at + 4 <= jpeg.size()) {
    ASSERT_EQ(byte(at), 0xFF) << "at " << at;
    const int marker = byte(at + 1);
    // The length counts its own two bytes but not the marker. A segment at 2 with length 16 has
    // its body at 6 and is followed by the next marker at 2 + 2 + 16 = 20.
    const int length = word(at + 2);
    ASSERT_LE(at + 2 + length, jpeg.size());
    const qsizetype body = at + 4;
    // The explicit length of 5 keeps the closing zero byte in the comparison.
    if (marker == 0xE0 && jpeg.mid(body, 5) == QByteArray("JFIF\0", 5)) {
      sawJfif = true;
      EXPECT_EQ(byte(body + 5), 1);   // major version
      EXPECT_EQ(byte(body + 6), 1);   // minor version
      EXPECT_EQ(byte(body + 7), 1);   // dots per inch
      EXPECT_EQ(word(body + 8), 96);  // across
      EXPECT_EQ(word(body + 10), 96);
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
               marker != 0xCC) {
      // Frame headers use the markers 0xC0 to 0xCF except the three left out above, which mark
      // Huffman tables, a reserved code and arithmetic coding settings. Setting frameMarker also
      // ends the loop.
      frameMarker = marker;
      // The frame body starts with the bits per sample, then the height, then the width, then the
      // number of components.
      EXPECT_EQ(byte(body), 8);
      EXPECT_EQ(word(body + 1), 246);
      EXPECT_EQ(word(body + 3), 306);
      EXPECT_EQ(byte(body + 5), 3);
    }
    at += 2 + length;
  }
  EXPECT_TRUE(sawJfif);
  EXPECT_EQ(frameMarker, 0xC0) << "not a baseline frame";
}

TEST(JpegDecoder, WhatCannotBeDecodedInFullGivesAnEmptyImage) {
  App();
  const QByteArray good = SplashJpeg();
  // Makes sure that the cuts below, such as the first 300 bytes, really shorten the picture.
  ASSERT_GT(good.size(), 2000);

  // A frame header claiming 65535 x 65535 pixels must not be taken at its word.
  QByteArray huge = good;
  const qsizetype sof = huge.indexOf(QByteArray("\xFF\xC0", 2));
  ASSERT_GT(sof, 0);
  // Counted from the marker, bytes 5 and 6 hold the height and bytes 7 and 8 the width, after the
  // marker, the length and the sample size.
  huge[sof + 5] = huge[sof + 6] = huge[sof + 7] = huge[sof + 8] = '\xFF';

  struct Case {
    const char* what;
    QByteArray bytes;
  };
  // Literals with zero bytes inside are given their length, since they would otherwise end at the
  // first zero. The cut pictures have valid headers or even half the scan, so a decoder that hands
  // back the rows it managed to read fails here.
  const std::vector<Case> cases = {
      {"nothing", QByteArray()},
      {"only the start marker", good.left(2)},
      {"cut inside the headers", good.left(300)},
      {"cut halfway through the scan", good.left(good.size() / 2)},
      {"cut just before the end marker", good.left(good.size() - 2)},
      {"plain text", QByteArray("From: someone\nnot a picture at all\n")},
      {"a PNG signature", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"zero bytes", QByteArray(4096, '\0')},
      {"a start marker and garbage", QByteArray("\xFF\xD8\xFF\xE0garbage-garbage-garbage", 27)},
      {"an absurd frame size", huge},
  };
  for (const Case& c : cases) {
    const RgbImage image = Decode(c.bytes);
    EXPECT_TRUE(image.empty()) << c.what;
    EXPECT_TRUE(image.rgb.empty()) << c.what;
  }
}

TEST(SplashFrame, ShowsThePictureAtItsTopLeftAndStaysEmptyOnABadOne) {
  App();
  TfrmSplash frame;
  EXPECT_EQ(frame.size(), QSize(306, 246));
  // The frame loads its picture while being constructed, as nothing has called ShowPicture yet.
  ASSERT_TRUE(frame.HasPicture());
  EXPECT_EQ(frame.imSplash->geometry(), QRect(0, 0, 306, 246));
  EXPECT_EQ(frame.imSplash->pixmap().size(), QSize(306, 246));

  // A refused picture also removes the one shown before, while the frame keeps its size.
  EXPECT_FALSE(frame.ShowPicture(SplashJpeg().left(1000)));
  EXPECT_FALSE(frame.HasPicture());
  EXPECT_EQ(frame.size(), QSize(306, 246));

  EXPECT_TRUE(frame.ShowPicture(SplashJpeg()));
  EXPECT_TRUE(frame.HasPicture());
}

TEST(SplashWindow, FramelessCentredAndGoneOnceTheLoopRunsAfterItsRelease) {
  QApplication& app = App();
  // The splash has no parent to delete it. The QPointer turns null when the window is destroyed,
  // which lets the test tell released from gone.
  QPointer<TformSplash> splash = new TformSplash();
  splash->show();
  splash->repaint();
  EXPECT_TRUE(splash->isVisible());
  EXPECT_TRUE(splash->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(splash->windowType(), Qt::SplashScreen);
  EXPECT_EQ(splash->size(), QSize(306, 246));
  EXPECT_EQ(splash->frmSplash->pos(), QPoint(0, 0));
  EXPECT_TRUE(splash->frmSplash->HasPicture());
  const QRect screen = app.primaryScreen()->availableGeometry();
  // Leaves room for the rounding of the two centres to whole pixels.
  EXPECT_LE((splash->geometry().center() - screen.center()).manhattanLength(), 2);

  // The start-up order: the main window comes up maximised, then the splash is released and
  // stays until control returns to the event loop.
  QMainWindow main;
  main.showMaximized();
  splash->deleteLater();
  // deleteLater has just posted an event so far, so the window must still exist.
  EXPECT_FALSE(splash.isNull());
  RunDeferredDeletes();
  EXPECT_TRUE(splash.isNull());
  EXPECT_TRUE(main.isVisible());
}

std::vector<TformSplash*> Splashes() {
  std::vector<TformSplash*> found;
  // Hidden splash windows are found too, so visibility has to be checked separately.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* splash = qobject_cast<TformSplash*>(widget)) found.push_back(splash);
  }
  return found;
}

bool SplashOnScreen() {
  const auto splashes = Splashes();
  // A second, left-over splash counts as a failure, not just a missing one.
  return splashes.size() == 1 && splashes.front()->isVisible();
}

// What start-up looks like at its pause and at its error box.
struct StartupProbe final : Pauses, Notifier {
  // Returns at once instead of sleeping, and takes its picture of the windows at the moment
  // start-up asks for the pause.
  void Pause(int milliseconds) override {
    pauses.push_back(milliseconds);
    splashAtPause = SplashOnScreen();
    mainShownAtPause = false;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<TMainForm*>(widget) != nullptr && widget->isVisible())
        mainShownAtPause = true;
    }
  }
  void MessageBox(const std::string&, const std::string& text, NoticeIcon) override {
    errors.push_back(text);
    splashAtError = SplashOnScreen();
  }
  void ShowMessage(const std::string& text) override { errors.push_back(text); }

  std::vector<int> pauses;
  std::vector<std::string> errors;
  // The starting values are the failing ones: if start-up never paused or never reported an error,
  // the checks on these flags would fail.
  bool splashAtPause = false, mainShownAtPause = true, splashAtError = false;
};

TEST(SplashWindow, OnTheScreenThroughStartUpAndGoneOnceTheLoopRuns) {
  App();
  // Clears away splash windows that earlier tests released, which Splashes would otherwise count.
  RunDeferredDeletes();
  ASSERT_TRUE(Splashes().empty());
  test::TempDir dir;
  // Start-up is given no path to the settings file, so the file is placed in the current folder.
  test::ScopedCwd cwd(dir.path());
  test::WriteFileBytes(dir / "config.wfcf", "Work\nw@example.test\npw\nh\nh\nn\n/nowhere/\n\n\n");
  StartupProbe probe;
  {
    // Held open elsewhere, so that start-up reports an error while the splash is up.
    File held = File::Open(dir / "config.wfcf", OpenMode::Read);
    ASSERT_TRUE(held.IsOpen());
    // The constructor performs the whole start-up, including reading the settings, the pause and
    // showing the window, so the probe is already filled when it returns. The form is destroyed
    // before held and probe, which were declared earlier.
    auto form = std::make_unique<TMainForm>(probe, probe);
    EXPECT_EQ(probe.errors.size(), 1u);
    EXPECT_TRUE(probe.splashAtError) << "the settings were read without the splash on the screen";
    EXPECT_EQ(probe.pauses, std::vector<int>{1000});
    EXPECT_TRUE(probe.splashAtPause) << "the splash was not up during the pause";
    EXPECT_FALSE(probe.mainShownAtPause);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->windowState().testFlag(Qt::WindowMaximized));
    // Released, but gone only when control returns to the event loop.
    RunDeferredDeletes();
    EXPECT_TRUE(Splashes().empty());
    EXPECT_TRUE(form->isVisible());
  }
}

TEST(AboutWindow, LayoutAsDrawn) {
  App();
  QPointer<TformAbout> about = new TformAbout();
  EXPECT_EQ(about->windowTitle(), "About");
  EXPECT_EQ(about->size(), QSize(322, 301));
  // Equal limits mean that the window cannot be resized.
  EXPECT_EQ(about->minimumSize(), about->maximumSize());
  const Qt::WindowFlags flags = about->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(about->testAttribute(Qt::WA_DeleteOnClose));

  EXPECT_EQ(about->panel->geometry(), QRect(6, 8, 310, 250));
  EXPECT_EQ(about->panel->frameShadow(), QFrame::Sunken);
  EXPECT_EQ(about->frmSplash->parentWidget(), about->panel);
  // The panel of 310 x 250 leaves a border of 2 pixels on each side of the picture: 2 + 306 + 2 =
  // 310 and 2 + 246 + 2 = 250.
  EXPECT_EQ(about->frmSplash->geometry(), QRect(2, 2, 306, 246));
  EXPECT_TRUE(about->frmSplash->HasPicture());

  const QRect ok = about->btnOK->geometry();
  EXPECT_EQ(about->btnOK->text(), "OK");
  EXPECT_EQ(ok.size(), QSize(75, 25));
  // Whole pixels cannot centre an odd width exactly: a button 75 wide placed at 123 has its centre
  // at 160, against 161 for the window.
  EXPECT_LE(std::abs(ok.center().x() - 322 / 2), 1);
  EXPECT_GT(ok.top(), 8 + 250);
  EXPECT_LE(ok.bottom(), 301);
  EXPECT_TRUE(about->btnOK->isDefault());
  // The window was never shown or closed, so deleting on close does not apply and the test frees
  // it itself.
  delete about;
}

TEST(AboutWindow, EachOneIsNewAndFreesItselfHoweverItIsClosed) {
  App();
  struct Case {
    const char* how;
    void (*close)(TformAbout*);
    int result;
  };
  // Enter is sent to the dialog, not to the button, and works because OK is the default button.
  // The last case repeats OK on a new window to show that an earlier one leaves nothing behind.
  const std::vector<Case> cases = {
      {"OK", [](TformAbout* a) { QTest::mouseClick(a->btnOK, Qt::LeftButton); }, QDialog::Accepted},
      {"Enter", [](TformAbout* a) { QTest::keyClick(a, Qt::Key_Return); }, QDialog::Accepted},
      {"the close box", [](TformAbout* a) { a->close(); }, QDialog::Rejected},
      {"OK again", [](TformAbout* a) { a->btnOK->click(); }, QDialog::Accepted},
  };
  for (const Case& c : cases) {
    QPointer<TformAbout> about = new TformAbout();
    bool wasModal = false;
    // exec blocks until the dialog closes, so the closing step is queued beforehand and runs
    // inside the dialog's own loop. With about as its context, the timer is dropped if the dialog
    // dies first.
    QTimer::singleShot(0, about, [&about, &wasModal, &c] {
      wasModal = QApplication::activeModalWidget() == about;
      c.close(about);
    });
    const int result = about->exec();
    EXPECT_TRUE(wasModal) << c.how;
    EXPECT_EQ(result, c.result) << c.how;
    // Carries out a delete that was merely posted, so the check holds whether the dialog is freed
    // at once or later.
    RunDeferredDeletes();
    EXPECT_TRUE(about.isNull()) << c.how << ": not freed";
  }
}

}  // namespace
}  // namespace wf
