#include "platform/FileLayer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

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
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Reads up to size bytes at offset into into; done is how many came before the file ended (it
// may have shrunk since its size was taken).
bool ReadUpToAt(int fd, char* into, size_t size, size_t offset, size_t& done) {
  done = 0;
  while (done < size) {
    ssize_t got = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return true;
}

// From this size on a read goes to memory of huge pages, in whole ones.
constexpr size_t kHugePage = size_t{2} << 20;
// From this size on a read is split into pieces read side by side: filling fresh memory is bound
// by one core's page faults, not by the copy.
constexpr size_t kPiecewiseRead = size_t{16} << 20;
constexpr unsigned kMaxPieces = 4;

// Reads the first size bytes of the file into into, in pieces of whole huge pages, each in a
// thread of its own. done: the bytes up to the first piece the file ended in.
bool ReadPieces(int fd, char* into, size_t size, size_t& done) {
  struct Piece {
    size_t from = 0;
    size_t size = 0;
    size_t done = 0;
    bool ok = false;
  };
  const unsigned count =
      size < kPiecewiseRead ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxPieces);
  const size_t step = (size / count + kHugePage - 1) / kHugePage * kHugePage;
  std::vector<Piece> pieces;
  for (size_t from = 0; from < size; from += step)
    pieces.push_back({from, std::min(step, size - from)});
  auto read = [&](Piece& piece) {
    piece.ok = ReadUpToAt(fd, into + piece.from, piece.size, piece.from, piece.done);
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < pieces.size(); ++i) {
    try {
      threads.emplace_back(read, std::ref(pieces[i]));
    } catch (const std::system_error&) {
      read(pieces[i]);  // no thread to be had: read it here
    }
  }
  if (!pieces.empty()) read(pieces[0]);
  for (auto& thread : threads) thread.join();
  done = 0;
  for (const Piece& piece : pieces) {
    if (!piece.ok) return false;
    done += piece.done;
    if (piece.done < piece.size) break;  // the file shrank: what was read up to here is the data
  }
  return true;
}

}  // namespace

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

FileBytes::~FileBytes() { Release(); }

void FileBytes::Release() {
  if (mapped_ > 0)
    ::munmap(data_, mapped_);
  else
    std::free(data_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

bool FileBytes::Reserve(size_t capacity) {
  Release();
  if (capacity == 0) return true;
  if (capacity >= kHugePage) {
    const size_t length = (capacity + kHugePage - 1) / kHugePage * kHugePage;
    void* memory =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) {
      ::madvise(memory, length, MADV_HUGEPAGE);  // without huge pages it is only slower
      data_ = static_cast<char*>(memory);
      mapped_ = length;
      return true;
    }
  }
  data_ = static_cast<char*>(std::malloc(capacity));
  return data_ != nullptr;
}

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

std::string GetCurrentDir() {
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  return error ? std::string() : current.string();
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

bool File::Size(long long& size) const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  size = st.st_size;
  return true;
}

bool File::SeekEnd() { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_END) >= 0; }

bool File::SeekStart() { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0; }

bool File::ReadAll(std::string& data) {
  data.clear();
  long long size = 0;
  if (!Size(size)) return false;
  data.resize(static_cast<size_t>(size));
  size_t done = 0;
  if (!ReadPieces(fd_, data.data(), data.size(), done) ||
      ::lseek(fd_, static_cast<off_t>(done), SEEK_SET) < 0) {
    data.clear();
    return false;
  }
  data.resize(done);
  return true;
}

bool File::ReadAll(FileBytes& data) {
  data.Release();
  long long size = 0;
  if (!Size(size) || !data.Reserve(static_cast<size_t>(size))) return false;
  if (!ReadPieces(fd_, data.data_, static_cast<size_t>(size), data.size_) ||
      ::lseek(fd_, static_cast<off_t>(data.size_), SEEK_SET) < 0) {
    data.Release();
    return false;
  }
  return true;
}

bool File::Write(std::string_view data) {
  if (fd_ < 0 || Faulted(testing::FileOp::Write, path_)) return false;
  size_t done = 0;
  while (done < data.size()) {
    size_t chunk = std::min<size_t>(data.size() - done, 1u << 30);
    ssize_t put = ::write(fd_, data.data() + done, chunk);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(put);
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

bool AppendOrTakeBack(File& file, std::string_view data, bool created) {
  long long before = 0;
  if (!file.IsOpen() || !file.Size(before)) return false;
  if (file.SeekEnd() && file.Write(data) && file.Flush()) return true;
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

bool ReadWholeFile(const std::string& path, std::string& data) {
  File file = File::Open(path, OpenMode::Read);
  return file.IsOpen() && file.ReadAll(data);
}

bool ReadWholeFile(const std::string& path, FileBytes& data) {
  File file = File::Open(path, OpenMode::Read);
  return file.IsOpen() && file.ReadAll(data);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_ino == second.st_ino && first.st_dev == second.st_dev;
}

ReplaceResult ReplaceFileAtomically(const std::string& path, std::string_view data) {
  const std::string temporary = path + ".tmp";
  File file = File::Open(temporary, OpenMode::Create);
  if (!file.IsOpen()) return ReplaceResult::CreateFailed;
  bool written = file.Write(data) && file.Flush();
  written = file.Close() && written;
  if (!written || !RenameFile(temporary, path)) {
    ::unlink(temporary.c_str());
    return ReplaceResult::WriteFailed;
  }
  FlushFolder(ParentOf(path));
  return ReplaceResult::Ok;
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

}  // namespace testing
}  // namespace wf
