#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "tests/support/FullDisk.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

TEST(FileLayer, SecondOpenOfAHeldFileFailsWhateverTheMode) {
  TempDir dir;
  const auto path = dir / "message.wfmg";
  WriteFileBytes(path, "kept");
  File held = File::Open(path, OpenMode::Write);
  ASSERT_TRUE(held.IsOpen());
  for (auto mode : {OpenMode::Read, OpenMode::Write, OpenMode::Create}) {
    EXPECT_FALSE(File::Open(path, mode).IsOpen());
  }
  EXPECT_EQ(ReadFileBytes(path), "kept");  // a refused Create empties nothing
  held.Close();
  EXPECT_TRUE(File::Open(path, OpenMode::Read).IsOpen());
}

// The holder lets go only once the waiting open has begun; a holder that renames a new file over
// the path first leaves the waiter with the new file, not the one it first opened.
TEST(FileLayer, WaitingOpenTakesTheLockOnceItIsReleased) {
  struct Case {
    const char* name;
    bool replaceFirst;
    const char* expected;
  };
  const Case cases[] = {{"released", false, "old"}, {"replaced, then released", true, "new"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "message.wfmg";
    WriteFileBytes(path, "old");
    File held = File::Open(path, OpenMode::Write);
    ASSERT_TRUE(held.IsOpen());
    std::promise<void> waiting;
    bool signalled = false;
    testing::SetFileFault([&](testing::FileOp op, const std::string& opened) {
      if (op == testing::FileOp::Open && opened == path && !signalled) {
        signalled = true;
        waiting.set_value();
      }
      return false;
    });
    std::thread holder([&, future = waiting.get_future()]() mutable {
      future.wait();
      if (c.replaceFirst) ReplaceFileAtomically(path, "new");
      held.Close();
    });
    File taken = File::Open(path, OpenMode::Append, 60000);
    holder.join();
    testing::SetFileFault(nullptr);
    ASSERT_TRUE(taken.IsOpen());
    std::string data;
    ASSERT_TRUE(taken.ReadAll(data));
    EXPECT_EQ(data, c.expected);
  }
}

TEST(FileLayer, WaitingOpenFailsWhileTheHolderKeepsTheFile) {
  TempDir dir;
  const auto path = dir / "message.wfmg";
  WriteFileBytes(path, "kept");
  File held = File::Open(path, OpenMode::Read);
  ASSERT_TRUE(held.IsOpen());
  EXPECT_FALSE(File::Open(path, OpenMode::Create, 50).IsOpen());
  EXPECT_FALSE(File::Open(path, OpenMode::Append, 50).IsOpen());
  EXPECT_EQ(ReadFileBytes(path), "kept");
}

TEST(FileLayer, ReadAllWriteAndSeek) {
  TempDir dir;
  const auto path = dir / "f";
  {
    File file = File::Open(path, OpenMode::Create);
    ASSERT_TRUE(file.IsOpen());
    ASSERT_TRUE(file.Write(std::string("a\0b", 3)));
  }
  {
    File file = File::Open(path, OpenMode::Write);
    ASSERT_TRUE(file.SeekEnd());
    ASSERT_TRUE(file.Write("cd"));
  }
  std::string data;
  ASSERT_TRUE(ReadWholeFile(path, data));
  EXPECT_EQ(data, std::string("a\0bcd", 5));
  EXPECT_FALSE(ReadWholeFile(dir / "missing", data));
  EXPECT_FALSE(File::Open(dir.path(), OpenMode::Read).IsOpen());  // a folder is no file
}

std::string Pattern(size_t size, unsigned seed = 7919) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * seed % 251);
  return content;
}

// A reader that keeps a growing or a moving tail gets every byte, in order, whatever the
// window's first size; what it keeps stays where it was.
TEST(FileLayer, WindowBringsEveryByteAndKeepsWhatIsAsked) {
  TempDir dir;
  const auto path = dir / "f";
  const std::string content = Pattern(3 * FileWindow::kCapacity + 4099);
  WriteFileBytes(path, content);
  File file = File::Open(path, OpenMode::Read);
  ASSERT_TRUE(file.IsOpen());
  struct Case {
    size_t capacity;
    long long from;
    long long keepBack;  // how far behind the window's end the reader keeps; -1: everything
  };
  for (const Case& c :
       {Case{1, 0, 0}, Case{5, 3, 2}, Case{64, 0, -1}, Case{4096, 1, 100},
        Case{FileWindow::kCapacity, 17, 5000}, Case{FileWindow::kCapacity, 0, -1}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.capacity << " from " << c.from << " keep " << c.keepBack);
    FileWindow window(file, c.from, c.capacity);
    EXPECT_EQ(window.offset(), c.from);
    EXPECT_EQ(window.size(), 0u);
    long long keep = c.from;
    while (window.More(keep)) {
      ASSERT_LE(window.offset(), keep);
      ASSERT_EQ(
          std::string_view(window.data(), window.size()),
          std::string_view(content).substr(static_cast<size_t>(window.offset()), window.size()));
      if (c.keepBack >= 0) keep = std::max(window.offset(), window.end() - c.keepBack);
    }
    EXPECT_FALSE(window.failed());
    EXPECT_EQ(window.end(), static_cast<long long>(content.size()));
    if (c.keepBack < 0) {
      EXPECT_EQ(window.offset(), c.from);
    }
  }
  MemoryWindow memory(content);
  EXPECT_EQ(memory.size(), content.size());
  EXPECT_FALSE(memory.More(0));
}

// Ranges of another file go across byte for byte, in the kernel or, where it refuses, through
// the copy buffer; a range beyond the source's end fails.
TEST(FileLayer, PiecesCopyRangesOfAnotherFile) {
  TempDir dir;
  const std::string content = Pattern(2 * kCopyBuffer + 777);
  WriteFileBytes(dir / "source", content);
  File source = File::Open(dir / "source", OpenMode::Read);
  ASSERT_TRUE(source.IsOpen());
  const long long size = static_cast<long long>(content.size());
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "through memory" : "in the kernel");
    testing::SetFileFault([&](testing::FileOp op, const std::string&) {
      return refused && op == testing::FileOp::CopyRange;
    });
    const auto path = dir / "copy";
    EXPECT_EQ(
        ReplaceFileAtomically(path, {WritePiece(source, 5, kCopyBuffer + 3), "|",
                                     WritePiece(source, 0, 0), WritePiece(source, size - 10, 10)}),
        ReplaceResult::Ok);
    EXPECT_EQ(ReadFileBytes(path),
              content.substr(5, kCopyBuffer + 3) + "|" + content.substr(content.size() - 10));
    EXPECT_EQ(ReplaceFileAtomically(path, {WritePiece(source, 0, size)}), ReplaceResult::Ok);
    EXPECT_TRUE(ReadFileBytes(path) == content);

    WriteFileBytes(path, "old");
    EXPECT_EQ(ReplaceFileAtomically(path, {WritePiece(source, size - 5, 6)}),
              ReplaceResult::WriteFailed);
    EXPECT_EQ(ReadFileBytes(path), "old");
    bool existed = false;
    File appended = OpenToAppend(path, existed);
    ASSERT_TRUE(appended.IsOpen());
    EXPECT_TRUE(AppendOrTakeBack(appended, {WritePiece(source, 1, kCopyBuffer + 1), "\n"}, false));
    EXPECT_FALSE(AppendOrTakeBack(appended, {"x", WritePiece(source, size, 1)}, false));
    appended.Close();
    EXPECT_EQ(ReadFileBytes(path), "old" + content.substr(1, kCopyBuffer + 1) + "\n");
    testing::SetFileFault(nullptr);
  }
}

TEST(FileLayer, ReplaceIsAllOrNothing) {
  TempDir dir;
  const auto path = dir / "message.wfmg";
  WriteFileBytes(path, "old");
  ASSERT_EQ(ReplaceFileAtomically(path, "new"), ReplaceResult::Ok);
  EXPECT_EQ(ReadFileBytes(path), "new");
  EXPECT_FALSE(FileExists(path + ".tmp"));

  testing::SetFileFault(
      [](testing::FileOp op, const std::string&) { return op == testing::FileOp::Write; });
  EXPECT_EQ(ReplaceFileAtomically(path, "newer"), ReplaceResult::WriteFailed);
  testing::SetFileFault(nullptr);
  EXPECT_EQ(ReadFileBytes(path), "new");
  EXPECT_FALSE(FileExists(path + ".tmp"));

  WriteFileBytes(path + ".tmp", "left by a crash");
  ASSERT_EQ(ReplaceFileAtomically(path, "newest"), ReplaceResult::Ok);
  EXPECT_EQ(ReadFileBytes(path), "newest");
}

// The shadow is made anew each time: a name planted there (a link to a file elsewhere, or what
// a crash left) is taken away and never written through, and the replace goes on; a shadow that
// another replacer holds stops it.
TEST(FileLayer, ReplaceNeverWritesThroughWhatItsShadowNames) {
  enum class Plant { Symlink, DanglingSymlink, HardLink, Stale, Held };
  struct Case {
    const char* name;
    Plant plant;
    ReplaceResult result;
  };
  const Case cases[] = {
      {"symbolic link to a file outside", Plant::Symlink, ReplaceResult::Ok},
      {"symbolic link to nothing yet", Plant::DanglingSymlink, ReplaceResult::Ok},
      {"hard link to a file outside", Plant::HardLink, ReplaceResult::Ok},
      {"left by a crash", Plant::Stale, ReplaceResult::Ok},
      {"held by another replacer", Plant::Held, ReplaceResult::CreateFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ForceDirectories(dir / "box");
    const auto path = dir / "box/message.wfmg";
    const auto shadow = path + ".tmp";
    const auto outside = dir / "outside";
    WriteFileBytes(path, "old");
    WriteFileBytes(outside, "outside bytes");
    File holder;
    switch (c.plant) {
      case Plant::Symlink:
        ASSERT_EQ(::symlink(outside.c_str(), shadow.c_str()), 0);
        break;
      case Plant::DanglingSymlink:
        RemoveFile(outside);
        ASSERT_EQ(::symlink(outside.c_str(), shadow.c_str()), 0);
        break;
      case Plant::HardLink:
        ASSERT_EQ(::link(outside.c_str(), shadow.c_str()), 0);
        break;
      case Plant::Stale:
        WriteFileBytes(shadow, "half a rewrite");
        break;
      case Plant::Held:
        WriteFileBytes(shadow, "being written");
        holder = File::Open(shadow, OpenMode::Write);
        ASSERT_TRUE(holder.IsOpen());
        break;
    }
    EXPECT_EQ(ReplaceFileAtomically(path, "new"), c.result);
    struct stat st {};
    if (c.plant == Plant::DanglingSymlink) {
      EXPECT_NE(::lstat(outside.c_str(), &st), 0);  // nothing made where the link pointed
    } else {
      EXPECT_EQ(ReadFileBytes(outside), "outside bytes");
    }
    if (c.result == ReplaceResult::Ok) {
      EXPECT_EQ(ReadFileBytes(path), "new");
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_NE(::lstat(shadow.c_str(), &st), 0);
    } else {
      EXPECT_EQ(ReadFileBytes(path), "old");
      EXPECT_EQ(ReadFileBytes(shadow), "being written");
    }
  }
}

// Two replacers of one file at once: each result is whole, and the file ends as one of them.
TEST(FileLayer, ConcurrentReplacersNeverMixTheirBytes) {
  TempDir dir;
  const auto path = dir / "message.wfmg";
  WriteFileBytes(path, "old");
  const std::string a(200000, 'a');
  const std::string b(200000, 'b');
  std::atomic<bool> go{false};
  auto replace = [&](const std::string& text) {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 50; ++i) ReplaceFileAtomically(path, text);
  };
  std::thread first(replace, a);
  std::thread second(replace, b);
  go = true;
  first.join();
  second.join();
  const std::string now = ReadFileBytes(path);
  EXPECT_TRUE(now == a || now == b);
  EXPECT_FALSE(FileExists(path + ".tmp"));
}

// An append that waits for a file which its holder then removes makes the file anew instead of
// failing; one whose holder replaces the file appends to the new one. The holder lets go only
// once the append is seen waiting.
TEST(FileLayer, AppendWaitingForAFileThatGoesOrIsReplaced) {
  struct Case {
    const char* name;
    bool remove;
    bool existed;
    const char* expected;
  };
  const Case cases[] = {{"removed, then released", true, false, "added"},
                        {"replaced, then released", false, true, "newadded"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "message.wfmg";
    WriteFileBytes(path, "old");
    File held = File::Open(path, OpenMode::Read);
    ASSERT_TRUE(held.IsOpen());
    std::promise<void> waiting;
    std::atomic<bool> signalled{false};
    testing::SetFileFault([&](testing::FileOp op, const std::string& opened) {
      if (op == testing::FileOp::Busy && opened == path && !signalled.exchange(true))
        waiting.set_value();
      return false;
    });
    std::thread holder([&, future = waiting.get_future()]() mutable {
      future.wait();
      if (c.remove)
        RemoveFile(path);
      else
        ReplaceFileAtomically(path, "new");
      held.Close();
    });
    bool existed = !c.existed;
    File taken = OpenToAppend(path, existed, 60000);
    holder.join();
    testing::SetFileFault(nullptr);
    ASSERT_TRUE(taken.IsOpen());
    EXPECT_EQ(existed, c.existed);
    EXPECT_TRUE(AppendOrTakeBack(taken, "added", !existed));
    taken.Close();
    EXPECT_EQ(ReadFileBytes(path), c.expected);
  }
}

// Every failed append leaves the file as it was, or no file where it made one for the data.
TEST(FileLayer, FailedAppendIsTakenBack) {
  for (auto failing : {testing::FileOp::Write, testing::FileOp::Flush}) {
    for (bool created : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "op " << static_cast<int>(failing) << ", created " << created);
      TempDir dir;
      const auto path = dir / "message.wfmg";
      if (!created) WriteFileBytes(path, "old");
      bool existed = false;
      File file = OpenToAppend(path, existed);
      ASSERT_TRUE(file.IsOpen());
      ASSERT_EQ(existed, !created);
      testing::SetFileFault([&](testing::FileOp op, const std::string&) { return op == failing; });
      EXPECT_FALSE(AppendOrTakeBack(file, "new record", created));
      testing::SetFileFault(nullptr);
      file.Close();
      EXPECT_EQ(FileExists(path), !created);
      EXPECT_EQ(ReadFileBytes(path), created ? "" : "old");
    }
  }
}

// The same on a really full disk, where the write stops part way and no other file can be
// written: the file is cut back to its old length.
TEST(FileLayer, FailedAppendOnAFullDiskIsCutBack) {
  TempDir dir;
  test::FullDisk disk(dir.path());
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  const auto path = dir / "message.wfmg";
  const std::string old(static_cast<size_t>(disk.BlockSize() - 10), 'o');
  WriteFileBytes(path, old);
  ASSERT_TRUE(disk.Fill());
  for (bool created : {false, true}) {
    SCOPED_TRACE(created ? "made for the data" : "existing");
    if (created) {
      RemoveFile(path);
      ASSERT_TRUE(disk.Fill());
    }
    bool existed = false;
    File file = OpenToAppend(path, existed);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_FALSE(AppendOrTakeBack(file, std::string(100, 'n'), created));
    file.Close();
    EXPECT_EQ(FileExists(path), !created);
    if (!created) {
      EXPECT_EQ(ReadFileBytes(path), old);
    }
  }
}

// A page on show is replaced as whole as any file, only without forcing it onto the disk; every
// other file keeps both flushes.
TEST(FileLayer, ReplaceFlushesFileAndFolderOnlyWhenDurable) {
  TempDir dir;
  const auto path = dir / "html.tmp";
  for (const Durability durability : {Durability::Durable, Durability::Shown}) {
    SCOPED_TRACE(durability == Durability::Durable ? "durable" : "shown");
    std::vector<std::string> flushed;
    testing::SetFileFault([&](testing::FileOp op, const std::string& at) {
      if (op == testing::FileOp::Flush) flushed.push_back(at);
      return false;
    });
    WriteFileBytes(path, "old page");
    ASSERT_EQ(ReplaceFileAtomically(path, "new page", durability), ReplaceResult::Ok);
    testing::SetFileFault(nullptr);
    EXPECT_EQ(ReadFileBytes(path), "new page");
    EXPECT_FALSE(FileExists(path + ".tmp"));
    const std::vector<std::string> durable = {path + ".tmp", dir.path()};
    EXPECT_EQ(flushed, durability == Durability::Durable ? durable : std::vector<std::string>{});

    // A failed write leaves the old page whole, as for a durable file.
    testing::SetFileFault(
        [](testing::FileOp op, const std::string&) { return op == testing::FileOp::Write; });
    EXPECT_EQ(ReplaceFileAtomically(path, "newer page", durability), ReplaceResult::WriteFailed);
    testing::SetFileFault(nullptr);
    EXPECT_EQ(ReadFileBytes(path), "new page");
    EXPECT_FALSE(FileExists(path + ".tmp"));
  }
}

// The checked read of a file below a folder fails whole when its open or its read fails: no
// bytes, never a part of the file.
TEST(FileLayer, FolderReadRefusedWhenItsOpenOrReadFails) {
  TempDir dir;
  const auto path = dir / "picture.png";
  WriteFileBytes(path, "picture bytes");
  std::string bytes;
  ASSERT_EQ(ReadFileInFolder(dir.path(), path, 100, bytes), FolderRead::Ok);
  EXPECT_EQ(bytes, "picture bytes");
  for (const auto failing : {testing::FileOp::Open, testing::FileOp::Read}) {
    SCOPED_TRACE(static_cast<int>(failing));
    testing::SetFileFault([&](testing::FileOp op, const std::string&) { return op == failing; });
    EXPECT_EQ(ReadFileInFolder(dir.path(), path, 100, bytes), FolderRead::Refused);
    testing::SetFileFault(nullptr);
    EXPECT_EQ(bytes, "");
  }
}

// A private folder's exact read and its create by link: each failure is told, no half file is
// ever found under the name, and the file written aside never stays.
TEST(FileLayer, PrivateFolderFailuresLeaveNothingUnderTheName) {
  using Op = testing::FileOp;
  TempDir dir;
  const std::string folder = dir / "a/b";
  testing::SetFileFault([](Op op, const std::string&) { return op == Op::CreateDir; });
  EXPECT_FALSE(PrivateFolder::Open(folder, true).IsOpen());
  testing::SetFileFault(nullptr);
  EXPECT_FALSE(DirectoryExists(folder));
  EXPECT_FALSE(PrivateFolder::Open(folder, false).IsOpen()) << "made only when asked";
  const PrivateFolder held = PrivateFolder::Open(folder, true);
  ASSERT_TRUE(held.IsOpen());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string name = "key";
  for (const Op failing : {Op::Create, Op::Write, Op::Flush, Op::Link}) {
    SCOPED_TRACE(static_cast<int>(failing));
    testing::SetFileFault([&](Op op, const std::string&) { return op == failing; });
    EXPECT_FALSE(held.CreateByLink("key.aside", name, "12345678"));
    testing::SetFileFault(nullptr);
    EXPECT_FALSE(PathTaken(FileInFolder(folder, name)));
    EXPECT_FALSE(PathTaken(FileInFolder(folder, "key.aside")));
  }
  unsigned char into[8] = {};
  EXPECT_EQ(held.ReadExact(name, into, sizeof into), PrivateRead::Missing);
  ASSERT_TRUE(held.CreateByLink("key.aside", name, "12345678"));
  EXPECT_FALSE(PathTaken(FileInFolder(folder, "key.aside")));
  EXPECT_TRUE(held.CreateByLink("key.other", name, "87654321")) << "the one there stays";
  EXPECT_EQ(ReadFileBytes(FileInFolder(folder, name)), "12345678");
  ASSERT_EQ(held.ReadExact(name, into, sizeof into), PrivateRead::Ok);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(into), sizeof into), "12345678");
  unsigned char more[9] = {};
  EXPECT_EQ(held.ReadExact(name, more, 7), PrivateRead::Unusable) << "longer than asked";
  EXPECT_EQ(held.ReadExact(name, more, 9), PrivateRead::Unusable) << "shorter than asked";
  for (const Op failing : {Op::Open, Op::Read}) {
    SCOPED_TRACE(static_cast<int>(failing));
    testing::SetFileFault([&](Op op, const std::string&) { return op == failing; });
    EXPECT_EQ(held.ReadExact(name, into, sizeof into), PrivateRead::Unusable);
    testing::SetFileFault(nullptr);
  }
}

// A shared open takes no lock, so a file another holds can still be read, and it passes the
// fault hook as every open does.
TEST(FileLayer, SharedOpenReadsAHeldFile) {
  TempDir dir;
  const auto path = dir / "retrieved.tmp";
  WriteFileBytes(path, "message");
  File holder = File::Open(path, OpenMode::Read);
  ASSERT_TRUE(holder.IsOpen());
  File shared = File::OpenShared(path);
  ASSERT_TRUE(shared.IsOpen());
  std::string bytes;
  EXPECT_TRUE(shared.ReadAll(bytes));
  EXPECT_EQ(bytes, "message");
  EXPECT_FALSE(File::OpenShared(dir.path()).IsOpen()) << "a folder";
  testing::SetFileFault(
      [](testing::FileOp op, const std::string&) { return op == testing::FileOp::Open; });
  EXPECT_FALSE(File::OpenShared(path).IsOpen());
  testing::SetFileFault(nullptr);
}

TEST(FileLayer, ForceDirectoriesMakesEveryMissingParent) {
  TempDir dir;
  EXPECT_TRUE(ForceDirectories(dir / "a/b/c/"));
  EXPECT_TRUE(DirectoryExists(dir / "a/b/c"));
  EXPECT_TRUE(ForceDirectories(dir / "a/b/c"));  // already there
  WriteFileBytes(dir / "file", "x");
  EXPECT_FALSE(ForceDirectories(dir / "file/sub"));
}

}  // namespace
}  // namespace wf
