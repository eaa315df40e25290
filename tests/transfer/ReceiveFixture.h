#pragma once

// A receive into a temporary box folder, run on this thread, and what it left on the disk.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Pauses.h"

#include "store/FolderFiles.h"
#include "store/WfMessage.h"

#include "transfer/GetMessThread.h"
#include "transfer/Limits.h"

#include "tests/support/Recorders.h"
#include "tests/support/RecordingView.h"
#include "tests/support/TempDir.h"
#include "tests/transfer/TestServers.h"

namespace wf::test {

// Looks again every millisecond until done holds; false once a bound that only a hung receive
// reaches has passed.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ReceiveFixture : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(inboxFolder); }

  TMailBox Box(const std::string& pop) const {
    return TMailBox({"box", DovecotServer::kUser, DovecotServer::kPassword, pop, "127.0.0.1:1", "n",
                     dir.path()},
                    deleteFromServer);
  }

  // A receive of the box on the server pop (of no box when withBox is false), through makePop3,
  // or the real client with maxMessageBytes as its size bound when that is empty.
  void RunOn(const std::string& pop, CancelToken cancel = nullptr, bool withBox = true) {
    TransferContext context;
    if (withBox) context.box = Box(pop);
    context.makePop3 = makePop3;
    if (!context.makePop3 && maxMessageBytes != kMaxMessageBytes)
      context.makePop3 = [this](CancelToken token) {
        return MakeCurlPop3Client(std::move(token), {}, maxMessageBytes);
      };
    context.view = &view;
    context.notifier = &notifier;
    context.pauses = &pauses;
    context.listFolderAgain = [this] { ++listings; };
    context.cancel = std::move(cancel);
    context.clock = clock;
    TGetMessThread thread(std::move(context));
    thread.SetGetMess(true);
    thread.Execute();
  }

  std::vector<TWfMessage> Inbox() const {
    std::vector<TWfMessage> messages;
    RecordingNotifier quiet;
    ParseMessageFile(ReadFileBytes(inboxPath), quiet,
                     [&](std::unique_ptr<TWfMessage> message) { messages.push_back(*message); });
    EXPECT_TRUE(quiet.notices.empty()) << "Inbox file damaged";
    return messages;
  }

  std::vector<std::string> Subjects() const {
    std::vector<std::string> subjects;
    for (const auto& message : Inbox()) subjects.push_back(message.subject);
    return subjects;
  }

  std::vector<std::string> ListLines() const {
    std::vector<std::string> lines;
    std::string data = ReadFileBytes(listPath);
    size_t start = 0;
    while (start < data.size()) {
      size_t end = data.find('\n', start);
      lines.push_back(data.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // Anything at the download's name, a dangling link included.
  bool TemporaryFileLeft() const {
    struct stat st {};
    return ::lstat((inboxFolder + kRetrievedFileName).c_str(), &st) == 0;
  }

  static long long StatusKb(const std::string& field) {
    std::string status = ReadFileBytes("/proc/self/status");
    size_t at = status.find(field);
    return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + field.size());
  }

  // A receive in a child process against the server that makeServer starts there, with the
  // child's peak memory measured over what it held before the receive (the server's few
  // buffers count too). Forking first keeps any thread from holding a lock across the fork.
  // What the child showed and what the server was sent come back; the files are on the disk.
  struct Measured {
    bool finished = false;
    long long peakGrowth = -1;  // bytes
    std::vector<Notice> notices;
    std::vector<std::string> commands;
    std::string address;  // the server's
  };
  Measured RunMeasured(const std::function<std::unique_ptr<ScriptedPop3>()>& makeServer) {
    const std::string report = dir / "measured";
    pid_t child = ::fork();
    if (child == 0) {
      auto server = makeServer();
      // Resets the peak to what is resident now; without it the peak so far is the base.
      std::ofstream("/proc/self/clear_refs") << "5";
      const long long before = std::min(StatusKb("VmHWM:"), StatusKb("VmRSS:"));
      RunOn(server->Address());
      const long long peak = StatusKb("VmHWM:");
      const auto commands = server->Commands();
      const std::string address = server->Address();
      server.reset();
      std::ofstream out(report);
      out << address << "\n" << (peak - before) * 1024 << "\n" << commands.size() << "\n";
      for (const auto& command : commands) out << command << "\n";
      for (const auto& notice : notifier.notices)
        out << (notice.kind == Notice::Box ? notice.caption : "") << "\t" << notice.text << "\n";
      out.close();
      ::_exit(0);
    }
    Measured measured;
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return measured;
    measured.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::ifstream in(report);
    std::string line;
    std::getline(in, measured.address);
    if (std::getline(in, line)) measured.peakGrowth = std::stoll(line);
    size_t commands = 0;
    if (std::getline(in, line)) commands = std::stoul(line);
    for (size_t i = 0; i < commands && std::getline(in, line); ++i)
      measured.commands.push_back(line);
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t');
      const std::string caption = line.substr(0, tab);
      const std::string text = line.substr(tab + 1);
      measured.notices.push_back(caption.empty()
                                     ? PlainMessage(text)
                                     : Notice{Notice::Box, caption, text, NoticeIcon::Error});
    }
    return measured;
  }

  TempDir dir;
  const std::string inboxFolder = dir / "box/Inbox/";
  const std::string inboxPath = inboxFolder + kMessageFileName;
  const std::string listPath = inboxFolder + kReceivedFileName;
  RecordingNotifier notifier;
  RecordingView view;
  NoPauses pauses;
  int listings = 0;
  Pop3Factory makePop3;  // the real client when empty
  long long maxMessageBytes = kMaxMessageBytes;
  bool deleteFromServer = false;  // the box's "Delete messages from the server"
  std::function<std::chrono::steady_clock::time_point()> clock;  // the steady clock when empty
};

}  // namespace wf::test
