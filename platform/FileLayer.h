#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wf {

inline constexpr char kPathSeparator = '/';

bool FileExists(const std::string& path);  // exists and is not a folder
bool DirectoryExists(const std::string& path);
bool CreateDir(const std::string& path);         // one level
bool ForceDirectories(const std::string& path);  // with every missing folder above it
bool RemoveFile(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);
std::string GetCurrentDir();
// The file called name in folder; an empty folder is the current one.
std::string FileInFolder(const std::string& folder, const std::string& name);
bool SetCurrentDir(const std::string& path);

// The user's home folder as the user database names it; empty when it names none.
std::string UserHomeFolder();

enum class OpenMode {
  Read,      // an existing file, for reading
  Write,     // an existing file, for writing, not truncated, positioned at its start
  Create,    // a new empty file for writing (an existing one is emptied once it is held)
  Append,    // an existing file or a new empty one, for writing at its end; never emptied
  CreateNew  // a file that does not exist yet (never another's file, never through a link)
};

struct WritePiece;

// What tells one state of a file from another without reading it: which file it is, its size,
// and when its bytes and its inode last changed (nanoseconds since the epoch). No process can
// set the change time back, so a file whose stamp is the same and whose change time lies before
// a moment has not been written since that moment.
struct FileStamp {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = -1;
  long long modified = 0;
  long long changed = 0;
  bool operator==(const FileStamp&) const = default;
};

// Now on the clock the file system stamps changes with, in its coarse ticks (nanoseconds since
// the epoch): a change made from here on is stamped with this or later.
long long FileClockNow();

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
  // An existing file (no folder) to read without its lock: for a file the client writes no
  // more, which other processes may read at the same time.
  static File OpenShared(const std::string& path);

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  bool Size(long long& size) const;
  bool Stamp(FileStamp& stamp) const;
  bool SeekEnd();
  bool SeekStart();
  // Reads up to size bytes from offset on, leaving the position as it is; done says how many
  // came before the file ended. Every read of a file goes through here.
  bool ReadAt(long long offset, char* into, size_t size, size_t& done) const;
  // Reads the whole file from its start; the bytes actually read are the data and the position
  // is left after them.
  bool ReadAll(std::string& data);
  // Writes every byte of data at the current position; false if any could not be written.
  bool Write(std::string_view data);
  // Writes the pieces one after the other at the current position.
  bool Write(std::initializer_list<WritePiece> pieces);
  // Cuts the file back to size bytes (takes back a record that was only partly written).
  bool Truncate(long long size);
  // Forces what was written onto the disk.
  bool Flush();
  // Closes and releases the lock; false when the close itself reported a failure.
  bool Close();

 private:
  friend bool AppendOrTakeBack(File& file, std::initializer_list<WritePiece> pieces, bool created);
  friend void AppendEachOrTakeBack(File& file, const std::vector<std::string_view>& texts,
                                   bool created, std::vector<bool>& stayed);
  friend struct FileAccess;  // the file layer's own operations on descriptors
  bool CopyFrom(const File& source, long long offset, long long length);

  int fd_ = -1;
  std::string path_;
};

// Bytes for a writer: a text, or length bytes of an open file from offset on. A range goes from
// file to file in the kernel, never through memory of ours, except where the kernel refuses
// (another file system, say): then through one buffer of kCopyBuffer bytes.
inline constexpr size_t kCopyBuffer = 128 * 1024;
struct WritePiece {
  std::string_view text;
  const File* file = nullptr;
  long long offset = 0;
  long long length = 0;

  // Implicit: a text is the common piece.
  WritePiece(std::string_view t) : text(t) {}
  WritePiece(const char* t) : text(t) {}
  WritePiece(const std::string& t) : text(t) {}
  WritePiece(const File& from, long long at, long long count)
      : file(&from), offset(at), length(count) {}
};

// Bytes read on through a window: data() holds size() bytes, those from offset() on. A reader
// moves it on with More, keeping only what it still needs, so that a file of any size goes
// through a window the size of what is kept plus one read.
class ByteWindow {
 public:
  virtual ~ByteWindow() = default;
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  long long offset() const { return offset_; }
  long long end() const { return offset_ + static_cast<long long>(size_); }
  // Drops the bytes before keep (between offset() and end()) and adds the ones after end().
  // False when none came: at the end of the bytes, or when a read failed (failed()).
  virtual bool More(long long keep) = 0;
  bool failed() const { return failed_; }

 protected:
  const char* data_ = nullptr;
  size_t size_ = 0;
  long long offset_ = 0;
  bool failed_ = false;
};

// Bytes already in memory, all at once.
class MemoryWindow final : public ByteWindow {
 public:
  explicit MemoryWindow(std::string_view bytes) {
    data_ = bytes.data();
    size_ = bytes.size();
  }
  bool More(long long) override { return false; }
};

// A file read from an offset on through one buffer that is reused, and grows only while more
// is kept than half of it holds, so that a record of any size still fits. The buffer is never
// filled before a read fills it. A big buffer keeps each byte where the copy from the page cache
// is fastest (at the address of its file offset modulo a cache line) and reads up to page
// boundaries of the file.
class FileWindow final : public ByteWindow {
 public:
  static constexpr size_t kCapacity = 128 * 1024;
  // The file stays open, and unchanged in size and place, as long as the window reads it.
  // capacity: the first buffer's size (a tiny one makes every record straddle refills).
  FileWindow(const File& file, long long from, size_t capacity = kCapacity);
  bool More(long long keep) override;

 private:
  struct Release {
    void operator()(char* buffer) const;
  };
  size_t Lead(long long at) const;
  const File& file_;
  size_t initial_;
  size_t capacity_;
  std::unique_ptr<char[], Release> buffer_;
};

// Opens a file to add to its end: the existing one (waiting for its lock as File::Open does),
// or a new one where none exists, which is never another's file made in the meantime. A file
// removed while we waited for it is made anew. existed says which was opened (or, on failure,
// last tried), so that the caller can name the failure and knows whether it made the file.
File OpenToAppend(const std::string& path, bool& existed, int waitMilliseconds = 0);

// Adds the pieces at the end of a file held open for writing and forces them onto the disk.
// When any of that fails, nothing of them stays: the file is cut back to its old length, which
// needs no free space (a rewrite of the whole file could not be made on a full disk), or removed
// and closed when the caller made it for these bytes (created).
bool AppendOrTakeBack(File& file, std::initializer_list<WritePiece> pieces, bool created);
inline bool AppendOrTakeBack(File& file, std::string_view data, bool created) {
  return AppendOrTakeBack(file, {WritePiece(data)}, created);
}

// Adds several texts at the end of a file held open for writing, each by a write of its own, and
// forces them onto the disk once. A text whose write fails is cut back alone (which needs no free
// space) and the next goes on where it began; when the forcing fails, the file is cut back to its
// old length and none of them stays. stayed[i] tells whether texts[i] is in the file. A file the
// caller made for these bytes (created) is removed and closed when none stayed.
void AppendEachOrTakeBack(File& file, const std::vector<std::string_view>& texts, bool created,
                          std::vector<bool>& stayed);

enum class AppendResult { Ok, OpenFailed, CreateFailed, WriteFailed };

// Adds data at the end of the file at path, made when missing, by OpenToAppend and
// AppendOrTakeBack, so that a failure leaves nothing of data. The file is let go before this
// returns: a caller tells a failure without holding it.
AppendResult AppendToFile(const std::string& path, std::string_view data, int waitMilliseconds = 0);

// Opens (locked), reads whole and closes. False when the file cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& data);

// Both paths name one existing file (the same file through two spellings or links).
bool SameFile(const std::string& a, const std::string& b);

enum class ReplaceResult { Ok, CreateFailed, WriteFailed };

// Durable: the new file and its folder are forced onto the disk before the replace returns, so
// that a crash leaves the old file or the whole new one. Shown: for a file read back only while
// the client runs (a page in the view), which must never be seen half written but need not
// outlive a crash; it saves the two flushes.
enum class Durability { Durable, Shown };

// Writes the pieces to path + ".tmp", flushes it, renames it over path and flushes the folder,
// so that path names at every instant either the old file or the complete new one (Shown leaves
// out both flushes). On failure the temporary file is removed and path is left as it was. The
// temporary file is always made anew (O_EXCL): whatever bears its name (a crash's leftover, a
// symbolic or hard link) loses the name once its lock is free and is never written through; one
// that another replace holds fails this one (CreateFailed).
ReplaceResult ReplaceFileAtomically(const std::string& path,
                                    std::initializer_list<WritePiece> pieces,
                                    Durability durability = Durability::Durable);
inline ReplaceResult ReplaceFileAtomically(const std::string& path, std::string_view data,
                                           Durability durability = Durability::Durable) {
  return ReplaceFileAtomically(path, {WritePiece(data)}, durability);
}

// Anything on disk under path, a dangling link included.
bool PathTaken(const std::string& path);

enum class FolderRead { Ok, Refused, TooLarge };

// Reads the file at path when, with every link resolved, it is a regular file below folder with
// no other name (a hard link could be a way in to a file outside) and holds at most limit bytes.
// Nothing else is ever opened (no device, FIFO or socket), and the open cannot block; what was
// opened is checked again to be the file that was checked. TooLarge reads nothing; Refused and
// TooLarge leave bytes empty. Taken without a lock: nothing of the client writes such a file.
FolderRead ReadFileInFolder(const std::string& folder, const std::string& path, size_t limit,
                            std::string& bytes);

enum class PrivateRead { Ok, Missing, Unusable };

// A folder of the user's alone (0700), held open, so that what is done in it is done in the
// folder that was checked, whatever is renamed meanwhile. A folder of someone else is never
// used; one of the user's that others may enter (made under the umask by an older version) is
// closed to them.
class PrivateFolder {
 public:
  // Made, with every missing folder above it (each 0700 whatever the umask), when missing and
  // createMissing is set. Not open (IsOpen false) when it cannot be used.
  static PrivateFolder Open(const std::string& folder, bool createMissing);
  bool IsOpen() const { return folder_.IsOpen(); }

  // Reads the file name in the folder: not through a link, never waiting on something that is
  // not a file, and only a regular file of the user's that nobody else may read or write, of
  // exactly size bytes (any other is Unusable). Read without a lock: such a file never changes
  // once it exists, and a locked open would make two clients starting at once miss each other's.
  PrivateRead ReadExact(const std::string& name, unsigned char* into, size_t size) const;
  // Writes bytes into a new file aside (0600), forces it onto the disk and gives it the name
  // name by a link, which never replaces an existing file: when two writers race, both end with
  // the one file that won. aside loses its name either way. True when name is there after it.
  bool CreateByLink(const std::string& aside, const std::string& name,
                    std::string_view bytes) const;
  // Reads the file name in the folder as ReadExact does (a plain file of the user's alone, with
  // no second name), of at most limit bytes (a longer one is Unusable).
  PrivateRead ReadBounded(const std::string& name, size_t limit, std::string& bytes) const;
  // Writes bytes into a new file aside (0600, made anew: a leftover of that name is removed
  // first), forces it onto the disk and renames it over name, then forces the folder: name holds
  // the old bytes or the whole new ones at every instant. On failure aside is removed and name is
  // left as it was.
  bool Replace(const std::string& aside, const std::string& name, std::string_view bytes) const;
  // Gives the file name the name aside instead (an older file under aside goes). False when
  // name could not be renamed.
  bool RenameAside(const std::string& name, const std::string& aside) const;
  // Others could write into the folder when it was opened (it has been closed to them since):
  // what it held then may have been put there by someone else.
  bool WasOpenToOthers() const { return wasOpenToOthers_; }

 private:
  File folder_;
  bool wasOpenToOthers_ = false;
};

// A process-wide lock for one path, for work that spans more than one open of a file. Work that
// keeps one File open over its whole span needs none: the File's lock already keeps out every
// other open, the client's own and other processes'.
std::unique_lock<std::mutex> LockPath(const std::string& path);

namespace testing {

// Busy: an open found the file held by another and is about to wait for it; failing it ends the
// wait at once. CopyRange: the kernel's copy from file to file is refused, so that the bytes go
// through memory instead (failing it fails no write).
// Read: any read of an open file. Link: a new name given to a file by a link.
enum class FileOp {
  Open,
  Create,
  Write,
  Flush,
  Rename,
  Remove,
  CreateDir,
  Busy,
  CopyRange,
  Read,
  Link
};

// Makes the chosen operations fail, for failures a test cannot make the disk produce.
// The hook sees the operation and the path; it returns true to fail it. Empty: no faults.
// It is called on the thread doing the operation, with no lock of the file layer's held, so
// that it may wait for another thread's file work (it must then be safe to call from several).
void SetFileFault(std::function<bool(FileOp op, const std::string& path)> fault);

// Called by ReadFileInFolder with the file's resolved name after its checks and before its open,
// where a test puts what a race could put in the file's place. Empty: nothing is called.
void SetBeforeFolderFileOpen(std::function<void(const std::string& file)> hook);

}  // namespace testing
}  // namespace wf
