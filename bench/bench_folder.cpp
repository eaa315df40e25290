// Listing, deleting, moving and copying in folders of 10,000 to 300,000 generated messages, each
// side by side with a peer run in the same run: grep -c over the file for a listing, cp of the
// file and sync of the copy for a delete, move or copy. Prints the medians of the rounds, their
// ratio and the peak memory above what the process held before, as a multiple of the file.
// Checks what each operation left (the listed texts, the bytes of the files), never a time.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/FileLayer.h"
#include "platform/Notifier.h"
#include "platform/Pauses.h"

#include "boxes/BoxesManage.h"
#include "boxes/FolderTree.h"

#include "store/FolderView.h"
#include "store/MainWindowPort.h"
#include "store/WfMessage.h"

#include "bench/FolderData.h"

namespace {

using wf::bench::Folder;
using wf::bench::Generate;
using wf::bench::kTakenRow;
using wf::bench::LoadText;
using wf::bench::Texts;
using wf::bench::Thousands;
using wf::bench::WriteFd;

using Clock = std::chrono::steady_clock;

// Rounds of each row, 3 unless WF_BENCH_ROUNDS says otherwise (an odd number gives a true median).
int Rounds() {
  const char* text = std::getenv("WF_BENCH_ROUNDS");
  const int rounds = text ? std::atoi(text) : 3;
  return rounds > 0 ? rounds : 3;
}

// The five texts of grid row `row` (1 for the first record) as the listing keeps them.
Texts RowTexts(const wf::FolderView& view, size_t row) {
  const wf::ListedMessage m = view.messageList()[row - 1];
  return {std::string(m.messageId), std::string(m.from), std::string(m.to), std::string(m.subject),
          std::string(m.date)};
}

// The delete itself, without the listing that the command runs after it.
void DeleteSelected(wf::FolderView& view) { view.TakeMess(); }

double Since(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// ---- copies and comparisons ----

bool CopyFileFlushed(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = out >= 0;
  std::vector<char> buffer(1 << 20);
  while (ok) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = WriteFd(out, std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(in);
  if (out >= 0) {
    ok = ::fsync(out) == 0 && ok;
    ok = ::close(out) == 0 && ok;
  }
  return ok;
}

// The file at path holds exactly the pieces in order: byte ranges of another file, or bytes.
struct Piece {
  std::string file;
  long long from = 0, to = 0;
  std::string bytes;
};

bool FileIs(const std::string& path, const std::vector<Piece>& pieces, std::string& why) {
  std::FILE* actual = std::fopen(path.c_str(), "rb");
  if (!actual) {
    why = "cannot read " + path;
    return false;
  }
  std::vector<char> want(1 << 20), got(1 << 20);
  long long offset = 0;
  bool same = true;
  for (const Piece& piece : pieces) {
    std::FILE* source = piece.file.empty() ? nullptr : std::fopen(piece.file.c_str(), "rb");
    if (!piece.file.empty() && (!source || ::fseeko(source, piece.from, SEEK_SET) != 0)) {
      why = "cannot read " + piece.file;
      same = false;
    }
    long long left = source ? piece.to - piece.from : static_cast<long long>(piece.bytes.size());
    size_t literal = 0;
    while (same && left > 0) {
      const size_t n = static_cast<size_t>(std::min<long long>(left, 1 << 20));
      if (source) {
        same = std::fread(want.data(), 1, n, source) == n;
      } else {
        std::memcpy(want.data(), piece.bytes.data() + literal, n);
        literal += n;
      }
      same = same && std::fread(got.data(), 1, n, actual) == n &&
             std::memcmp(want.data(), got.data(), n) == 0;
      if (!same)
        why = path + " differs from what was expected at or after byte " + std::to_string(offset);
      offset += static_cast<long long>(n);
      left -= static_cast<long long>(n);
    }
    if (source) std::fclose(source);
    if (!same) break;
  }
  if (same && std::fgetc(actual) != EOF) {
    why = path + " is longer than expected (" + std::to_string(offset) + " bytes)";
    same = false;
  }
  std::fclose(actual);
  return same;
}

// ---- the client's side: boxes, a window without a screen, a chooser ----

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

// The main window as the logic sees it; notes when the grid first holds `awaited` rows.
class BenchWindow final : public wf::MainWindowPort {
 public:
  bool HasSelectedNode() override { return node >= 0; }
  int SelectedNodeIndex() override { return node; }
  void MessagesReset() override {
    if (view && awaited > 0 && !shown && view->GridRowCount() >= static_cast<int>(awaited) + 2) {
      shown = true;
      shownAt = Clock::now();
    }
  }
  int SelectedGridRow() override { return row; }
  void Navigate(const std::string&) override {}
  void SetMessageItemsEnabled(bool) override {}

  int node = -1;
  int row = 0;
  const wf::FolderView* view = nullptr;
  size_t awaited = 0;
  bool shown = false;
  Clock::time_point shownAt;
};

class BenchChooser final : public wf::FolderChooserPort {
 public:
  explicit BenchChooser(int chosen) : node(chosen) {}
  void SetCaption(const std::string&) override {}
  void LoadTree(const std::string& treeFile) override { wf::RemoveFile(treeFile); }
  bool ShowModal() override { return true; }
  int SelectedNodeIndex() override { return node; }
  int node;
};

// Boxes L10k, L100k, L300k (listing) and Work (delete, move, copy), each with its five folders.
struct Place {
  std::string root, working, boxes;
  static constexpr std::array<const char*, 4> kBoxes{"L10k", "L100k", "L300k", "Work"};
  static constexpr int kWorkBox = 3;
  static int InboxNode(int box) { return box * wf::NodesPerBox + 1; }
  static int TrashNode(int box) { return box * wf::NodesPerBox + 4; }
  std::string File(int box, const char* folder) const {
    return boxes + "/" + kBoxes[box] + "/" + folder + "/" + wf::kMessageFileName;
  }
  bool Make() const {
    bool ok = wf::ForceDirectories(working);
    for (const char* box : kBoxes)
      for (const char* folder : wf::kFolderNames)
        ok = wf::ForceDirectories(boxes + "/" + box + "/" + folder) && ok;
    return ok;
  }
  void Register(wf::TBoxesManager& manager) const {
    for (const char* box : kBoxes)
      manager.AddBoxFromSettings({box, "me@example.test", "", "pop", "smtp", "n", boxes}, false);
  }
};

// ---- measuring in a child process ----

long StatusKb(const char* key) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kb = -1;
  const size_t length = std::strlen(key);
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, key, length) == 0) kb = std::atol(line + length);
  std::fclose(status);
  return kb;
}

// Sets the process's peak resident memory back to what it holds now.
bool ResetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

struct Report {
  double seconds = -1;
  long beforeKb = -1;
  long peakKb = -1;  // above beforeKb
  char why[300] = {};
};

void SetWhy(Report& r, const std::string& why) {
  std::snprintf(r.why, sizeof r.why, "%s", why.c_str());
}

// Memory and time of work() alone: it returns the seconds to count.
template <typename Work>
void MeasureInto(Report& r, Work work) {
  if (!ResetPeak()) SetWhy(r, "cannot reset the peak memory (/proc/self/clear_refs)");
  r.beforeKb = StatusKb("VmRSS:");
  r.seconds = work();
  r.peakKb = StatusKb("VmHWM:") - r.beforeKb;
}

template <typename Child>
Report InChild(Child child) {
  Report report;
  int fds[2];
  if (::pipe(fds) != 0) {
    SetWhy(report, "no pipe");
    return report;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Report r;
    child(r);
    const bool sent = ::write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  const bool got = pid > 0 && ::read(fds[0], &report, sizeof report) == sizeof report;
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (!got)
    SetWhy(report, WIFSIGNALED(status)
                       ? "the measured process ended by signal " + std::to_string(WTERMSIG(status))
                       : std::string("the measured process reported nothing"));
  return report;
}

struct Client {
  explicit Client(const Place& place) : view(boxes, window, notifier, pauses, place.working) {
    place.Register(boxes);
    window.view = &view;
    view.SetFileWait(0);
  }
  wf::TBoxesManager boxes;
  BenchWindow window;
  QuietNotifier notifier;
  wf::NoPauses pauses;
  wf::FolderView view;
};

// The listing told nothing and shows every record, the sampled rows with their texts as generated.
bool ListedRight(Client& c, const Folder& folder, std::string& why) {
  if (!c.notifier.first.empty()) {
    why = "the listing said \"" + c.notifier.first + "\"";
    return false;
  }
  const long long rows = c.view.GridRowCount() - 2;
  if (rows != static_cast<long long>(folder.records)) {
    why = "listed " + std::to_string(rows) + " rows of " + std::to_string(folder.records);
    return false;
  }
  for (const auto& [row, texts] : folder.samples)
    if (RowTexts(c.view, row) != texts) {
      why = "row " + std::to_string(row) + " does not show its record's texts";
      return false;
    }
  return true;
}

void ListingChild(const Place& place, int box, const Folder& folder, Report& r) {
  Client c(place);
  c.window.node = Place::InboxNode(box);
  c.window.awaited = folder.records;
  MeasureInto(r, [&] {
    const auto begin = Clock::now();
    c.view.actionTreeClickExecute();
    return c.window.shown ? std::chrono::duration<double>(c.window.shownAt - begin).count() : -1;
  });
  std::string why;
  if (!ListedRight(c, folder, why)) SetWhy(r, why);
  if (!c.window.shown && !r.why[0]) SetWhy(r, "the grid was never told it holds the last row");
}

enum class Take { Delete, Move, Copy };

void TakeChild(const Place& place, const Folder& folder, Take take, Report& r) {
  Client c(place);
  c.window.node = Place::InboxNode(Place::kWorkBox);
  c.window.awaited = folder.records;
  c.view.actionTreeClickExecute();
  std::string why;
  if (!ListedRight(c, folder, why)) {
    SetWhy(r, "before the work: " + why);
    return;
  }
  c.window.row = static_cast<int>(kTakenRow);
  BenchChooser chooser(Place::TrashNode(Place::kWorkBox));
  MeasureInto(r, [&] {
    const auto begin = Clock::now();
    if (take == Take::Delete) {
      DeleteSelected(c.view);
    } else {
      c.view.MoveCopyMess(take == Take::Move, chooser);
    }
    return Since(begin);
  });
  if (!c.notifier.first.empty()) SetWhy(r, "the work said \"" + c.notifier.first + "\"");
}

// ---- the peers ----

// Runs the program to its end; its output goes to out (grep -c stops at the first match when
// its output is /dev/null).
bool Run(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

double GrepPeer(const Folder& folder, const std::string& countFile, std::string& why) {
  const auto begin = Clock::now();
  const bool ran = Run({"grep", "-c", "beginofmessagewf", folder.path}, countFile);
  const double seconds = Since(begin);
  std::string count;
  if (!ran || !wf::ReadWholeFile(countFile, count) ||
      count != std::to_string(folder.records) + "\n")
    why = "grep -c did not count " + std::to_string(folder.records);
  return seconds;
}

double CopySyncPeer(const std::string& file, const std::string& copy, std::string& why) {
  const auto begin = Clock::now();
  const bool ran = Run({"cp", file, copy}) && Run({"sync", copy});
  const double seconds = Since(begin);
  if (!ran) why = "cp or sync failed";
  wf::RemoveFile(copy);
  return seconds;
}

// Commits what the file system still owes (write-back, freed blocks of removed files, which
// this mount may discard), so that no measurement pays for the work before it.
void Settle(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// ---- the table ----

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Row {
  Row(std::string w, size_t n, long long bytes, double aim)
      : work(std::move(w)), records(n), size(bytes), aimRatio(aim) {}
  std::string work;
  size_t records;
  long long size;
  double aimRatio;
  std::vector<double> ours, peer;
  double firstOurs = -1, firstPeer = -1;  // the round before the counted ones
  long peakKb = -1, beforeKb = -1;        // the largest of all rounds
  std::string wrong;
};

// Round -1 only warms up: the first big allocations after a while wait for the kernel to make
// room (huge pages are compacted on demand), which no later round of the same size does.
void Add(Row& row, int round, const Report& r, double peer, std::vector<std::string>& wrongs) {
  (round < 0 ? row.firstOurs : row.ours.emplace_back()) = r.seconds;
  (round < 0 ? row.firstPeer : row.peer.emplace_back()) = peer;
  row.peakKb = std::max(row.peakKb, r.peakKb);
  row.beforeKb = std::max(row.beforeKb, r.beforeKb);
  if (r.why[0] && row.wrong.empty()) {
    row.wrong = r.why;
    wrongs.push_back(row.work + ": " + r.why);
  }
}

void NoteWrong(Row& row, const std::string& why, std::vector<std::string>& wrongs) {
  if (why.empty()) return;
  if (row.wrong.empty()) row.wrong = why;
  wrongs.push_back(row.work + ": " + why);
}

// The file system the folder lies on, from the longest mount point above it.
std::string WhereText(const std::string& folder) {
  std::FILE* mounts = std::fopen("/proc/self/mounts", "r");
  std::string best, type, device;
  char dev[512], dir[512], fs[64];
  while (mounts && std::fscanf(mounts, "%511s %511s %63s %*[^\n]", dev, dir, fs) == 3) {
    const std::string d = dir;
    if (folder.compare(0, d.size(), d) == 0 && d.size() >= best.size()) {
      best = d;
      type = fs;
      device = dev;
    }
  }
  if (mounts) std::fclose(mounts);
  const bool memory = type == "tmpfs" || type == "ramfs";
  return (memory ? "in memory (" : "on disk (") + type + " " + device + " at " + best + ")";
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
  Place place;
  place.root = real;
  place.working = place.root + "/work";
  place.boxes = place.root + "/boxes";
  const long nproc = ::sysconf(_SC_NPROCESSORS_ONLN);
  const int rounds = Rounds();
  std::printf("load %s, %ld processors\n", LoadText().c_str(), nproc);

  // Three listed files, the Work Inbox, the delete's new file and the peer's copy.
  const std::array<size_t, 3> sizes{10000, 100000, 300000};
  const double needed = (10000 + 100000 + 300000 + 3 * 100000) * 2400.0 * 1.1;
  struct statvfs fs {};
  if (::statvfs(place.root.c_str(), &fs) != 0 ||
      static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) < needed) {
    std::fprintf(stderr, "%s needs %.0f MB free\n", place.root.c_str(), needed / 1e6);
    return 1;
  }
  std::printf("data %s %s, %.1f GB free\n", place.root.c_str(), WhereText(place.root).c_str(),
              static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) / 1e9);
  if (!place.Make()) {
    std::fprintf(stderr, "cannot make the folders in %s\n", place.root.c_str());
    return 1;
  }

  std::array<Folder, 3> folders;
  const auto generating = Clock::now();
  for (int i = 0; i < 3; ++i) {
    folders[i].path = place.File(i, "Inbox");
    double meanBody = 0;
    if (!Generate(folders[i], sizes[i], meanBody)) {
      std::fprintf(stderr, "cannot write %s\n", folders[i].path.c_str());
      return 1;
    }
    std::printf("generated %s records, %.1f MB, mean body %.0f B\n",
                Thousands(static_cast<long long>(sizes[i])).c_str(), folders[i].size / 1e6,
                meanBody);
  }
  std::printf("in %.1f s\n\n", Since(generating));
  std::fflush(stdout);

  std::vector<std::string> wrongs;
  std::vector<Row> rows;
  const std::string countFile = place.root + "/grep.count";
  for (int i = 0; i < 3; ++i) {
    Row row{"list until the last row shows", folders[i].records, folders[i].size,
            i == 0 ? 1.5 : 1.2};
    std::string why;
    for (int round = -1; round < rounds; ++round) {
      // Each goes first in turn; the peer first warms the cache.
      const bool peerFirst = round % 2 != 0;
      double peer = peerFirst ? GrepPeer(folders[i], countFile, why) : 0;
      const Report ours = InChild([&](Report& r) { ListingChild(place, i, folders[i], r); });
      if (!peerFirst) peer = GrepPeer(folders[i], countFile, why);
      Add(row, round, ours, peer, wrongs);
      NoteWrong(row, why, wrongs);
    }
    rows.push_back(row);
  }

  // Delete, move and copy record kTakenRow of the 100,000 in the Work Inbox, restored each time.
  const Folder& pristine = folders[1];
  Folder work = pristine;
  work.path = place.File(Place::kWorkBox, "Inbox");
  const std::string trash = place.File(Place::kWorkBox, "Trash");
  const std::string trashFrom = place.root + "/trash.before";
  {
    // The destination already holds a few records.
    Folder few;
    few.path = trashFrom;
    double mean = 0;
    if (!Generate(few, 20, mean)) {
      std::fprintf(stderr, "cannot write %s\n", trashFrom.c_str());
      return 1;
    }
  }
  const std::string peerCopy = work.path + ".copy";
  const long long trashSize = [&] {
    struct stat st {};
    return ::stat(trashFrom.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  }();
  const std::array<std::pair<const char*, Take>, 3> takes{
      {{"delete record 50,000", Take::Delete},
       {"move record 50,000 to another folder", Take::Move},
       {"copy record 50,000 to another folder", Take::Copy}}};
  for (const auto& [name, kind] : takes) {
    const Take take = kind;
    Row row{name, work.records, work.size, 1.5};
    for (int round = -1; round < rounds; ++round) {
      const bool peerFirst = round % 2 != 0;
      std::string why;
      if (!CopyFileFlushed(pristine.path, work.path) || !CopyFileFlushed(trashFrom, trash)) {
        NoteWrong(row, "cannot restore the folders", wrongs);
        break;
      }
      Settle(place.root);
      double peer = peerFirst ? CopySyncPeer(work.path, peerCopy, why) : 0;
      if (peerFirst) Settle(place.root);
      const Report ours = InChild([&](Report& r) { TakeChild(place, work, take, r); });
      // What the folders hold now, against the bytes of the generated file.
      const Piece before{pristine.path, 0, pristine.takenBegin, {}};
      const Piece after{pristine.path, pristine.takenEnd, pristine.size, {}};
      const Piece whole{pristine.path, 0, pristine.size, {}};
      std::string wrong;
      if (!FileIs(
              work.path,
              take == Take::Copy ? std::vector<Piece>{whole} : std::vector<Piece>{before, after},
              wrong))
        NoteWrong(row, "source: " + wrong, wrongs);
      // The record framed by the line feeds on both sides, then three more.
      if (take != Take::Delete &&
          !FileIs(trash,
                  {Piece{trashFrom, 0, trashSize, {}},
                   Piece{pristine.path, pristine.takenBegin - 1, pristine.takenEnd + 1, {}},
                   Piece{{}, 0, 0, "\n\n\n"}},
                  wrong))
        NoteWrong(row, "destination: " + wrong, wrongs);
      if (!peerFirst) {
        CopyFileFlushed(pristine.path, work.path);  // the peer copies the file ours found
        Settle(place.root);
        peer = CopySyncPeer(work.path, peerCopy, why);
      }
      Add(row, round, ours, peer, wrongs);
      NoteWrong(row, why, wrongs);
    }
    rows.push_back(row);
  }

  std::printf("%-38s %9s %9s %9s %7s %6s %11s %8s %10s\n", "row", "records", "ours (s)", "peer (s)",
              "ratio", "aim", "peak (file)", "aim", "before MiB");
  for (const Row& row : rows) {
    if (row.ours.empty() || row.peer.empty()) continue;
    // A round whose work failed has no time of its own to show.
    if (*std::min_element(row.ours.begin(), row.ours.end()) < 0) {
      std::printf("%-38s %9s   failed: %s\n", row.work.c_str(),
                  Thousands(static_cast<long long>(row.records)).c_str(), row.wrong.c_str());
      continue;
    }
    const double ours = Median(row.ours);
    const double peer = Median(row.peer);
    const double peak = row.peakKb * 1024.0 / static_cast<double>(row.size);
    std::printf("%-38s %9s %9.3f %9.3f %6.2fx %5.1fx %+10.2fx %7s %10.1f%s\n", row.work.c_str(),
                Thousands(static_cast<long long>(row.records)).c_str(), ours, peer, ours / peer,
                row.aimRatio, peak, "+0.50x", row.beforeKb / 1024.0,
                row.wrong.empty() ? "" : "  WRONG");
  }
  std::printf("\nrounds, ours / peer (s), the first not counted:\n");
  for (const Row& row : rows) {
    std::printf("  %-38s %9s  (%.3f / %.3f)", row.work.c_str(),
                Thousands(static_cast<long long>(row.records)).c_str(), row.firstOurs,
                row.firstPeer);
    for (size_t i = 0; i < row.ours.size() && i < row.peer.size(); ++i)
      std::printf("   %.3f / %.3f", row.ours[i], row.peer[i]);
    std::printf("\n");
  }
  std::printf(
      "\npeers: grep -c beginofmessagewf FILE (list); cp FILE COPY && sync COPY (delete, move, "
      "copy)\nmedians of %d rounds after one more, warm cache, pauses left out; peak: the most "
      "memory above "
      "that held before the work, of the rounds, as a multiple of the file\nload %s\n",
      rounds, LoadText().c_str());
  for (const auto& wrong : wrongs) std::printf("WRONG %s\n", wrong.c_str());
  return wrongs.empty() ? 0 : 1;
}
