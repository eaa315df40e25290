// Rechecking a box whose 10,000 messages were all received before, none new: the receive routine
// side by side with two minimal clients over the same server, one that reads the whole UIDL list
// and looks every identifier up, one that binary-searches it with "UIDL n". The servers are the
// tests' own: a real Dovecot as the tests start it, and, for what the clients cost on their own
// and where Dovecot is missing or cannot run its mail processes as nobody, the tests' scripted
// one. Each peer keeps its list in the same file and, finding nothing new, leaves it as the
// routine does; only the results are checked.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "platform/FileLayer.h"
#include "platform/Notifier.h"
#include "platform/Pauses.h"

#include "transfer/CurlSession.h"
#include "transfer/GetMessThread.h"
#include "transfer/ReceivedList.h"

#include "tests/transfer/TestServers.h"

#include "bench/Programs.h"
#include "bench/QuietNotifier.h"
#include "bench/Sockets.h"
#include "bench/Timing.h"

namespace {

using wf::bench::Loopback;

constexpr int kMessages = 10000;
constexpr int kRounds = 3;
const char* kUser = wf::test::DovecotServer::kUser;
const char* kPassword = wf::test::DovecotServer::kPassword;

bool SendAll(int socket, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// The port of a server's "host:port".
int PortOf(const std::string& address) {
  return std::atoi(address.c_str() + address.rfind(':') + 1);
}

// The scripted server's unique identifiers: eight hex digits of the message's number and eight
// of the mailbox's validity, as Dovecot makes them.
std::string Uid(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X%08X", n, 0x65a1b2c3);
  return text;
}

// The tests' scripted server holding kMessages messages, in a process of its own so that no
// thread of it runs in the processes that are measured; its port comes back through a pipe. It
// serves no message.
struct Scripted {
  pid_t pid = -1;
  int port = 0;
};

void Stop(Scripted& server) {
  if (server.pid <= 0) return;
  ::kill(server.pid, SIGKILL);
  ::waitpid(server.pid, nullptr, 0);
  server.pid = -1;
}

Scripted StartScripted() {
  Scripted server;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return server;
  server.pid = ::fork();
  if (server.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(pipeFds[0]);
    std::vector<wf::test::ScriptedPop3::Message> messages(kMessages);
    for (int n = 1; n <= kMessages; ++n) messages[n - 1].uid = Uid(n);
    wf::test::ScriptedPop3 pop3(std::move(messages));
    const int port = PortOf(pop3.Address());
    if (::write(pipeFds[1], &port, sizeof port) != sizeof port) ::_exit(1);
    while (true) ::pause();  // until killed
  }
  ::close(pipeFds[1]);
  int port = 0;
  if (server.pid > 0 && ::read(pipeFds[0], &port, sizeof port) == sizeof port) server.port = port;
  ::close(pipeFds[0]);
  if (server.port == 0) Stop(server);
  return server;
}

// Dovecot as the tests start it, holding kMessages small messages; null when it is not
// installed or does not come up.
std::unique_ptr<wf::test::DovecotServer> StartDovecot() {
  auto dovecot = std::make_unique<wf::test::DovecotServer>();
  if (!dovecot->Running()) return nullptr;
  char subject[16];
  for (int n = 1; n <= kMessages; ++n) {
    std::snprintf(subject, sizeof subject, "m%d", n);
    dovecot->Deliver(wf::test::Mail(subject, "body\r\n"));
  }
  return dovecot;
}

bool WriteFile(const std::string& path, std::string_view data) {
  return wf::ReplaceFileAtomically(path, data) == wf::ReplaceResult::Ok;
}

// A minimal POP3 client over a plain socket.
class Client {
 public:
  explicit Client(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    ok_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int one = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string greeting;
    ok_ = ok_ && Line(greeting) && greeting.starts_with("+OK");
  }
  ~Client() { ::close(socket_); }
  bool Ok() const { return ok_; }

  // One command and its status line.
  bool Command(const std::string& command, std::string& status) {
    ok_ = ok_ && SendAll(socket_, command + "\r\n") && Line(status) && status.starts_with("+OK");
    return ok_;
  }
  bool LogIn() {
    std::string status;
    return Command(std::string("USER ") + kUser, status) &&
           Command(std::string("PASS ") + kPassword, status);
  }
  // The lines of a multi-line answer up to its ending dot, each without CR LF, into one text.
  bool Lines(std::string& text, std::vector<std::string_view>& lines) {
    text.clear();
    lines.clear();
    size_t from = 0;
    while (true) {
      if (text.starts_with(".\r\n")) {
        buffer_.assign(text, 3);
        text.clear();
        break;
      }
      const size_t end = text.find("\r\n.\r\n", from);
      if (end != std::string::npos) {
        buffer_.assign(text, end + 5);
        text.resize(end + 2);
        break;
      }
      from = text.size() < 4 ? 0 : text.size() - 4;
      if (!Fill(text)) return false;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t eol = rest.find("\r\n");
      lines.push_back(rest.substr(0, eol));
      rest.remove_prefix(eol + 2);
    }
    return true;
  }
  void Quit() {
    std::string status;
    Command("QUIT", status);
  }

 private:
  bool Fill(std::string& into) {
    if (!buffer_.empty()) {
      into += buffer_;
      buffer_.clear();
      return true;
    }
    char chunk[65536];
    ssize_t got = ::recv(socket_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    into.append(chunk, static_cast<size_t>(got));
    return true;
  }
  bool Line(std::string& line) {
    std::string text;
    while (true) {
      const size_t eol = buffer_.find("\r\n");
      if (eol != std::string::npos) {
        line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 2);
        return true;
      }
      text.clear();
      if (!Fill(text)) return false;
      buffer_ += text;
    }
  }
  int socket_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

// The identifiers of the received list, looked up by hash.
std::unordered_set<std::string_view> Index(std::string_view data) {
  std::unordered_set<std::string_view> index;
  index.reserve(kMessages);
  while (!data.empty()) {
    const size_t eol = data.find('\n');
    if (eol != 0) index.insert(data.substr(0, eol));
    if (eol == std::string_view::npos) break;
    data.remove_prefix(eol + 1);
  }
  return index;
}

// The identifier an answer "+OK n id" or a line "n id" gives.
std::string_view IdOf(std::string_view line) {
  if (line.starts_with("+OK ")) line.remove_prefix(4);
  const size_t space = line.find(' ');
  return space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
}

struct Paths {
  std::string inbox;     // the Inbox folder, ending with the separator
  std::string list;      // its received.wfr
  std::string messages;  // its message.wfmg
};

using Clock = std::chrono::steady_clock;

using wf::bench::CpuSeconds;
using wf::bench::Timing;

// The server's whole UIDL list as a received list: every message received before.
bool ServerList(int port, std::string& list) {
  Client client(port);
  std::string status;
  std::string text;
  std::vector<std::string_view> lines;
  if (!client.Ok() || !client.LogIn() || !client.Command("UIDL", status) ||
      !client.Lines(text, lines))
    return false;
  client.Quit();
  list.clear();
  for (std::string_view line : lines) {
    list.append(IdOf(line));
    list += '\n';
  }
  return lines.size() == kMessages;
}

// What both peers do first: their received list read and indexed, a login and STAT.
struct PeerStart {
  std::string list;
  std::unordered_set<std::string_view> index;  // into list
  std::string status;                          // STAT's answer
};
// 0, or the code of the step that failed: 2 the list, 3 the server.
int StartPeer(const Paths& paths, Client& client, PeerStart& start) {
  if (!wf::ReadWholeFile(paths.list, start.list)) return 2;
  start.index = Index(start.list);
  if (!client.Ok() || !client.LogIn() || !client.Command("STAT", start.status)) return 3;
  return 0;
}

// Peer 1: logs in, reads the whole UIDL list and looks every identifier up in its received
// list; nothing is new, so nothing is fetched and the list is left as it was.
int WholeListPeer(int port, const Paths& paths, Timing& timing, int& newFound) {
  timing.Start();
  PeerStart start;
  Client client(port);
  if (const int failed = StartPeer(paths, client, start)) return failed;
  const auto& index = start.index;
  std::string status;
  std::string text;
  std::vector<std::string_view> lines;
  if (!client.Command("UIDL", status) || !client.Lines(text, lines)) return 4;
  if (lines.size() != kMessages) return 5;
  newFound = 0;
  for (std::string_view line : lines)
    if (!index.count(IdOf(line))) ++newFound;
  client.Quit();
  timing.Stop();
  return 0;
}

// Peer 2: takes the received messages to be the first ones on the server and looks for the
// first new one by halving with "UIDL n": a handful of lines, but a message received out of
// that order is missed.
int BinarySearchPeer(int port, const Paths& paths, Timing& timing, int& newFound) {
  timing.Start();
  PeerStart start;
  Client client(port);
  if (const int failed = StartPeer(paths, client, start)) return failed;
  const auto& index = start.index;
  std::string status;
  const int count = std::atoi(start.status.c_str() + 4);
  int low = 1;
  int high = count + 1;  // the first new message lies in [low, high]
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (!client.Command("UIDL " + std::to_string(middle), status)) return 4;
    if (index.count(IdOf(status)))
      low = middle + 1;
    else
      high = middle;
  }
  newFound = count + 1 - low;
  client.Quit();
  timing.Stop();
  return 0;
}

// Peer 3, where it is installed: fetchmail with its own list of the messages it saw (made by
// one untimed fetch of them all) and --fastuidl, which binary-searches with "UIDL n" as peer 2
// does. Nothing is new, so it delivers nothing and ends with its code for "no mail".
struct Fetchmail {
  std::string program;  // empty when not installed
  std::string folder;   // its rc file, list and output
  std::string seen;     // its list after the fetch of every message

  std::string Rc(int port, bool fetchAll) const {
    const passwd* me = ::getpwuid(::getuid());
    return "set no syslog\npoll 127.0.0.1 service " + std::to_string(port) +
           " protocol pop3 auth password uidl\n  user \"" + kUser + "\" there with password \"" +
           kPassword + "\" is \"" + (me ? me->pw_name : "root") + "\" here\n  sslproto '' keep " +
           (fetchAll ? "fetchall" : "fastuidl 1") + " no rewrite\n  bsmtp \"" + folder +
           "out.bsmtp\"\n";
  }
  int Run() const {
    return wf::bench::RunProgram(
        {program, "-f", folder + "fetchmailrc", "-i", folder + "fetchids", "--nodetach"}, "",
        folder + "fetchmail.log", {"FETCHMAILHOME=" + folder});
  }
  // Fetches every message once so that fetchmail lists them as seen; false when it fails.
  bool Prepare(int port) {
    wf::RemoveFile(folder + "fetchids");
    wf::RemoveFile(folder + "out.bsmtp");
    if (!wf::ForceDirectories(folder) ||
        !wf::bench::WriteAll(folder + "fetchmailrc", Rc(port, true), 0600) || Run() != 0 ||
        !wf::ReadWholeFile(folder + "fetchids", seen))
      return false;
    wf::RemoveFile(folder + "out.bsmtp");
    return wf::bench::WriteAll(folder + "fetchmailrc", Rc(port, false), 0600);
  }
  // found: 1 when it delivered anything.
  int Recheck(Timing& timing, int& found) const {
    if (!wf::bench::WriteAll(folder + "fetchids", seen, 0600)) return 2;
    timing.Start();
    const int code = Run();
    timing.Stop();
    std::string out;
    found = wf::ReadWholeFile(folder + "out.bsmtp", out) && !out.empty() ? 1 : 0;
    return code == 1 ? 0 : 5;  // 1: no mail
  }
};

using wf::bench::QuietNotifier;

// A connection window as the client's: each call becomes a task for the window's own thread,
// its text copied, and there the text is set (as UTF-16, as a label holds it) and recorded.
class WindowView final : public wf::ConnectView {
 public:
  WindowView() : thread_([this] { Run(); }) {}
  ~WindowView() override { Close(); }
  void SetReport(const std::string& text) override { Post("report:", text, report_); }
  void SetNumMess(const std::string& text) override { Post("num:", text, numMess_); }
  void SetProgressRange(int maximum) override { Post("range:", std::to_string(maximum), bar_); }
  void SetProgress(int position) override { Post("progress:", std::to_string(position), bar_); }
  void ShowWindow() override { Post("show", "", bar_); }
  void HideWindow() override { Post("hide", "", bar_); }
  // Waits until the window has carried out every call; the events are complete afterwards.
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> events;  // on the window's thread until Close

 private:
  void Post(const char* kind, const std::string& text, std::u16string& label) {
    std::function<void()> task = [this, kind, text, &label] {
      label.assign(text.begin(), text.end());
      events.push_back(kind + text);
    };
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }
  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return !tasks_.empty() || closing_; });
      while (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
      if (closing_) return;
    }
  }
  std::u16string report_, numMess_, bar_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::thread thread_;
};

// The window saw the steps of a recheck: no message moved the bar, the numbers rose to the
// last one, which showed before the window hid.
bool RecheckShown(const std::vector<std::string>& events) {
  if (events.size() < 3 || events.back() != "hide") return false;
  int last = 0;
  for (const auto& event : events) {
    if (event.starts_with("progress:") && event != "progress:0") return false;
    if (!event.starts_with("num:Receiving ")) continue;
    const int n = std::atoi(event.c_str() + 14);
    if (n <= last || event != "num:Receiving " + std::to_string(n) + " message") return false;
    last = n;
  }
  return last == kMessages && events[events.size() - 2] == "num:Receiving 10000 message";
}

// The client's fixed waits at their lengths, summed: what the routine reads while they run costs
// it nothing beyond them.
class KeptPauses final : public wf::Pauses {
 public:
  void Pause(int milliseconds) override {
    total += milliseconds;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  int total = 0;
};

// The receive routine as the client runs it, curl made ready beforehand as at the client's
// start; what is timed is the receive. With keepPauses its fixed waits run at their lengths, and
// the time given is what it took beyond them.
int RoutineChild(int port, const std::string& boxPath, Timing& timing, int& updates,
                 bool keepPauses = false) {
  wf::EnsureCurlInit();
  WindowView view;
  QuietNotifier notifier;
  wf::NoPauses none;
  KeptPauses kept;
  wf::Pauses& pauses = keepPauses ? static_cast<wf::Pauses&>(kept) : none;
  int listings = 0;
  wf::TransferContext context;
  context.box = wf::TMailBox(
      {"box", kUser, kPassword, "127.0.0.1:" + std::to_string(port), "127.0.0.1:1", "n", boxPath},
      false);
  context.view = &view;
  context.notifier = &notifier;
  context.pauses = &pauses;
  context.listFolderAgain = [&] { ++listings; };
  wf::TGetMessThread thread(std::move(context));
  timing.Start();
  thread.GetMess();
  view.Close();  // until the window shows the last number
  timing.Stop();
  timing.seconds -= kept.total / 1000.0;
  updates = 0;
  for (const auto& event : view.events) updates += event.starts_with("num:Receiving ");
  return notifier.shown == 0 && listings == 1 && RecheckShown(view.events) ? 0 : 3;
}

struct Measure {
  double seconds = 0;
  double cpu = 0;  // of the client alone
  long maxRssKb = 0;
  int extra = 0;  // what the child reports besides its time
  bool ok = false;
};

// Runs child twice in a process of its own, so that its peak memory is its own; it times its
// work itself, and the second run's seconds and one number come back through the pipe.
template <typename Child>
Measure InChild(Child child) {
  Measure m;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return m;
  pid_t pid = ::fork();
  if (pid < 0) return m;
  if (pid == 0) {
    ::close(pipeFds[0]);
    // Once untimed first, as in a client that has run a receive before: code and data warm.
    Timing timing;
    int extra = 0;
    const int first = child(timing, extra);
    timing = Timing();
    extra = 0;
    const int second = child(timing, extra);
    const int code = first != 0 ? first : second;
    const double told[3] = {timing.seconds, timing.cpu, static_cast<double>(extra)};
    const bool sent = ::write(pipeFds[1], told, sizeof told) == sizeof told;
    ::_exit(sent ? code : 4);
  }
  ::close(pipeFds[1]);
  double told[3] = {};
  const bool reported = ::read(pipeFds[0], told, sizeof told) == sizeof told;
  m.seconds = told[0];
  m.cpu = told[1];
  m.extra = static_cast<int>(told[2]);
  ::close(pipeFds[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return m;
  m.maxRssKb = usage.ru_maxrss;
  m.ok = reported && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!m.ok) std::fprintf(stderr, "a run failed (exit %d)\n", WEXITSTATUS(status));
  return m;
}

// The median time and, on their own, the median processor time; the highest peak.
Measure Median(std::vector<Measure> runs) {
  auto at = [&](auto key) {
    std::sort(runs.begin(), runs.end(),
              [&](const Measure& a, const Measure& b) { return a.*key < b.*key; });
    return runs[runs.size() / 2].*key;
  };
  Measure m;
  m.cpu = at(&Measure::cpu);
  m.seconds = at(&Measure::seconds);
  m.extra = runs[runs.size() / 2].extra;
  m.ok = true;
  for (const auto& r : runs) {
    m.maxRssKb = std::max(m.maxRssKb, r.maxRssKb);
    m.ok = m.ok && r.ok;
  }
  return m;
}

// After every run the files are as they were: nothing stored, the list the same bytes.
bool Unchanged(const Paths& paths, const std::string& list) {
  std::string now;
  long long size = -1;
  wf::File messages = wf::File::Open(paths.messages, wf::OpenMode::Read);
  return wf::ReadWholeFile(paths.list, now) && now == list &&
         (!messages.IsOpen() || (messages.Size(size) && size == 0));
}

}  // namespace

// Rounds of the routine and both peers against one server; prints the figures. False when a
// run went wrong: a message fetched or found new, the list file changed, a text shown.
bool Bench(int port, const char* kind, const std::string& boxPath, const Paths& paths,
           Fetchmail* fetchmail = nullptr) {
  std::string list;
  if (port <= 0 || !ServerList(port, list)) {
    std::fprintf(stderr, "recheck: %s did not come up or list its messages\n", kind);
    return false;
  }
  wf::RemoveFile(paths.messages);
  if (!wf::ForceDirectories(paths.inbox) || !WriteFile(paths.list, list)) {
    std::fprintf(stderr, "cannot write %s\n", paths.list.c_str());
    return false;
  }
  if (fetchmail && !fetchmail->Prepare(port)) {
    std::fprintf(stderr, "recheck: fetchmail could not fetch the messages once (see %s)\n",
                 (fetchmail->folder + "fetchmail.log").c_str());
    return false;
  }
  std::vector<Measure> routine, paused, whole, halving, fast;
  bool filesKept = true;
  for (int round = 0; round < kRounds; ++round) {
    routine.push_back(InChild([&](Timing& timing, int& updates) {
      return RoutineChild(port, boxPath, timing, updates);
    }));
    filesKept = filesKept && Unchanged(paths, list);
    paused.push_back(InChild([&](Timing& timing, int& updates) {
      return RoutineChild(port, boxPath, timing, updates, true);
    }));
    filesKept = filesKept && Unchanged(paths, list);
    whole.push_back(InChild(
        [&](Timing& timing, int& found) { return WholeListPeer(port, paths, timing, found); }));
    halving.push_back(InChild(
        [&](Timing& timing, int& found) { return BinarySearchPeer(port, paths, timing, found); }));
    if (fetchmail)
      fast.push_back(
          InChild([&](Timing& timing, int& found) { return fetchmail->Recheck(timing, found); }));
    filesKept = filesKept && Unchanged(paths, list);
  }
  const Measure r = Median(routine);
  const Measure p = Median(paused);
  const Measure w = Median(whole);
  const Measure h = Median(halving);
  const Measure f = fetchmail ? Median(fast) : Measure{0, 0, 0, 0, true};
  bool noneNew = true;
  for (const auto* runs : {&whole, &halving, &fast})
    for (const auto& m : *runs) noneNew = noneNew && m.extra == 0;
  const bool ok = r.ok && p.ok && w.ok && h.ok && f.ok && filesKept && noneNew;
  std::printf("recheck: %d messages all received before, none new, against %s; medians of %d%s\n",
              kMessages, kind, kRounds, ok ? "" : " (A RUN WAS WRONG: see above)");
  std::printf("                               time      client cpu  peak\n");
  auto line = [](const char* name, const Measure& m) {
    std::printf("  %-27s %8.4f s  %8.4f s  %6.1f MB\n", name, m.seconds, m.cpu,
                m.maxRssKb / 1024.0);
  };
  line("receive routine", r);
  line("  beyond its pauses, kept", p);
  line("peer reading the whole list", w);
  line("peer halving with UIDL n", h);
  if (fetchmail) line("fetchmail --fastuidl", f);
  std::printf("  numbers the window showed   %d of %d\n", r.extra, kMessages);
  std::printf("  time ratio routine/whole    %8.2f\n", r.seconds / w.seconds);
  std::printf("  time ratio routine/halving  %8.2f\n", r.seconds / h.seconds);
  if (fetchmail) {
    std::printf("  time ratio routine/fetchmail --fastuidl  %8.2f   (its pauses of no length)\n",
                r.seconds / f.seconds);
    std::printf(
        "  time ratio routine beyond its pauses/fetchmail --fastuidl  %8.2f   (aim: at most 1)\n",
        p.seconds / f.seconds);
  }
  return ok;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = std::string(argv[1]) + "/";
  const std::string boxPath = folder + "recheck/";
  Paths paths;
  paths.inbox = boxPath + "box/Inbox/";
  paths.list = paths.inbox + wf::kReceivedFileName;
  paths.messages = paths.inbox + wf::kMessageFileName;
  bool ok = true;
  // Dovecot, where it runs, for what a real server costs; the scripted server for what the
  // clients cost on their own.
  if (auto dovecot = StartDovecot()) {
    Fetchmail fetchmail{wf::bench::Which("fetchmail"), folder + "fetchmail/", {}};
    if (fetchmail.program.empty()) std::printf("recheck: fetchmail not run (not installed)\n");
    ok = Bench(PortOf(dovecot->Address()), "Dovecot", boxPath, paths,
               fetchmail.program.empty() ? nullptr : &fetchmail) &&
         ok;
  } else {
    std::printf("recheck: Dovecot not run (not installed, or it did not come up)\n");
  }
  Scripted scripted = StartScripted();
  ok = Bench(scripted.port, "the tests' scripted server", boxPath, paths) && ok;
  Stop(scripted);
  return ok ? 0 : 1;
}
