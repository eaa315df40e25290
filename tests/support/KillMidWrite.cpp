#include "tests/support/KillMidWrite.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wf::test {
namespace {

int reachedLimit = -1;  // the child's end of the pipe to the parent

// The kernel raises this when a write would go past the limit, before the write returns: the
// child tells the parent and never goes on.
void StopInTheWrite(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t told = ::write(reachedLimit, &byte, 1);
  while (true) ::pause();
}

}  // namespace

::testing::AssertionResult KillInWriteAtFileSize(long long limit,
                                                 const std::function<void()>& step) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0)
    return ::testing::AssertionFailure() << "no pipe: " << std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "cannot fork: " << std::strerror(errno);
  if (child == 0) {
    ::close(pipeEnds[0]);
    reachedLimit = pipeEnds[1];
    struct sigaction action {};
    action.sa_handler = StopInTheWrite;
    ::sigaction(SIGXFSZ, &action, nullptr);
    rlimit sizeLimit{static_cast<rlim_t>(limit), RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &sizeLimit);
    step();
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  char byte = 0;
  ssize_t got;
  do {
    got = ::read(pipeEnds[0], &byte, 1);
  } while (got < 0 && errno == EINTR);
  ::close(pipeEnds[0]);
  if (got == 1) ::kill(child, SIGKILL);
  int status = 0;
  if (::waitpid(child, &status, 0) != child)
    return ::testing::AssertionFailure() << "lost the child process";
  if (got != 1)
    return ::testing::AssertionFailure()
           << "the step ended without a write reaching " << limit << " bytes";
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
    return ::testing::AssertionFailure() << "the child did not die of the kill";
  return ::testing::AssertionSuccess();
}

}  // namespace wf::test
