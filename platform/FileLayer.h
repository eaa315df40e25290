#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace wf {

inline constexpr char kPathSeparator = '/';

bool FileExists(const std::string& path);  // exists and is not a folder
bool DirectoryExists(const std::string& path);
bool CreateDir(const std::string& path);         // one level
bool ForceDirectories(const std::string& path);  // with every missing folder above it
bool RemoveFile(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);
std::string GetCurrentDir();
bool SetCurrentDir(const std::string& path);

enum class OpenMode {
  Read,      // an existing file, for reading
  Write,     // an existing file, for writing, not truncated, positioned at its start
  Create,    // a new empty file for writing (an existing one is emptied once it is held)
  Append,    // an existing file or a new empty one, for writing at its end; never emptied
  CreateNew  // a file that does not exist yet (never another's file, never through a link)
};

// A file's bytes as read, in memory of their own that nothing fills before the read does. Big
// files go to memory the kernel may back with huge pages, which the read fills without faulting
// 4 KiB at a time. Read-only once read; moves, never copies.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }

 private:
  friend class File;
  // Drops the bytes held and makes room for capacity new ones; false when there is no memory.
  bool Reserve(size_t capacity);
  void Release();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // the length of the anonymous mapping data_ begins; 0 when malloc'ed
};

// An open file of the client. Every open takes an exclusive advisory lock that lasts as long as
// the object, so a second open of the same file by the client fails instead of interleaving
// with the first: at once, or once waitMilliseconds have passed without the holder letting go.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static File Open(const std::string& path, OpenMode mode, int waitMilliseconds = 0);

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  bool Size(long long& size) const;
  bool SeekEnd();
  bool SeekStart();
  // Reads the whole file from its start, big files in pieces side by side; the bytes actually
  // read are the data and the position is left after them.
  bool ReadAll(std::string& data);
  bool ReadAll(FileBytes& data);
  // Writes every byte of data at the current position; false if any could not be written.
  bool Write(std::string_view data);
  // Cuts the file back to size bytes (takes back a record that was only partly written).
  bool Truncate(long long size);
  // Forces what was written onto the disk.
  bool Flush();
  // Closes and releases the lock; false when the close itself reported a failure.
  bool Close();

 private:
  friend bool AppendOrTakeBack(File& file, std::string_view data, bool created);

  int fd_ = -1;
  std::string path_;
};

// Opens a file to add to its end: the existing one (waiting for its lock as File::Open does),
// or a new one where none exists, which is never another's file made in the meantime. A file
// removed while we waited for it is made anew. existed says which was opened (or, on failure,
// last tried), so that the caller can name the failure and knows whether it made the file.
File OpenToAppend(const std::string& path, bool& existed, int waitMilliseconds = 0);

// Adds data at the end of a file held open for writing, with one write, and forces it onto the
// disk. When any of that fails, nothing of data stays: the file is cut back to its old length,
// which needs no free space (a rewrite of the whole file could not be made on a full disk), or
// removed and closed when the caller made it for this data (created).
bool AppendOrTakeBack(File& file, std::string_view data, bool created);

// Opens (locked), reads whole and closes. False when the file cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& data);
bool ReadWholeFile(const std::string& path, FileBytes& data);

// Both paths name one existing file (the same file through two spellings or links).
bool SameFile(const std::string& a, const std::string& b);

enum class ReplaceResult { Ok, CreateFailed, WriteFailed };

// Writes data to path + ".tmp", flushes it, renames it over path and flushes the folder, so
// that path names at every instant either the old file or the complete new one. On failure the
// temporary file is removed and path is left as it was.
ReplaceResult ReplaceFileAtomically(const std::string& path, std::string_view data);

// A process-wide lock for one path, for work that spans more than one open of a file. Work that
// keeps one File open over its whole span needs none: the File's lock already keeps out every
// other open, the client's own and other processes'.
std::unique_lock<std::mutex> LockPath(const std::string& path);

namespace testing {

// Busy: an open found the file held by another and is about to wait for it; failing it ends the
// wait at once.
enum class FileOp { Open, Create, Write, Flush, Rename, Remove, CreateDir, Busy };

// Makes the chosen operations fail, for failures a test cannot make the disk produce.
// The hook sees the operation and the path; it returns true to fail it. Empty: no faults.
// It is called on the thread doing the operation, with no lock of the file layer's held, so
// that it may wait for another thread's file work (it must then be safe to call from several).
void SetFileFault(std::function<bool(FileOp op, const std::string& path)> fault);

}  // namespace testing
}  // namespace wf
