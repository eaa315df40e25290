#pragma once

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

// An open file of the client. Every open takes an exclusive, non-blocking advisory lock that
// lasts as long as the object, so a second open of the same file by the client fails at once
// instead of interleaving with the first.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static File Open(const std::string& path, OpenMode mode);

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  bool Size(long long& size) const;
  bool SeekEnd();
  bool SeekStart();
  // Reads the whole file from its start; the bytes actually read are the data.
  bool ReadAll(std::string& data);
  // Writes every byte of data at the current position; false if any could not be written.
  bool Write(std::string_view data);
  // Cuts the file back to size bytes (takes back a record that was only partly written).
  bool Truncate(long long size);
  // Forces what was written onto the disk.
  bool Flush();
  // Closes and releases the lock; false when the close itself reported a failure.
  bool Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Opens (locked), reads whole and closes. False when the file cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& data);

enum class ReplaceResult { Ok, CreateFailed, WriteFailed };

// Writes data to path + ".tmp", flushes it, renames it over path and flushes the folder, so
// that path names at every instant either the old file or the complete new one. On failure the
// temporary file is removed and path is left as it was.
ReplaceResult ReplaceFileAtomically(const std::string& path, std::string_view data);

// A process-wide lock for one path, for work that spans more than one open of a file (a send
// reads the Outbox, talks to the server, then replaces it; a save must not fall in between).
std::unique_lock<std::mutex> LockPath(const std::string& path);

namespace testing {

enum class FileOp { Open, Create, Write, Flush, Rename, Remove, CreateDir };

// Makes the chosen operations fail, for failures a test cannot make the disk produce.
// The hook sees the operation and the path; it returns true to fail it. Empty: no faults.
void SetFileFault(std::function<bool(FileOp op, const std::string& path)> fault);

}  // namespace testing
}  // namespace wf
