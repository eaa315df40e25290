/*
 * Gives tests two ways to run writes out of room: a small tmpfs mounted over a folder, and a
 * forked child with a file size limit. The constructor either mounts or records a reason, and
 * mounted_ then decides whether Fill writes and whether the destructor unmounts. The limit is set
 * in the child alone, so the test process keeps its own.
 */
#include "tests/support/FullDisk.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wf::test {

FullDisk::FullDisk(std::string folder, long long bytes) : folder_(std::move(folder)) {
  if (::geteuid() != 0) {
    whyNot_ = "mounting a small file system needs root";
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    whyNot_ = "the system refused to mount a tmpfs on " + folder_ + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

FullDisk::~FullDisk() {
  // A plain unmount fails while a file in the folder is still open; the lazy detach then takes the
  // mount off the path at once.
  if (mounted_ && ::umount2(folder_.c_str(), 0) != 0) ::umount2(folder_.c_str(), MNT_DETACH);
}

long long FullDisk::BlockSize() const {
  struct statvfs stats {};
  if (::statvfs(folder_.c_str(), &stats) != 0) return 4096;
  return static_cast<long long>(stats.f_bsize);
}

bool FullDisk::Fill() {
  if (!mounted_) return false;
  const std::string filler = folder_ + "/filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string chunk(16 * 1024, 'f');
  bool full = false;
  while (true) {
    // A write that fits only in part returns a short count and the loop goes on, so only a failing
    // write ends it. With 128 KiB free, eight chunks fit and the ninth fails.
    ssize_t put = ::write(fd, chunk.data(), chunk.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      full = errno == ENOSPC;
      break;
    }
  }
  ::close(fd);
  struct statvfs stats {};
  return full && ::statvfs(folder_.c_str(), &stats) == 0 && stats.f_bavail == 0;
}

::testing::AssertionResult RunUnderFileSizeLimit(long long limit,
                                                 const std::function<bool()>& step) {
  // The child leaves through _exit, so exit handlers and buffered output copied from the parent
  // don't run twice.
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "cannot fork: " << std::strerror(errno);
  if (child == 0) {
    // A write past the limit then fails with EFBIG instead of killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit sizeLimit{static_cast<rlim_t>(limit), RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &sizeLimit);
    ::_exit(step() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child)
    return ::testing::AssertionFailure() << "lost the child process";
  if (!WIFEXITED(status))
    return ::testing::AssertionFailure() << "the child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) != 0)
    return ::testing::AssertionFailure()
           << "the step in the child under a file size limit of " << limit << " bytes failed";
  return ::testing::AssertionSuccess();
}

}  // namespace wf::test
