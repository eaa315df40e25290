// The main window while a large folder is listed: a timer on the window thread ticks every
// millisecond, and the longest gap between its ticks, from the click on the folder until the grid
// holds the last row, is the longest time the window did not answer. A folder of 300,000 records
// read from the page cache and one of 100,000 dropped from it before each run. Checks that the
// grid shows every record with the texts it was generated with, never a time.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "platform/FileLayer.h"
#include "platform/Notifier.h"
#include "platform/Pauses.h"

#include "boxes/FolderTree.h"
#include "boxes/MailBox.h"

#include "store/FolderView.h"
#include "store/WfMessage.h"

#include "app/Application.h"
#include "app/Main.h"

#include "bench/FolderData.h"

namespace {

using wf::bench::Folder;

int Rounds() {
  const char* text = std::getenv("WF_BENCH_ROUNDS");
  const int rounds = text ? std::atoi(text) : 3;
  return rounds > 0 ? rounds : 3;
}

class QuietNotifier final : public wf::Notifier {
 public:
  void MessageBox(const std::string&, const std::string& text, wf::NoticeIcon) override {
    if (first.empty()) first = text;
  }
  void ShowMessage(const std::string& text) override {
    if (first.empty()) first = text;
  }
  std::string first;
};

struct Report {
  double longestGap = -1;  // seconds
  double gapEnded = -1;    // seconds from the click to the tick that ended the longest gap
  double listed = -1;      // seconds from the click until the grid held the last row
  double resident = -1;    // of the file in the page cache before the click, 0 to 1
  char why[300] = {};
};

// How much of the file the page cache holds.
double Resident(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  struct stat st {};
  double share = -1;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const long page = ::sysconf(_SC_PAGESIZE);
      const size_t pages = (static_cast<size_t>(st.st_size) + page - 1) / page;
      std::vector<unsigned char> in(pages);
      if (::mincore(map, static_cast<size_t>(st.st_size), in.data()) == 0)
        share = static_cast<double>(
                    std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; })) /
                static_cast<double>(pages);
      ::munmap(map, static_cast<size_t>(st.st_size));
    }
  }
  ::close(fd);
  return share;
}

// Drops the file's pages from the page cache: written back first, so that none stays dirty.
bool DropFromCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return ok;
}

// Reads the file once, so that the page cache holds it.
void Warm(const std::string& path) {
  std::string data;
  wf::ReadWholeFile(path, data);
}

// The offscreen platform says on every window that it cannot pass size hints on; the rest of
// what Qt says goes to the standard error as ever.
void QtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.startsWith("This plugin does not support propagateSizeHints")) return;
  std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

// In a child process of its own, so that each run starts a fresh application as the client
// does: the window made from the settings file of `working`, the box's Inbox clicked.
void ListingChild(const std::string& working, int box, const Folder& folder, bool cold, Report& r) {
  auto why = [&](const std::string& text) {
    if (!r.why[0]) std::snprintf(r.why, sizeof r.why, "%s", text.c_str());
  };
  if (::chdir(working.c_str()) != 0) return why("cannot enter " + working);
  static int argc = 1;
  static char name[] = "bench_window";
  static char* argv[] = {name, nullptr};
  qInstallMessageHandler(QtMessage);
  wf::TApplication app(argc, argv);
  QuietNotifier notifier;
  wf::NoPauses pauses;
  wf::TMainForm form(notifier, pauses);
  QCoreApplication::processEvents();
  QTreeWidgetItem* boxNode = form.treeView->topLevelItem(box);
  QTreeWidgetItem* inbox = boxNode ? boxNode->child(0) : nullptr;
  if (!inbox) return why("the tree has no Inbox for box " + std::to_string(box));
  form.treeView->scrollToItem(inbox);
  const QPoint at = form.treeView->visualItemRect(inbox).center();
  QAbstractItemModel* model = form.sgMessages->model();
  const int lastRow = static_cast<int>(folder.records) - 1;

  if (cold && !DropFromCache(folder.path)) return why("cannot drop the file from the cache");
  r.resident = Resident(folder.path);

  QElapsedTimer sinceTick, sinceClick;
  qint64 longest = 0, longestEnded = 0;
  qint64 listedAt = -1;
  auto tick = [&] {
    const qint64 gap = sinceTick.nsecsElapsed();
    sinceTick.restart();
    if (gap > longest) {
      longest = gap;
      longestEnded = sinceClick.nsecsElapsed();
    }
  };
  auto noteLastRow = [&] {
    if (listedAt < 0 && model->rowCount() > lastRow &&
        !model->index(lastRow, 0).data().toString().isEmpty())
      listedAt = sinceClick.nsecsElapsed();
  };
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    tick();
    noteLastRow();
  });
  // Rows that come in a batch, or a reset at the end: the last row is there when it is told.
  QObject::connect(model, &QAbstractItemModel::rowsInserted, noteLastRow);
  QObject::connect(model, &QAbstractItemModel::modelReset, noteLastRow);
  QObject::connect(model, &QAbstractItemModel::dataChanged, noteLastRow);
  timer.start(1);
  QCoreApplication::processEvents();
  sinceTick.start();
  sinceClick.start();
  QTest::mouseClick(form.treeView->viewport(), Qt::LeftButton, {}, at);
  // The listing may run on after the click's handler returned: served until the last row shows.
  QElapsedTimer bound;
  bound.start();
  while (listedAt < 0 && bound.elapsed() < 300000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    noteLastRow();
  }
  tick();
  timer.stop();
  r.longestGap = static_cast<double>(longest) / 1e9;
  r.gapEnded = static_cast<double>(longestEnded) / 1e9;
  r.listed = listedAt < 0 ? -1 : static_cast<double>(listedAt) / 1e9;
  if (listedAt < 0) why("the grid never held the last row");

  if (!notifier.first.empty()) why("the listing said \"" + notifier.first + "\"");
  if (model->rowCount() != static_cast<int>(folder.records) + 1)
    why("the grid holds " + std::to_string(model->rowCount()) + " rows for " +
        std::to_string(folder.records) + " records");
  namespace RecordLine = wf::RecordLine;
  for (const auto& [row, texts] : folder.samples) {
    const int at = static_cast<int>(row) - 1;
    const std::array<std::pair<int, int>, 4> cells{{{0, RecordLine::From},
                                                    {1, RecordLine::To},
                                                    {2, RecordLine::Subject},
                                                    {3, RecordLine::Date}}};
    for (const auto& [column, line] : cells)
      if (model->index(at, column).data().toString().toStdString() !=
          texts[static_cast<size_t>(line)]) {
        why("row " + std::to_string(row) + " does not show its record's texts");
        break;
      }
  }
}

Report InChild(const std::function<void(Report&)>& child) {
  Report report;
  int fds[2];
  if (::pipe(fds) != 0) {
    std::snprintf(report.why, sizeof report.why, "no pipe");
    return report;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Report r;
    child(r);
    const bool sent = ::write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    std::fflush(nullptr);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  const bool got = pid > 0 && ::read(fds[0], &report, sizeof report) == sizeof report;
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (!got)
    std::snprintf(report.why, sizeof report.why, "the measured process reported nothing%s",
                  WIFSIGNALED(status) ? " (ended by a signal)" : "");
  return report;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  char real[PATH_MAX];
  if (!::realpath(argv[1], real)) {
    std::fprintf(stderr, "no folder %s\n", argv[1]);
    return 2;
  }
  const std::string root = std::string(real) + "/window";
  const std::string working = root + "/work";
  const std::string boxes = root + "/boxes";
  // No screen needed; the keys of the boxes go to a configuration folder of the run's own.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);

  struct Case {
    const char* name;
    const char* box;
    size_t records;
    bool cold;
  };
  const std::vector<Case> cases{{"300,000 records in the page cache", "W300k", 300000, false},
                                {"100,000 records not in the page cache", "W100k", 100000, true}};
  std::string settings;
  bool made = wf::ForceDirectories(working) && wf::ForceDirectories(root + "/runtime") &&
              ::chmod((root + "/runtime").c_str(), 0700) == 0;
  for (const Case& c : cases) {
    for (const char* folder : wf::kFolderNames)
      made = wf::ForceDirectories(boxes + "/" + c.box + "/" + folder) && made;
    settings += std::string(c.box) + "\n" + c.box + "@example.test\npw\n127.0.0.1\n127.0.0.1\nn\n" +
                boxes + "/\n\n\n";
  }
  const int fd =
      ::open((working + "/" + wf::kSettingsFileName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  made = fd >= 0 && wf::bench::WriteFd(fd, settings) && made;
  if (fd >= 0) ::close(fd);
  if (!made) {
    std::fprintf(stderr, "cannot make the boxes in %s\n", root.c_str());
    return 1;
  }

  std::printf(
      "window: load %s, %ld processors; the longest time the window thread went without "
      "a tick of its 1 ms timer, from the click on the folder until the grid held the "
      "last row (aim: never more than 100 ms); medians of %d runs, each a fresh client\n",
      wf::bench::LoadText().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN), Rounds());
  std::printf("  %-40s %8s %14s %12s %10s  %s\n", "", "MB", "longest gap", "listed in", "cached",
              "runs (longest gap, when it ended after the click)");
  bool ok = true;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Folder folder;
    folder.path = boxes + "/" + c.box + "/Inbox/" + wf::kMessageFileName;
    double meanBody = 0;
    if (!wf::bench::Generate(folder, c.records, meanBody)) {
      std::fprintf(stderr, "cannot write %s\n", folder.path.c_str());
      return 1;
    }
    std::vector<double> gaps, listed, resident;
    std::string runs;
    std::string wrong;
    for (int round = 0; round < Rounds(); ++round) {
      if (!c.cold) Warm(folder.path);
      const Report r = InChild([&](Report& report) {
        ListingChild(working, static_cast<int>(i), folder, c.cold, report);
      });
      if (r.why[0] && wrong.empty()) wrong = r.why;
      gaps.push_back(r.longestGap);
      char run[64];
      std::snprintf(run, sizeof run, "  %.0f ms ending %.3f s in", r.longestGap * 1e3, r.gapEnded);
      runs += run;
      listed.push_back(r.listed);
      resident.push_back(r.resident);
    }
    std::printf("  %-40s %8.0f %12.0f ms %10.2f s %9.0f%% %s%s%s\n", c.name, folder.size / 1e6,
                Median(gaps) * 1e3, Median(listed), Median(resident) * 100, runs.c_str(),
                wrong.empty() ? "" : "  WRONG: ", wrong.c_str());
    ok = ok && wrong.empty();
    wf::RemoveFile(folder.path);
  }
  return ok ? 0 : 1;
}
