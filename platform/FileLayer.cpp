#include "platform/FileLayer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace wf {
namespace {

using FaultHook = std::function<bool(testing::FileOp, const std::string&)>;

std::mutex faultMutex;
std::shared_ptr<const FaultHook> fileFault;

bool Faulted(testing::FileOp op, const std::string& path) {
  std::shared_ptr<const FaultHook> hook;
  {
    std::lock_guard lock(faultMutex);
    hook = fileFault;
  }
  // Called outside the mutex: a hook may wait for another thread's file operation.
  return hook && (*hook)(op, path);
}

// The path still names the file held open as fd.
bool NamesHeldFile(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         named.st_ino == held.st_ino && named.st_dev == held.st_dev;
}

std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of(kPathSeparator);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool FlushFolder(const std::string& folder) {
  if (Faulted(testing::FileOp::Flush, folder)) return false;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Reads up to size bytes at offset into into; done is how many came before the file ended (it
// may have shrunk since its size was taken).
bool ReadUpToAt(int fd, char* into, size_t size, long long offset, size_t& done) {
  done = 0;
  while (done < size) {
    ssize_t got = ::pread(fd, into + done, std::min<size_t>(size - done, size_t{1} << 30),
                          static_cast<off_t>(offset + static_cast<long long>(done)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t put = ::write(fd, data + done, std::min<size_t>(size - done, size_t{1} << 30));
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

// The kernel copies from the page cache fastest into memory that lies as the file's bytes do
// within a cache line: a window keeps the byte at file offset x at an address equal to x modulo
// this, and reads up to page boundaries of the file.
constexpr size_t kReadAlign = 64;
constexpr size_t kPage = 4096;

// Memory of its own, not filled before a read fills it.
char* NewBuffer(size_t size) {
  return static_cast<char*>(::operator new[](size, std::align_val_t{kPage}));
}
void DeleteBuffer(char* buffer) { ::operator delete[](buffer, std::align_val_t{kPage}); }

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDir(const std::string& path) {
  if (Faulted(testing::FileOp::CreateDir, path)) return false;
  return !path.empty() && ::mkdir(path.c_str(), 0777) == 0;
}

bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == kPathSeparator) trimmed.pop_back();
  if (DirectoryExists(trimmed)) return true;
  std::string parent = ParentOf(trimmed);
  if (parent != trimmed && !DirectoryExists(parent) && !ForceDirectories(parent)) return false;
  return CreateDir(trimmed) || DirectoryExists(trimmed);
}

bool RemoveFile(const std::string& path) {
  if (Faulted(testing::FileOp::Remove, path)) return false;
  return ::unlink(path.c_str()) == 0;
}

bool RenameFile(const std::string& from, const std::string& to) {
  if (Faulted(testing::FileOp::Rename, from)) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string FileInFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == kPathSeparator) return folder + name;
  return folder + kPathSeparator + name;
}

std::string GetCurrentDir() {
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  return error ? std::string() : current.string();
}

std::string UserHomeFolder() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : std::string();
}

bool SetCurrentDir(const std::string& path) { return ::chdir(path.c_str()) == 0; }

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { Close(); }

File File::Open(const std::string& path, OpenMode mode, int waitMilliseconds) {
  File file;
  const bool creates = mode == OpenMode::Create || mode == OpenMode::CreateNew;
  auto op = creates ? testing::FileOp::Create : testing::FileOp::Open;
  if (path.empty() || Faulted(op, path)) return file;
  int flags = O_CLOEXEC | (mode == OpenMode::Read ? O_RDONLY : O_RDWR);
  if (mode == OpenMode::Create || mode == OpenMode::Append) flags |= O_CREAT;
  if (mode == OpenMode::CreateNew) flags |= O_CREAT | O_EXCL;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMilliseconds, 0));
  // Another holder is asked again in short steps until it lets go or the wait is over.
  auto lock = [&](int fd) {
    auto step = std::chrono::milliseconds(1);
    bool told = false;
    while (true) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      if (errno == EWOULDBLOCK && !told) {
        told = true;
        if (Faulted(testing::FileOp::Busy, path)) return false;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(step, deadline - now));
      step = std::min(step * 2, std::chrono::milliseconds(16));
    }
  };
  // A file replaced by a rename while we waited for its lock is not the file the path names
  // any more; open the path again until the locked file is the named one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return file;
    struct stat held {};
    if (::fstat(fd, &held) != 0 || S_ISDIR(held.st_mode) || !lock(fd)) {
      ::close(fd);
      return file;
    }
    if (NamesHeldFile(fd, path)) {
      // Emptying a new file only once it is held keeps another holder's data safe.
      if (mode == OpenMode::Create && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return file;
      }
      if (mode == OpenMode::Append && ::lseek(fd, 0, SEEK_END) < 0) {
        ::close(fd);
        return file;
      }
      file.fd_ = fd;
      file.path_ = path;
      return file;
    }
    ::close(fd);
  }
  return file;
}

// What the file layer's own operations need of a File: a descriptor opened otherwise than by
// File::Open (a folder, a file read without its lock) given to one, and the one it holds.
struct FileAccess {
  static File Adopt(int fd, std::string path) {
    File file;
    file.fd_ = fd;
    file.path_ = std::move(path);
    return file;
  }
  static int Fd(const File& file) { return file.fd_; }
};

File File::OpenShared(const std::string& path) {
  if (path.empty() || Faulted(testing::FileOp::Open, path)) return File();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return File();
  File file = FileAccess::Adopt(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) file.Close();
  return file;
}

bool File::Size(long long& size) const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  size = st.st_size;
  return true;
}

namespace {
long long Nanoseconds(const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }
}  // namespace

bool File::Stamp(FileStamp& stamp) const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  stamp = {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
           static_cast<long long>(st.st_size), Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
  return true;
}

long long FileClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return Nanoseconds(now);
}

bool File::SeekEnd() { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_END) >= 0; }

bool File::SeekStart() { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0; }

bool File::ReadAt(long long offset, char* into, size_t size, size_t& done) const {
  done = 0;
  return fd_ >= 0 && offset >= 0 && !Faulted(testing::FileOp::Read, path_) &&
         ReadUpToAt(fd_, into, size, offset, done);
}

bool File::ReadAll(std::string& data) {
  data.clear();
  long long size = 0;
  if (!Size(size)) return false;
  data.resize(static_cast<size_t>(size));
  size_t done = 0;
  if (!ReadAt(0, data.data(), data.size(), done) ||
      ::lseek(fd_, static_cast<off_t>(done), SEEK_SET) < 0) {
    data.clear();
    return false;
  }
  data.resize(done);
  return true;
}

bool File::Write(std::string_view data) {
  if (fd_ < 0 || Faulted(testing::FileOp::Write, path_)) return false;
  return WriteAll(fd_, data.data(), data.size());
}

bool File::Write(std::initializer_list<WritePiece> pieces) {
  for (const WritePiece& piece : pieces) {
    const bool written =
        piece.file ? CopyFrom(*piece.file, piece.offset, piece.length) : Write(piece.text);
    if (!written) return false;
  }
  return true;
}

bool File::CopyFrom(const File& source, long long offset, long long length) {
  if (fd_ < 0 || source.fd_ < 0 || offset < 0 || length < 0 ||
      Faulted(testing::FileOp::Write, path_))
    return false;
  long long done = 0;
  // Page cache to page cache, written at this file's position, which moves on with it.
  bool inKernel = !Faulted(testing::FileOp::CopyRange, path_);
  while (inKernel && done < length) {
    loff_t from = offset + done;
    const ssize_t copied =
        ::copy_file_range(source.fd_, &from, fd_, nullptr,
                          static_cast<size_t>(std::min(length - done, 1LL << 30)), 0);
    if (copied > 0) {
      done += copied;
    } else if (copied == 0) {
      return false;  // the source ended early
    } else if (errno != EINTR) {
      // Refused (another file system, an old kernel) or failed: the loop below goes on from
      // here, and fails in turn where the failure is real.
      inKernel = false;
    }
  }
  if (done == length) return true;
  const std::unique_ptr<char[], void (*)(char*)> buffer(NewBuffer(kCopyBuffer), DeleteBuffer);
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<long long>(length - done, kCopyBuffer));
    size_t got = 0;
    if (!ReadUpToAt(source.fd_, buffer.get(), want, offset + done, got) || got == 0 ||
        !WriteAll(fd_, buffer.get(), got))
      return false;
    done += static_cast<long long>(got);
  }
  return true;
}

bool File::Truncate(long long size) {
  return fd_ >= 0 && size >= 0 && ::ftruncate(fd_, static_cast<off_t>(size)) == 0 &&
         ::lseek(fd_, 0, SEEK_END) >= 0;
}

bool File::Flush() {
  if (fd_ < 0 || Faulted(testing::FileOp::Flush, path_)) return false;
  return ::fsync(fd_) == 0;
}

bool File::Close() {
  if (fd_ < 0) return true;
  bool ok = ::close(fd_) == 0;  // closing releases the lock
  fd_ = -1;
  return ok;
}

File OpenToAppend(const std::string& path, bool& existed, int waitMilliseconds) {
  // A file removed while we waited for it (a send that took the last message out of the
  // Outbox), or one another made just before us, is tried again the other way.
  for (int attempt = 0; attempt < 4; ++attempt) {
    existed = FileExists(path);
    File file = existed ? File::Open(path, OpenMode::Write, waitMilliseconds)
                        : File::Open(path, OpenMode::CreateNew);
    if (file.IsOpen()) {
      if (!file.SeekEnd()) file.Close();
      return file;
    }
    if (FileExists(path) == existed) break;
  }
  return File();
}

FileWindow::FileWindow(const File& file, long long from, size_t capacity)
    : file_(file),
      initial_(std::max<size_t>(capacity, 1)),
      capacity_(initial_),
      buffer_(NewBuffer(capacity_)) {
  offset_ = std::max(from, 0LL);
  data_ = buffer_.get() + Lead(offset_);
}

void FileWindow::Release::operator()(char* buffer) const { DeleteBuffer(buffer); }

size_t FileWindow::Lead(long long at) const {
  return initial_ >= kPage ? static_cast<size_t>(at) % kReadAlign : 0;
}

bool FileWindow::More(long long keep) {
  if (failed_) return false;
  keep = std::clamp(keep, offset_, end());
  const size_t kept = static_cast<size_t>(end() - keep);
  const size_t lead = Lead(keep);
  const char* from = data_ + (keep - offset_);
  // Each read brings at least half of the first buffer, or half of what is kept when more is.
  const size_t room = std::max<size_t>(std::max(initial_, kept) / 2, 1);
  if (capacity_ - std::min(capacity_, lead + kept) < room) {
    size_t capacity = lead + kept + room;
    if (capacity >= kPage) capacity = (capacity + kPage - 1) / kPage * kPage;
    std::unique_ptr<char[], Release> bigger(NewBuffer(capacity));
    if (kept > 0) std::memcpy(bigger.get() + lead, from, kept);
    buffer_ = std::move(bigger);
    capacity_ = capacity;
  } else if (kept > 0) {
    std::memmove(buffer_.get() + lead, from, kept);
  }
  data_ = buffer_.get() + lead;
  size_ = kept;
  offset_ = keep;
  const long long at = end();
  size_t want = capacity_ - lead - kept;
  // A read that ends on a page boundary of the file leaves the next one aligned.
  if (want >= 2 * kPage) {
    const long long pageEnd = (at + static_cast<long long>(want)) / kPage * kPage;
    if (pageEnd > at) want = static_cast<size_t>(pageEnd - at);
  }
  size_t got = 0;
  if (!file_.ReadAt(at, buffer_.get() + lead + kept, want, got)) {
    failed_ = true;
    return false;
  }
  size_ += got;
  return got > 0;
}

bool AppendOrTakeBack(File& file, std::initializer_list<WritePiece> pieces, bool created) {
  long long before = 0;
  if (!file.IsOpen() || !file.Size(before)) return false;
  if (file.SeekEnd() && file.Write(pieces) && file.Flush()) return true;
  // Cutting back takes no free space, so it succeeds on a full disk too.
  if (file.Truncate(before)) ::fsync(file.fd_);
  if (created) {
    // Made for this data and held since, so nobody else's bytes are in it.
    const std::string path = file.Path();
    const bool ours = NamesHeldFile(file.fd_, path) && RemoveFile(path);
    file.Close();
    if (ours) FlushFolder(ParentOf(path));
  }
  return false;
}

void AppendEachOrTakeBack(File& file, const std::vector<std::string_view>& texts, bool created,
                          std::vector<bool>& stayed) {
  stayed.assign(texts.size(), false);
  long long start = 0;
  if (!file.IsOpen() || !file.Size(start) || !file.SeekEnd()) return;
  long long end = start;
  bool any = false;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (file.Write(texts[i])) {
      stayed[i] = true;
      any = true;
      end += static_cast<long long>(texts[i].size());
      continue;
    }
    // A text cut part way must not stay in front of the next one.
    if (!file.Truncate(end)) {
      for (size_t j = 0; j <= i; ++j) stayed[j] = false;
      any = false;
      break;
    }
  }
  if (any && file.Flush()) return;
  stayed.assign(texts.size(), false);
  if (file.Truncate(start)) ::fsync(file.fd_);
  if (created) {
    const std::string path = file.Path();
    const bool ours = NamesHeldFile(file.fd_, path) && RemoveFile(path);
    file.Close();
    if (ours) FlushFolder(ParentOf(path));
  }
}

AppendResult AppendToFile(const std::string& path, std::string_view data, int waitMilliseconds) {
  bool existed = false;
  File file = OpenToAppend(path, existed, waitMilliseconds);
  if (!file.IsOpen()) return existed ? AppendResult::OpenFailed : AppendResult::CreateFailed;
  return AppendOrTakeBack(file, data, !existed) ? AppendResult::Ok : AppendResult::WriteFailed;
}

bool ReadWholeFile(const std::string& path, std::string& data) {
  File file = File::Open(path, OpenMode::Read);
  return file.IsOpen() && file.ReadAll(data);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_ino == second.st_ino && first.st_dev == second.st_dev;
}

namespace {

// Takes away a shadow that a crashed replace left behind, or that someone planted: only once its
// lock is ours (a held one is another replacer's at work) and only the name itself, so that a
// link, symbolic or hard, loses its name and never its target's bytes. False when it stays.
bool RemoveStaleShadow(const std::string& temporary) {
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A symbolic link is refused by the open; its name goes without anything to lock.
    struct stat link {};
    if (errno == ELOOP && ::lstat(temporary.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      return ::unlink(temporary.c_str()) == 0 || errno == ENOENT;
    return errno == ENOENT;
  }
  bool removed = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat held {};
    struct stat named {};
    const bool same = ::fstat(fd, &held) == 0 && ::lstat(temporary.c_str(), &named) == 0 &&
                      held.st_ino == named.st_ino && held.st_dev == named.st_dev;
    // Another replacer may have renamed it away and made a new one meanwhile: left to it.
    removed = same ? ::unlink(temporary.c_str()) == 0 : ::access(temporary.c_str(), F_OK) != 0;
  }
  ::close(fd);
  return removed;
}

}  // namespace

ReplaceResult ReplaceFileAtomically(const std::string& path,
                                    std::initializer_list<WritePiece> pieces,
                                    Durability durability) {
  const bool durable = durability == Durability::Durable;
  const std::string temporary = path + ".tmp";
  // Made anew, exclusively: never an existing file (nor one a link names) written through.
  File file = File::Open(temporary, OpenMode::CreateNew);
  for (int attempt = 0; !file.IsOpen() && attempt < 4; ++attempt) {
    struct stat left {};
    if (Faulted(testing::FileOp::Create, temporary) || ::lstat(temporary.c_str(), &left) != 0 ||
        !RemoveStaleShadow(temporary))
      return ReplaceResult::CreateFailed;
    file = File::Open(temporary, OpenMode::CreateNew);
  }
  if (!file.IsOpen()) return ReplaceResult::CreateFailed;
  // Renamed while still held: a replacer that finds the shadow would otherwise take it for a
  // crash's and remove it, or write its own in its place, between our close and our rename.
  const bool written = file.Write(pieces) && (!durable || file.Flush());
  if (!written || !RenameFile(temporary, path)) {
    ::unlink(temporary.c_str());
    file.Close();
    return ReplaceResult::WriteFailed;
  }
  file.Close();  // flushed already, when durable: the bytes are on the disk under path
  if (durable) FlushFolder(ParentOf(path));
  return ReplaceResult::Ok;
}

bool PathTaken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

std::function<void(const std::string&)>& BeforeFolderFileOpen() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// Both are whole paths with every link resolved, so the letters alone tell.
bool Below(const std::string& folder, const std::string& path) {
  const std::string prefix = folder == "/" ? folder : folder + kPathSeparator;
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

FolderRead ReadFileInFolder(const std::string& folder, const std::string& path, size_t limit,
                            std::string& bytes) {
  bytes.clear();
  const CString realFolder(::realpath(folder.c_str(), nullptr));
  const CString realFile(::realpath(path.c_str(), nullptr));
  if (!realFolder || !realFile) return FolderRead::Refused;
  const std::string base = realFolder.get();
  const std::string name = realFile.get();
  if (!Below(base, name)) return FolderRead::Refused;
  // A second name may lie outside: a hard link is another way in to a file, unseen by realpath.
  struct stat before {};
  if (::stat(name.c_str(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_nlink != 1) {
    return FolderRead::Refused;
  }
  if (static_cast<unsigned long long>(before.st_size) > limit) return FolderRead::TooLarge;
  if (BeforeFolderFileOpen()) BeforeFolderFileOpen()(name);
  if (Faulted(testing::FileOp::Open, name)) return FolderRead::Refused;
  // Non-blocking, so that a FIFO put in the file's place since the check cannot hold the open.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return FolderRead::Refused;
  const File file = FileAccess::Adopt(fd, name);
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !S_ISREG(after.st_mode) || after.st_nlink != 1 ||
      after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return FolderRead::Refused;
  }
  // A folder on the way swapped for a link since realpath would show in the opened file's name.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string opened(4096, '\0');
  const ssize_t length = ::readlink(link.c_str(), opened.data(), opened.size());
  if (length > 0 && static_cast<size_t>(length) < opened.size()) {
    opened.resize(static_cast<size_t>(length));
    if (!Below(base, opened)) return FolderRead::Refused;
  }
  // One byte past the limit tells a file that grew since it was measured.
  size_t capacity = static_cast<size_t>(after.st_size) + 1;
  if (capacity > limit + 1) capacity = limit + 1;
  bytes.resize(capacity);
  size_t got = 0;
  for (;;) {
    size_t done = 0;
    if (!file.ReadAt(static_cast<long long>(got), bytes.data() + got, bytes.size() - got, done)) {
      bytes.clear();
      return FolderRead::Refused;
    }
    got += done;
    if (got < bytes.size() || bytes.size() > limit) break;
    bytes.resize(std::min(limit + 1, bytes.size() * 2));
  }
  bytes.resize(got);
  if (got > limit) {
    bytes.clear();
    return FolderRead::TooLarge;
  }
  return FolderRead::Ok;
}

namespace {

constexpr mode_t kPrivateFolder = S_IRWXU;
constexpr mode_t kPrivateFile = S_IRUSR | S_IWUSR;

// Another user who could write the file could have planted it; one who could read it knows it.
bool OursAlone(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Makes the missing folders of folder, each 0700 whatever the umask.
bool MakePrivateFolders(const std::string& folder) {
  for (size_t end = 1; end <= folder.size(); ++end) {
    if (end < folder.size() && folder[end] != kPathSeparator) continue;
    const std::string part = folder.substr(0, end);
    if (Faulted(testing::FileOp::CreateDir, part)) return false;
    if (::mkdir(part.c_str(), kPrivateFolder) == 0) {
      if (::chmod(part.c_str(), kPrivateFolder) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

int OpenFolder(const std::string& folder) {
  if (Faulted(testing::FileOp::Open, folder)) {
    errno = EACCES;
    return -1;
  }
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens name in the held folder to read, never through a link: file and st are set only for a
// plain file of the user's alone (Ok).
PrivateRead OpenPrivateFile(const File& folder, const std::string& name, File& file,
                            struct stat& st) {
  const int folderFd = FileAccess::Fd(folder);
  if (folderFd < 0) return PrivateRead::Unusable;
  const std::string path = FileInFolder(folder.Path(), name);
  if (Faulted(testing::FileOp::Open, path)) return PrivateRead::Unusable;
  const int fd =
      ::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? PrivateRead::Missing : PrivateRead::Unusable;
  File opened = FileAccess::Adopt(fd, path);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !OursAlone(st)) return PrivateRead::Unusable;
  file = std::move(opened);
  return PrivateRead::Ok;
}

}  // namespace

PrivateFolder PrivateFolder::Open(const std::string& folder, bool createMissing) {
  PrivateFolder opened;
  int fd = OpenFolder(folder);
  if (fd < 0 && errno == ENOENT && createMissing && MakePrivateFolders(folder)) {
    fd = OpenFolder(folder);
  }
  if (fd < 0) return opened;
  File held = FileAccess::Adopt(fd, folder);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (!OursAlone(st) && ::fchmod(fd, kPrivateFolder) != 0)) {
    return opened;
  }
  opened.wasOpenToOthers_ = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  opened.folder_ = std::move(held);
  return opened;
}

PrivateRead PrivateFolder::ReadBounded(const std::string& name, size_t limit,
                                       std::string& bytes) const {
  bytes.clear();
  File file;
  struct stat st {};
  if (const PrivateRead opened = OpenPrivateFile(folder_, name, file, st);
      opened != PrivateRead::Ok)
    return opened;
  if (st.st_nlink != 1 || static_cast<unsigned long long>(st.st_size) > limit)
    return PrivateRead::Unusable;
  // One byte past the limit tells a file that grew since it was measured.
  bytes.resize(limit + 1);
  size_t got = 0;
  for (;;) {
    size_t done = 0;
    if (!file.ReadAt(static_cast<long long>(got), bytes.data() + got, bytes.size() - got, done)) {
      bytes.clear();
      return PrivateRead::Unusable;
    }
    if (done == 0) break;
    got += done;
    if (got == bytes.size()) break;
  }
  bytes.resize(got);
  if (got > limit) {
    bytes.clear();
    return PrivateRead::Unusable;
  }
  return PrivateRead::Ok;
}

bool PrivateFolder::RenameAside(const std::string& name, const std::string& aside) const {
  const int folder = FileAccess::Fd(folder_);
  if (folder < 0 || Faulted(testing::FileOp::Rename, FileInFolder(folder_.Path(), name)))
    return false;
  if (::renameat(folder, name.c_str(), folder, aside.c_str()) != 0) return false;
  if (!Faulted(testing::FileOp::Flush, folder_.Path())) ::fsync(folder);
  return true;
}

bool PrivateFolder::Replace(const std::string& aside, const std::string& name,
                            std::string_view bytes) const {
  const int folder = FileAccess::Fd(folder_);
  if (folder < 0) return false;
  const std::string asidePath = FileInFolder(folder_.Path(), aside);
  if (Faulted(testing::FileOp::Create, asidePath)) return false;
  // Only the client writes here, and a folder of the user's alone lets nobody else plant one:
  // a file under aside is a crash's leftover (or a link), never written through.
  ::unlinkat(folder, aside.c_str(), 0);
  const int fd = ::openat(folder, aside.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFile);
  if (fd < 0) return false;
  File file = FileAccess::Adopt(fd, asidePath);
  bool written = ::fchmod(fd, kPrivateFile) == 0 && file.Write(bytes) && file.Flush();
  written = file.Close() && written;
  if (written && !Faulted(testing::FileOp::Rename, asidePath) &&
      ::renameat(folder, aside.c_str(), folder, name.c_str()) == 0) {
    if (!Faulted(testing::FileOp::Flush, folder_.Path())) ::fsync(folder);
    return true;
  }
  ::unlinkat(folder, aside.c_str(), 0);
  return false;
}

PrivateRead PrivateFolder::ReadExact(const std::string& name, unsigned char* into,
                                     size_t size) const {
  File file;
  struct stat st {};
  if (const PrivateRead opened = OpenPrivateFile(folder_, name, file, st);
      opened != PrivateRead::Ok)
    return opened;
  size_t done = 0;
  if (!file.ReadAt(0, reinterpret_cast<char*>(into), size, done) || done != size) {
    return PrivateRead::Unusable;
  }
  // A file of any other length is damaged.
  char extra = 0;
  if (!file.ReadAt(static_cast<long long>(size), &extra, 1, done) || done != 0) {
    return PrivateRead::Unusable;
  }
  return PrivateRead::Ok;
}

bool PrivateFolder::CreateByLink(const std::string& aside, const std::string& name,
                                 std::string_view bytes) const {
  const int folder = FileAccess::Fd(folder_);
  if (folder < 0) return false;
  const std::string asidePath = FileInFolder(folder_.Path(), aside);
  if (Faulted(testing::FileOp::Create, asidePath)) return false;
  const int fd = ::openat(folder, aside.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFile);
  if (fd < 0) return false;
  File file = FileAccess::Adopt(fd, asidePath);
  bool written = ::fchmod(fd, kPrivateFile) == 0 && file.Write(bytes) && file.Flush();
  written = file.Close() && written;
  bool published = false;
  if (written && !Faulted(testing::FileOp::Link, FileInFolder(folder_.Path(), name))) {
    published = ::linkat(folder, aside.c_str(), folder, name.c_str(), 0) == 0 || errno == EEXIST;
  }
  ::unlinkat(folder, aside.c_str(), 0);
  return published;
}

std::unique_lock<std::mutex> LockPath(const std::string& path) {
  static std::mutex registryMutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code error;
  auto key = std::filesystem::absolute(path, error).lexically_normal().string();
  if (error) key = path;
  std::mutex* mutex;
  {
    std::lock_guard lock(registryMutex);
    auto& slot = registry[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    mutex = slot.get();
  }
  return std::unique_lock<std::mutex>(*mutex);
}

namespace testing {

void SetFileFault(std::function<bool(FileOp, const std::string&)> fault) {
  auto hook = fault ? std::make_shared<const FaultHook>(std::move(fault)) : nullptr;
  std::lock_guard lock(faultMutex);
  fileFault = std::move(hook);
}

void SetBeforeFolderFileOpen(std::function<void(const std::string& file)> hook) {
  BeforeFolderFileOpen() = std::move(hook);
}

}  // namespace testing
}  // namespace wf
