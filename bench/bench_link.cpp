// Receiving and sending over a link with a real round trip: the client's receive and send
// routines side by side with the common command-line peers and with a client written here that
// pipelines, on loopback and through a delay line that adds 10 ms each way. Prints times, the
// round trips each session waited for and the ratios; checks every result (each message stored
// or delivered once, byte for byte as far as the record or the sink keeps it) and exits with 1
// when one is wrong. Times are never judged.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/FileLayer.h"
#include "platform/Notifier.h"
#include "platform/Pauses.h"

#include "store/FolderFiles.h"
#include "store/WfMessage.h"

#include "transfer/CurlSession.h"
#include "transfer/GetMessThread.h"

#include "tests/transfer/TestServers.h"

#include "bench/DelayLine.h"
#include "bench/LinkPeers.h"
#include "bench/Programs.h"
#include "bench/QuietNotifier.h"
#include "bench/Timing.h"

namespace {

using wf::bench::DelayLine;
using wf::bench::PipeliningSink;
using wf::bench::RunProgram;
using wf::bench::SunkMessage;
using wf::bench::Which;
using wf::bench::WriteAll;

// The message numbers run from 1 to these counts, and the same constants size the prepared mail,
// the tallies and the checks, so a change here carries through both halves.
constexpr int kReceived = 1000;
constexpr int kSent = 200;
// Added in each direction, so a round trip costs twice this, 20 ms. The series names spell out "20
// ms round trip" and have to be changed along with it.
constexpr int kDelayMilliseconds = 10;
// A series stops after its first run when that run took longer: the slow peers over the link
// take most of a minute each, and one run of them says enough.
constexpr double kLongRunSeconds = 15;
const char* kUser = wf::test::DovecotServer::kUser;
const char* kPassword = wf::test::DovecotServer::kPassword;
const char* kBob = "bob@example.test";

// An unset variable, text that is no number, zero and a negative number all give 3, so a series
// has at least one round. RunSeries depends on that when it picks a median.
int Rounds() {
  const char* rounds = std::getenv("WF_BENCH_ROUNDS");
  const int n = rounds ? std::atoi(rounds) : 3;
  return n > 0 ? n : 3;
}

int PortOf(const std::string& address) {
  return std::atoi(address.c_str() + address.rfind(':') + 1);
}

// A file that can't be read comes back as empty text. The checks then count no records and fail on
// the number, so they need no error path of their own.
std::string ReadAll(const std::string& path) {
  std::string data;
  return wf::ReadWholeFile(path, data) ? data : std::string();
}

using Clock = std::chrono::steady_clock;

using wf::bench::CpuSeconds;
using wf::bench::Timing;

// The defaults describe a failed run, so code that gives up early can return a Measure as it
// stands.
struct Measure {
  double seconds = 0;
  double cpu = 0;
  long long roundTrips = -1;  // through the delay line; -1 on loopback
  bool ok = false;
};

// Runs work in a process of its own, forked before it starts, so that its processor time is
// its own and not the servers' threads here; it times itself and reports through a pipe.
Measure InChild(const std::function<int(Timing&)>& work) {
  Measure m;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return m;
  // The child gets only the thread that forked, plus a copy of this process's memory. What work
  // changes in memory is lost to the parent: results have to come back through the pipe, the exit
  // code, files or a server.
  const pid_t pid = ::fork();
  if (pid < 0) return m;
  if (pid == 0) {
    ::close(pipeFds[0]);
    Timing timing;
    const int code = work(timing);
    // Only these two numbers travel through the pipe; success travels in the exit code. Code 9 is
    // kept for a report that could not be written.
    const double told[2] = {timing.seconds, timing.cpu};
    // The child leaves with _exit, so it neither flushes output buffered before the fork a second
    // time nor runs the destructors of the servers it holds copies of.
    const bool sent = ::write(pipeFds[1], told, sizeof told) == sizeof told;
    ::_exit(sent ? code : 9);
  }
  ::close(pipeFds[1]);
  double told[2] = {};
  // This waits until the child reports. With the parent's own write end closed, a child that dies
  // first ends the read with 0 bytes instead of leaving it blocked, and reported is then false.
  const bool reported = ::read(pipeFds[0], told, sizeof told) == sizeof told;
  ::close(pipeFds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return m;
  m.seconds = told[0];
  m.cpu = told[1];
  // A run counts only when the report arrived whole, the process was not ended by a signal, and
  // work returned 0.
  m.ok = reported && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!m.ok)
    std::fprintf(stderr, "a run failed (exit %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return m;
}

// A series of runs, each prepared and then checked; the median time and processor time and
// round trips, each on its own.
struct Series {
  const char* name;
  // Its ok is no median: it holds only if all the runs were right.
  Measure median;
  int runs = 0;
  // False with leftOut false means that the program is not installed; PrintSeries tells the two
  // cases apart by that.
  bool ran = false;
  bool leftOut = false;  // by WF_BENCH_ONLY
};

// WF_BENCH_ONLY=TEXT runs only the series whose names hold TEXT, to look at one under a profiler.
bool LeftOut(const char* name) {
  const char* only = std::getenv("WF_BENCH_ONLY");
  // An empty variable counts as unset. The match is a plain, case-sensitive substring: "loopback"
  // picks the loopback series of both receiving and sending.
  return only && *only && std::strstr(name, only) == nullptr;
}

// Each round goes through prepare, work and check in that order. Only work runs in the child;
// prepare and check run here, so check can judge only what work left in files or with a server in
// this process.
Series RunSeries(const char* name, DelayLine* line, const std::function<bool()>& prepare,
                 const std::function<int(Timing&)>& work, const std::function<bool()>& check) {
  Series series{name, {}, 0, true};
  if (LeftOut(name)) {
    series.ran = false;
    series.leftOut = true;
    return series;
  }
  std::vector<Measure> runs;
  const int rounds = Rounds();
  for (int round = 0; round < rounds; ++round) {
    if (!prepare()) {
      std::fprintf(stderr, "%s: the run could not be prepared\n", name);
      // The failed entry makes the whole series wrong and also keeps runs from being empty, which
      // the median below could not index.
      runs.push_back(Measure());
      break;
    }
    // Reset after the preparation and read straight after the child has ended, so the count
    // belongs to this run alone.
    if (line) line->Reset();
    Measure m = InChild(work);
    if (line) m.roundTrips = line->RoundTrips();
    // A run that already failed is not checked. Whatever it left behind is cleared by the next
    // prepare.
    if (m.ok && !check()) m.ok = false;
    if (!m.ok) std::fprintf(stderr, "%s: a run was wrong\n", name);
    runs.push_back(m);
    // Tested after the run is stored, so a slow run still counts: a first run of 40 s gives a
    // series of one, whose median is that run.
    if (m.seconds > kLongRunSeconds) break;
  }
  // Takes a pointer to a member and sorts a fresh copy by it, so the time and the round trips
  // shown for a series may come from different runs.
  auto median = [&](auto key) {
    std::vector<Measure> sorted = runs;
    std::sort(sorted.begin(), sorted.end(),
              [&](const Measure& a, const Measure& b) { return a.*key < b.*key; });
    // Three runs give index 1, the middle one. An even number gives the upper of the two middle
    // values: index 2 of four.
    return sorted[sorted.size() / 2].*key;
  };
  series.runs = static_cast<int>(runs.size());
  series.median.seconds = median(&Measure::seconds);
  series.median.cpu = median(&Measure::cpu);
  series.median.roundTrips = median(&Measure::roundTrips);
  series.median.ok = std::all_of(runs.begin(), runs.end(), [](const Measure& m) { return m.ok; });
  return series;
}

void PrintHeader() {
  std::printf("  %-38s %9s  %9s  %11s  %s\n", "", "time", "cpu", "round trips", "runs");
}

void PrintSeries(const Series& s) {
  if (!s.ran) {
    std::printf("  %-38s not run (%s)\n", s.name, s.leftOut ? "left out" : "not installed");
    return;
  }
  char trips[32] = "-";
  // A negative count means that no delay line was in the way, and the dash stays.
  if (s.median.roundTrips >= 0) std::snprintf(trips, sizeof trips, "%lld", s.median.roundTrips);
  std::printf("  %-38s %9.3f s %9.3f s %11s  %d%s\n", s.name, s.median.seconds, s.median.cpu, trips,
              s.runs, s.median.ok ? "" : "  (WRONG: see above)");
}

void PrintRatio(const char* name, const Series& a, const Series& b, const char* aim) {
  // The last test keeps a series that failed before it could report a time, and so stands at 0
  // seconds, from becoming the divisor.
  if (!a.ran || !b.ran || b.median.seconds <= 0) {
    std::printf("  %-54s   -   (a side was not run)\n", name);
    return;
  }
  // Below 1 means that a was faster: 0.3 s against 2 s prints 0.150. The aim is only printed
  // beside it and has no effect on the exit code.
  std::printf("  %-54s %7.3f   (aim: %s)\n", name, a.median.seconds / b.median.seconds, aim);
}

using wf::bench::QuietNotifier;

// The connection window reduced to what the checks need: the calls are taken and dropped.
class NullView final : public wf::ConnectView {
 public:
  void SetReport(const std::string&) override {}
  void SetNumMess(const std::string&) override {}
  void SetProgressRange(int) override {}
  void SetProgress(int) override {}
  void ShowWindow() override {}
  // Remembered because RoutineChild takes a window still showing at the end as a failed run.
  void HideWindow() override { hidden = true; }
  bool hidden = false;
};

// The client's routine on the server at port: a receive, or a send of the Outbox. 0 when it
// ended showing nothing.
int RoutineChild(bool receive, int pop3Port, int smtpPort, const std::string& boxPath,
                 Timing& timing) {
  wf::EnsureCurlInit();  // as at the client's start
  NullView view;
  QuietNotifier notifier;
  wf::NoPauses pauses;  // the fixed pauses are left out of every figure
  wf::TransferContext context;
  // A receive is given port 1 for SMTP and a send port 1 for POP3. That side is not meant to be
  // contacted in the run.
  context.box = wf::TMailBox({"box", kUser, kPassword, "127.0.0.1:" + std::to_string(pop3Port),
                              "127.0.0.1:" + std::to_string(smtpPort), "n", boxPath},
                             false);
  context.view = &view;
  context.notifier = &notifier;
  context.pauses = &pauses;
  context.listFolderAgain = [] {};
  // The context holds plain pointers to view, notifier and pauses, so those are declared before
  // the thread and outlive it. The context itself is moved from and must not be used after this
  // line.
  wf::TGetMessThread thread(std::move(context));
  thread.SetGetMess(receive);
  // The clock covers Execute alone; setting up curl, the context and the thread stays out of the
  // figure.
  timing.Start();
  thread.Execute();
  timing.Stop();
  // Code 3 is a send that did not get everything out, code 2 a message shown to the user or a
  // window left open. InChild prints the code when the run fails.
  if (!receive && thread.sendOutcome != wf::SendOutcome::AllSent) return 3;
  return notifier.shown == 0 && view.hidden ? 0 : 2;
}

std::vector<wf::TWfMessage> ReadFolder(const std::string& path) {
  std::vector<wf::TWfMessage> messages;
  QuietNotifier quiet;
  wf::ParseMessageFile(ReadAll(path), quiet, [&](std::unique_ptr<wf::TWfMessage> message) {
    messages.push_back(std::move(*message));
  });
  // If the parser had anything to show, the records read so far are dropped, so a damaged file
  // fails the count instead of passing in part.
  if (quiet.shown) messages.clear();
  return messages;
}

// Splits at LF and leaves a CR in place. "a\nb" and "a\nb\n" both give two lines, an empty line in
// between is kept, and empty input gives none.
std::vector<std::string> Lines(std::string_view data) {
  std::vector<std::string> lines;
  while (!data.empty()) {
    const size_t eol = data.find('\n');
    lines.emplace_back(data.substr(0, eol));
    // Without a last LF the rest has been taken whole, and eol + 1 would wrap to 0 and remove
    // nothing, so the loop has to end here.
    if (eol == std::string_view::npos) break;
    data.remove_prefix(eol + 1);
  }
  return lines;
}

// Spelled out: GCC 12 warns wrongly about a short literal plus a temporary string.
std::string Numbered(const char* prefix, int n) {
  std::string text = prefix;
  text += std::to_string(n);
  return text;
}

// -- Receive ---------------------------------------------------------------------------------

std::string ReceivedBody(int n) {
  // The line with the leading dot is there because POP3 and SMTP double such a dot in transit; a
  // side that fails to add or remove it changes the body. The number lets the checks tell the
  // messages apart.
  return "message " + std::to_string(n) + "\r\n.a line that starts with a dot\r\nend\r\n";
}

// The folders end in a slash, since paths are made by joining text. The Prepare, Run and Right
// methods become the steps of a RunSeries; the Run ones work on the child's copy of this object.
struct ReceiveBench {
  std::string folder;   // of this part's files
  std::string boxPath;  // the client's
  std::string inboxFolder;
  std::vector<std::string> delivered;  // as Dovecot was given them
  std::string fetchmail;               // the program; empty when not installed

  bool CleanBox() {
    wf::RemoveFile(inboxFolder + wf::kMessageFileName);
    // The identifier list has to go as well as the messages, or those of the round before would
    // still be in it when InboxRight compares the two counts. On the first round there is nothing
    // to remove, so the results are not looked at.
    wf::RemoveFile(inboxFolder + wf::kReceivedFileName);
    wf::RemoveFile(inboxFolder + wf::kAttachmentListName);
    return wf::ForceDirectories(inboxFolder);
  }

  // The Inbox holds each message once, in the server's order, as its record keeps it: the
  // sender, recipient, subject, date and body as sent, the identifier the list holds for it.
  bool InboxRight() const {
    const auto messages = ReadFolder(inboxFolder + wf::kMessageFileName);
    // The list is matched to the records by position, the first line belonging to the first
    // record.
    const auto ids = Lines(ReadAll(inboxFolder + wf::kReceivedFileName));
    if (messages.size() != static_cast<size_t>(kReceived) || ids.size() != messages.size()) {
      std::fprintf(stderr, "receive: %zu records and %zu identifiers, not %d\n", messages.size(),
                   ids.size(), kReceived);
      return false;
    }
    // Sorting brings equal identifiers side by side for adjacent_find. It is done on a copy
    // because the loop below needs ids in file order.
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      std::fprintf(stderr, "receive: an identifier listed twice\n");
      return false;
    }
    for (int i = 0; i < kReceived; ++i) {
      const auto& m = messages[static_cast<size_t>(i)];
      // Index 0 must hold m1, index 999 m1000, so a wrong order fails here too. The test for an
      // empty identifier is needed because an empty line in the list would equal an empty field in
      // the record.
      if (m.subject != Numbered("m", i + 1) || m.from != "Bob <bob@example.test>" ||
          m.to != kUser || m.date != "Mon, 1 Jan 2024 10:00:00 +0000" ||
          !(m.body == ReceivedBody(i + 1)) || m.messageId != ids[static_cast<size_t>(i)] ||
          m.messageId.empty()) {
        std::fprintf(stderr, "receive: record %d is not message m%d as sent\n", i + 1, i + 1);
        return false;
      }
    }
    return true;
  }

  // fetchmail's deliveries: through an MDA, one process a message appending to a file, as a
  // user's setup without a mail server runs it; or appended to a batch file with no process.
  enum class Delivery { Mda, Batch };
  std::string FetchmailOut() const { return folder + "fetchmail.out"; }

  bool PrepareFetchmail(int port, Delivery delivery) const {
    wf::RemoveFile(FetchmailOut());
    // fetchmail keeps the identifiers it has seen in this file; removing it starts each round from
    // the same state.
    wf::RemoveFile(folder + ".fetchids");
    const passwd* me = ::getpwuid(::getuid());
    const std::string deliver = delivery == Delivery::Mda
                                    ? "  mda \"cat >> '" + FetchmailOut() + "'\"\n"
                                    : "  bsmtp \"" + FetchmailOut() + "\"\n";
    // "keep" leaves the mail on the server for the series that follow, and "fetchall" takes
    // messages that an earlier run has already marked as seen. "no rewrite" stops fetchmail from
    // editing the address headers.
    const std::string rc = "set no syslog\npoll 127.0.0.1 service " + std::to_string(port) +
                           " protocol pop3 auth password\n  user \"" + kUser +
                           "\" there with password \"" + kPassword + "\" is \"" +
                           (me ? me->pw_name : "root") +
                           "\" here\n  sslproto '' keep fetchall no rewrite\n" + deliver;
    // fetchmail refuses a control file that others can read, hence the mode.
    return WriteAll(folder + "fetchmailrc", rc, 0600);
  }

  int RunFetchmail(Timing& timing) const {
    timing.Start();
    // FETCHMAILHOME keeps fetchmail's own files in the bench folder, apart from those of the user
    // running it. With --nodetach it stays in the foreground, so its end is the end of the run.
    const int code = RunProgram(
        {fetchmail, "-f", folder + "fetchmailrc", "-i", folder + ".fetchids", "--nodetach"}, "",
        folder + "fetchmail.log", {"FETCHMAILHOME=" + folder});
    timing.Stop();
    return code == 0 ? 0 : 5;
  }

  // Every message once in the output, found by its subject, each with its body.
  bool FetchmailRight() const {
    const std::string out = ReadAll(FetchmailOut());
    // Indexed by message number from 1; slot 0 stays unused.
    std::vector<int> seen(kReceived + 1, 0);
    size_t subjects = 0;
    for (size_t at = 0; (at = out.find("\nSubject: m", at)) != std::string::npos; ++at) {
      // The searched text is 11 characters long, line feed included, so the digits begin at offset
      // 11.
      const int n = std::atoi(out.c_str() + at + 11);
      // A number outside the range still adds to subjects, which makes the total wrong, but is
      // kept from indexing outside seen.
      if (n >= 1 && n <= kReceived) ++seen[static_cast<size_t>(n)];
      ++subjects;
    }
    bool ok = subjects == static_cast<size_t>(kReceived);
    for (int n = 1; n <= kReceived; ++n) {
      // An MDA is given LF line ends, a batch file keeps CR LF.
      const std::string body = "\nmessage " + std::to_string(n);
      // The line end is part of the search so that "message 1" is not found inside "message 10".
      ok = ok && seen[static_cast<size_t>(n)] == 1 &&
           (out.find(body + "\r\n") != std::string::npos ||
            out.find(body + "\n") != std::string::npos);
    }
    if (!ok)
      std::fprintf(stderr, "fetchmail: not every message delivered once (see %s)\n",
                   (folder + "fetchmail.log").c_str());
    return ok;
  }

  int RunPeer(int port, Timing& timing) const {
    std::vector<std::string> messages;
    timing.Start();
    const bool fetched = wf::bench::PipelinedPop3Fetch(port, kUser, kPassword, kReceived, messages);
    // The clock stops before the comparison, which is not part of fetching.
    timing.Stop();
    if (!fetched) return 5;
    // The fetched messages exist only in this child, so the comparison is made here and reported
    // as code 6; the check given to RunSeries for this peer has nothing left to do.
    return messages == delivered ? 0 : 6;  // byte for byte
  }
};

bool BenchReceive(const std::string& folder) {
  auto dovecot = std::make_unique<wf::test::DovecotServer>();
  if (!dovecot->Running()) {
    std::printf("receive: Dovecot not run (not installed, or it did not come up)\n");
    // A missing Dovecot skips the receive half without failing the program, while a folder or
    // delay line that can't be set up returns false.
    return true;
  }
  ReceiveBench bench;
  bench.folder = folder + "receive/";
  bench.boxPath = bench.folder;
  bench.inboxFolder = bench.folder + "box/Inbox/";
  bench.fetchmail = Which("fetchmail");
  if (!wf::ForceDirectories(bench.inboxFolder)) return false;
  // The mailbox is filled once for all the series, so no run may delete from it: the next would
  // find fewer than kReceived messages.
  for (int n = 1; n <= kReceived; ++n) {
    bench.delivered.push_back(wf::test::Mail(Numbered("m", n), ReceivedBody(n)));
    dovecot->Deliver(bench.delivered.back());
  }
  const int serverPort = PortOf(dovecot->Address());
  // Stands in front of the same server: its own port leads through the delay, serverPort goes
  // direct.
  DelayLine line(serverPort, kDelayMilliseconds);
  if (!line.Running()) return false;

  // port and through belong together: the server's port with nullptr, or the line's port with the
  // line. Mixed up, the round trips would be missing or counted on an unused line.
  auto client = [&](const char* name, int port, DelayLine* through) {
    return RunSeries(
        name, through, [&] { return bench.CleanBox(); },
        [&](Timing& timing) { return RoutineChild(true, port, 1, bench.boxPath, timing); },
        [&] { return bench.InboxRight(); });
  };
  auto fetchmail = [&](const char* name, int port, DelayLine* through,
                       ReceiveBench::Delivery delivery) {
    // Made by hand with ran false, so that it prints as not installed and the ratios that need it
    // print a dash.
    if (bench.fetchmail.empty()) return Series{name, {}, 0, false};
    return RunSeries(
        name, through, [&] { return bench.PrepareFetchmail(port, delivery); },
        [&](Timing& timing) { return bench.RunFetchmail(timing); },
        [&] { return bench.FetchmailRight(); });
  };
  auto peer = [&](const char* name, int port, DelayLine* through) {
    return RunSeries(
        name, through, [] { return true; },
        [&](Timing& timing) { return bench.RunPeer(port, timing); }, [] { return true; });
  };
  const Series loopClient = client("client, loopback", serverPort, nullptr);
  const Series loopFetchmail =
      fetchmail("fetchmail to an MDA, loopback", serverPort, nullptr, ReceiveBench::Delivery::Mda);
  const Series loopBatch = fetchmail("fetchmail to a batch file, loopback", serverPort, nullptr,
                                     ReceiveBench::Delivery::Batch);
  const Series loopPeer = peer("pipelining peer, loopback", serverPort, nullptr);
  const Series linkClient = client("client, 20 ms round trip", line.Port(), &line);
  const Series linkFetchmail = fetchmail("fetchmail to an MDA, 20 ms round trip", line.Port(),
                                         &line, ReceiveBench::Delivery::Mda);
  const Series linkPeer = peer("pipelining peer, 20 ms round trip", line.Port(), &line);

  const std::vector<const Series*> all = {&loopClient, &loopFetchmail, &loopBatch, &loopPeer,
                                          &linkClient, &linkFetchmail, &linkPeer};
  // A series that did not run is no failure; only one that ran and was wrong is.
  const bool ok =
      std::all_of(all.begin(), all.end(), [](const Series* s) { return !s->ran || s->median.ok; });
  std::printf(
      "receive: %d small messages from Dovecot, each stored once as sent%s; medians of "
      "up to %d runs (one where a run took over %.0f s)\n",
      kReceived, ok ? "" : " (A RUN WAS WRONG: see above)", Rounds(), kLongRunSeconds);
  PrintHeader();
  for (const Series* s : all) PrintSeries(*s);
  PrintRatio("time ratio client/fetchmail to an MDA, loopback", loopClient, loopFetchmail,
             "at most 0.15");
  PrintRatio("time ratio client/fetchmail to a batch file, loopback", loopClient, loopBatch, "-");
  PrintRatio("time ratio client/fetchmail to an MDA, link", linkClient, linkFetchmail, "-");
  PrintRatio("time ratio client/pipelining peer, link", linkClient, linkPeer, "at most 3");
  // Printed without the test that PrintRatio makes, so a side that was left out shows its default
  // of -1.
  std::printf(
      "  round trips client against the peer, link    %lld against %lld   (aim: at most "
      "30)\n",
      linkClient.median.roundTrips, linkPeer.median.roundTrips);
  return ok;
}

// -- Send ------------------------------------------------------------------------------------

std::string SentBody(int n) {
  return "body " + std::to_string(n) + "\r\n.a line that starts with a dot\r\nend\r\n";
}

// A message as a command-line sender is given it: its header complete, so that none is added.
std::string SentMessage(int n) {
  // The text doubles as the expected result: SinkGotEach compares what arrived with it byte for
  // byte, so it must come out the same on every call.
  return "From: alice <" + std::string(kUser) + ">\r\nTo: " + kBob +
         "\r\nSubject: " + Numbered("s", n) +
         "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + Numbered("s", n) +
         "@example.test>\r\n\r\n" + SentBody(n);
}

// The sink lives in the parent process and the runs send to it over a socket, which is why the
// checks can read the mail there after the child has gone.
struct SendBench {
  std::string folder;
  std::string boxPath;
  std::string outbox;  // the Outbox's message file
  std::string sentFolder;
  std::string msmtp;  // the program; empty when not installed
  // Borrowed from BenchSend, where the sink is declared first and so outlives this object.
  PipeliningSink* sink = nullptr;

  bool PrepareClient() {
    // Taken and dropped, so that mail left by an earlier run, perhaps a failed and unchecked one,
    // is not counted in this one.
    sink->Take();
    const std::string outboxFolder = boxPath + "box/Outbox/";
    wf::RemoveFile(sentFolder + wf::kMessageFileName);
    wf::RemoveFile(outboxFolder + wf::kSentJournalName);
    std::string records;
    // The Outbox is one file of records back to back, s1 to s200, written anew for each round
    // because a good run empties it.
    for (int n = 1; n <= kSent; ++n)
      records += wf::RecordText("message id", "", kBob, Numbered("s", n), "01/01/24", SentBody(n));
    return wf::ForceDirectories(outboxFolder) && wf::ForceDirectories(sentFolder) &&
           WriteAll(outbox, records);
  }

  // Each message reached the sink once, from the box to its recipient with its subject and
  // body; the Outbox is empty and Sent holds each, in order.
  bool ClientRight() const {
    const auto mails = sink->Take();
    std::vector<int> seen(kSent + 1, 0);
    for (const auto& mail : mails) {
      // Twelve characters with the CR LF in front, so the number starts at offset 12. A message
      // without such a subject gets n = 0 and is turned down by the range test.
      const size_t at = mail.data.find("\r\nSubject: s");
      const int n = at == std::string::npos ? 0 : std::atoi(mail.data.c_str() + at + 12);
      // Only the envelope, the subject and the body are compared, since the client writes the rest
      // of the header itself.
      if (n < 1 || n > kSent || mail.from != kUser || mail.to != std::vector<std::string>{kBob} ||
          mail.data.find("\r\n\r\n" + SentBody(n)) == std::string::npos) {
        std::fprintf(stderr, "send: a message arrived other than it was written\n");
        return false;
      }
      ++seen[static_cast<size_t>(n)];
    }
    for (int n = 1; n <= kSent; ++n)
      if (seen[static_cast<size_t>(n)] != 1) {
        std::fprintf(stderr, "send: message s%d arrived %d times\n", n,
                     seen[static_cast<size_t>(n)]);
        return false;
      }
    std::string left;
    // A missing Outbox file passes as empty, and so does one holding nothing but line feeds.
    if (wf::ReadWholeFile(outbox, left) && !wf::OnlyLineFeeds(left)) {
      std::fprintf(stderr, "send: the Outbox is not empty\n");
      return false;
    }
    const auto sent = ReadFolder(sentFolder + wf::kMessageFileName);
    bool ok = sent.size() == static_cast<size_t>(kSent);
    // The size is settled first, and a wrong one skips the loop, so the index n - 1 stays inside
    // sent.
    for (int n = 1; ok && n <= kSent; ++n) {
      const auto& m = sent[static_cast<size_t>(n - 1)];
      ok = m.subject == Numbered("s", n) && m.to == kBob && m.body == SentBody(n);
    }
    if (!ok) std::fprintf(stderr, "send: Sent holds %zu records, not each message\n", sent.size());
    return ok;
  }

  // Each message reached the sink once, the very bytes it was given.
  bool SinkGotEach(const char* who) const {
    const auto mails = sink->Take();
    // Counted by the full text. A message with a wrong sender or recipient is left out here but
    // still counts in mails.size().
    std::map<std::string, int> seen;
    for (const auto& mail : mails)
      if (mail.from == kUser && mail.to == std::vector<std::string>{kBob}) ++seen[mail.data];
    // The total together with one of each of the kSent different texts leaves no room for an
    // extra, a lost or a changed message.
    bool ok = mails.size() == static_cast<size_t>(kSent);
    for (int n = 1; ok && n <= kSent; ++n) ok = seen[SentMessage(n)] == 1;
    if (!ok) std::fprintf(stderr, "%s: not every message arrived once as given\n", who);
    return ok;
  }

  std::string MessageFile(int n) const { return folder + "message" + std::to_string(n) + ".eml"; }

  bool PrepareMsmtp(int port) const {
    sink->Take();
    // "from" sets the envelope sender that SinkGotEach expects, and the last line makes this
    // account the one used when the command names none.
    const std::string rc =
        "defaults\nsyslog off\nauth off\ntls off\n"
        "account bench\nhost 127.0.0.1\nport " +
        std::to_string(port) + "\nfrom " + kUser + "\naccount default : bench\n";
    if (!WriteAll(folder + "msmtprc", rc, 0600)) return false;
    for (int n = 1; n <= kSent; ++n)
      if (!WriteAll(MessageFile(n), SentMessage(n))) return false;
    return true;
  }

  int RunMsmtp(Timing& timing) const {
    timing.Start();
    // A process and a connection for each message, one after the other, so the starting of msmtp
    // is part of its time. The first failure ends the run.
    for (int n = 1; n <= kSent; ++n)
      if (RunProgram({msmtp, "-C", folder + "msmtprc", "--", kBob}, MessageFile(n),
                     folder + "msmtp.log") != 0)
        return 5;
    timing.Stop();
    return 0;
  }

  int RunPeer(int port, Timing& timing) const {
    std::vector<std::string> messages;
    // Built before the clock starts, so that only the sending is timed.
    for (int n = 1; n <= kSent; ++n) messages.push_back(SentMessage(n));
    timing.Start();
    const bool sent = wf::bench::PipelinedSmtpSend(port, kUser, kBob, messages);
    timing.Stop();
    return sent ? 0 : 5;
  }
};

bool BenchSend(const std::string& folder) {
  PipeliningSink sink;
  // Unlike an absent Dovecot, a sink that does not come up is a failure, as it belongs to the
  // bench itself.
  if (!sink.Running()) return false;
  SendBench bench;
  bench.folder = folder + "send/";
  bench.boxPath = bench.folder;
  bench.outbox = bench.folder + "box/Outbox/" + wf::kMessageFileName;
  bench.sentFolder = bench.folder + "box/Sent/";
  bench.msmtp = Which("msmtp");
  bench.sink = &sink;
  if (!wf::ForceDirectories(bench.folder)) return false;
  DelayLine line(sink.Port(), kDelayMilliseconds);
  if (!line.Running()) return false;

  auto client = [&](const char* name, int port, DelayLine* through) {
    return RunSeries(
        name, through, [&] { return bench.PrepareClient(); },
        [&](Timing& timing) { return RoutineChild(false, 1, port, bench.boxPath, timing); },
        [&] { return bench.ClientRight(); });
  };
  auto msmtp = [&](const char* name, int port, DelayLine* through) {
    // As in the receive half, an absent program gives a series marked as not run, not a failed
    // one.
    if (bench.msmtp.empty()) return Series{name, {}, 0, false};
    return RunSeries(
        name, through, [&] { return bench.PrepareMsmtp(port); },
        [&](Timing& timing) { return bench.RunMsmtp(timing); },
        [&] { return bench.SinkGotEach("msmtp"); });
  };
  auto peer = [&](const char* name, int port, DelayLine* through) {
    // The comma drops what was taken and hands RunSeries a true: clearing the sink is all the
    // preparation this peer needs.
    return RunSeries(
        name, through, [&] { return sink.Take(), true; },
        [&](Timing& timing) { return bench.RunPeer(port, timing); },
        [&] { return bench.SinkGotEach("pipelining peer"); });
  };
  const Series loopClient = client("client, loopback", sink.Port(), nullptr);
  const Series loopMsmtp = msmtp("msmtp a message, loopback", sink.Port(), nullptr);
  const Series loopPeer = peer("pipelining peer, loopback", sink.Port(), nullptr);
  const Series linkClient = client("client, 20 ms round trip", line.Port(), &line);
  const Series linkMsmtp = msmtp("msmtp a message, 20 ms round trip", line.Port(), &line);
  const Series linkPeer = peer("pipelining peer, 20 ms round trip", line.Port(), &line);

  const std::vector<const Series*> all = {&loopClient, &loopMsmtp, &loopPeer,
                                          &linkClient, &linkMsmtp, &linkPeer};
  // A series not run passes, so leaving some out with WF_BENCH_ONLY does not by itself change the
  // exit code.
  const bool ok =
      std::all_of(all.begin(), all.end(), [](const Series* s) { return !s->ran || s->median.ok; });
  std::printf(
      "send: %d messages to a sink that offers PIPELINING, each arrived once as written%s; "
      "medians of up to %d runs (one where a run took over %.0f s)\n",
      kSent, ok ? "" : " (A RUN WAS WRONG: see above)", Rounds(), kLongRunSeconds);
  PrintHeader();
  for (const Series* s : all) PrintSeries(*s);
  PrintRatio("time ratio client/msmtp, loopback", loopClient, loopMsmtp, "at most 0.03");
  PrintRatio("time ratio client/msmtp, link", linkClient, linkMsmtp, "-");
  PrintRatio("time ratio client/pipelining peer, link", linkClient, linkPeer, "at most 1.5");
  std::printf("  round trips client against the peer, link    %lld against %lld\n",
              linkClient.median.roundTrips, linkPeer.median.roundTrips);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    // Code 2 is kept for a wrong call; a folder that can't be made and a wrong result both give 1.
    return 2;
  }
  // Writing to a connection or pipe whose other end has closed then returns an error instead of
  // ending the process. The forked runs inherit this.
  std::signal(SIGPIPE, SIG_IGN);
  // The closing slash is needed, as both halves append "receive/" or "send/" directly.
  const std::string folder = std::string(argv[1]) + "/link/";
  if (!wf::ForceDirectories(folder)) {
    std::fprintf(stderr, "cannot make %s\n", folder.c_str());
    return 1;
  }
  std::printf(
      "link: the delay line adds %d ms each way; a round trip is a connection made or a "
      "turn of the dialogue (the client sending again after the server's bytes reached "
      "it, with none of them still on the line); the fixed pauses are left out\n",
      kDelayMilliseconds);
  bool ok = BenchReceive(folder);
  // BenchSend stands first so that it runs even after a failed receive; with ok in front, && would
  // skip it.
  ok = BenchSend(folder) && ok;
  return ok ? 0 : 1;
}
