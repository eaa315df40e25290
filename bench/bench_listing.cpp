// Reading and parsing a folder of 100,000 messages into messageList, side by side with
// grep -c on the same file: time as a ratio to grep's, peak memory as a multiple of the file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/FileLayer.h"

#include "store/WfMessage.h"

namespace {

constexpr int kMessages = 100000;
constexpr int kRounds = 5;
constexpr int kBodyLines = 26;
constexpr std::string_view kLine =
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod.\r\n";

class QuietNotifier final : public wf::Notifier {
 public:
  void MessageBox(const std::string&, const std::string& text, wf::NoticeIcon) override {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  void ShowMessage(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
};

// About 2 KB a message, in the writers' format, with the LF runs that deletes and copies leave.
bool Generate(const std::string& path, long long& size) {
  wf::File file = wf::File::Open(path, wf::OpenMode::Create);
  if (!file.IsOpen()) return false;
  std::string chunk;
  size = 0;
  for (int i = 0; i < kMessages; ++i) {
    std::string body;
    for (int k = 0; k < kBodyLines; ++k) body += kLine;
    const std::string number = std::to_string(i);
    body.append("Message ").append(number);
    std::string id = "<";
    id.append(number).append("@example.test>");
    std::string subject = "Subject number ";
    subject.append(number);
    chunk += wf::RecordText(id, "Ann <ann@example.test>", "bob@example.test", subject, "22.12.2026",
                            body);
    if (i % 7 == 0) chunk += "\n\n";
    if (chunk.size() > (1u << 22) || i + 1 == kMessages) {
      if (!file.Write(chunk)) return false;
      size += static_cast<long long>(chunk.size());
      chunk.clear();
    }
  }
  return file.Close();
}

struct Measure {
  double seconds = 0;
  long maxRssKb = 0;
  bool ok = false;
};

// Runs child in a process of its own, so that its peak memory is its own. The child may report
// the seconds of the work it timed itself through the pipe; otherwise the wall time counts.
template <typename Child>
Measure InChild(Child child) {
  Measure m;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return m;
  const auto begin = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return m;
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::_exit(child(pipeFds[1]));
  }
  ::close(pipeFds[1]);
  double timed = -1;
  const bool reported = ::read(pipeFds[0], &timed, sizeof timed) == sizeof timed;
  ::close(pipeFds[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return m;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  m.seconds = reported ? timed : wall;
  m.maxRssKb = usage.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// Every message holds its six texts as written, the last one's checked byte for byte.
bool Listed(const std::vector<std::unique_ptr<wf::TWfMessage>>& messageList) {
  for (const auto& m : messageList)
    if (m->messageId.empty() || m->from.empty() || m->to.empty() || m->subject.empty() ||
        m->date.empty() || m->body.empty())
      return false;
  const wf::TWfMessage& last = *messageList.back();
  const std::string number = std::to_string(kMessages - 1);
  const std::string_view body = last.body;
  return last.messageId == "<" + number + "@example.test>" &&
         last.subject == "Subject number " + number && last.from == "Ann <ann@example.test>" &&
         last.to == "bob@example.test" && last.date == "22.12.2026" &&
         body.size() == kBodyLines * kLine.size() + 8 + number.size() &&
         body.substr(body.size() - 8 - number.size()) == "Message " + number;
}

// Times the read and the parse only: freeing the list at the end is not part of a listing.
int ParseChild(const std::string& path, int report) {
  const auto begin = std::chrono::steady_clock::now();
  auto data = std::make_shared<wf::FileBytes>();
  if (!wf::ReadWholeFile(path, *data)) return 2;
  QuietNotifier notifier;
  std::vector<std::unique_ptr<wf::TWfMessage>> messageList;
  const bool complete = wf::ParseMessageFile(
      std::move(data), notifier, [&](auto message) { messageList.push_back(std::move(message)); });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (::write(report, &seconds, sizeof seconds) != sizeof seconds) return 4;
  return complete && messageList.size() == kMessages && Listed(messageList) ? 0 : 3;
}

// Fresh memory of the file's size, made and zeroed by the kernel: what any copy of the file
// into messages costs on this machine before a byte is copied.
int FreshMemoryChild(long long size, int report) {
  const auto begin = std::chrono::steady_clock::now();
  void* memory = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (memory == MAP_FAILED) return 2;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  return ::write(report, &seconds, sizeof seconds) == sizeof seconds ? 0 : 4;
}

// Its count goes to a file: with output to /dev/null, grep stops at the first match.
int GrepChild(const std::string& path, int) {
  if (!std::freopen((path + ".count").c_str(), "w", stdout)) return 2;
  ::execlp("grep", "grep", "-c", "beginofmessagewf", path.c_str(), static_cast<char*>(nullptr));
  return 127;
}

Measure Median(std::vector<Measure> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
  Measure m = runs[runs.size() / 2];
  for (const auto& r : runs) {
    m.maxRssKb = std::max(m.maxRssKb, r.maxRssKb);
    m.ok = m.ok && r.ok;
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/" + wf::kMessageFileName;
  long long size = 0;
  if (!Generate(path, size)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  InChild([&](int fd) { return GrepChild(path, fd); });  // brings the file into the page cache
  std::vector<Measure> parse, grep, fresh;
  for (int round = 0; round < kRounds; ++round) {
    grep.push_back(InChild([&](int fd) { return GrepChild(path, fd); }));
    parse.push_back(InChild([&](int fd) { return ParseChild(path, fd); }));
    fresh.push_back(InChild([&](int fd) { return FreshMemoryChild(size, fd); }));
  }
  const Measure p = Median(parse);
  const Measure g = Median(grep);
  const Measure f = Median(fresh);
  const double mb = static_cast<double>(size) / (1 << 20);
  std::printf("listing: %d messages, %.1f MB, median of %d rounds%s\n", kMessages, mb, kRounds,
              p.ok && g.ok ? "" : " (a run failed)");
  std::printf("  read+parse into messageList  %8.3f s  peak %7.1f MB = %.2f x file\n", p.seconds,
              p.maxRssKb / 1024.0, p.maxRssKb * 1024.0 / static_cast<double>(size));
  std::printf("  grep -c beginofmessagewf     %8.3f s  peak %7.1f MB\n", g.seconds,
              g.maxRssKb / 1024.0);
  std::printf("  fresh memory of the file's size %6.3f s  (this machine's floor for a copy)\n",
              f.seconds);
  std::printf("  time ratio parse/grep        %8.2f   (aim: at most 1.5)\n", p.seconds / g.seconds);
  std::printf("  memory / file size           %8.2f   (aim: at most 2.5)\n",
              p.maxRssKb * 1024.0 / static_cast<double>(size));
  return 0;
}
