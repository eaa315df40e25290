#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <utility>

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

// Every byte comes back, whichever memory the size chooses; big files are read in pieces.
TEST(FileLayer, BytesHoldTheWholeFileWhateverItsSize) {
  TempDir dir;
  const auto path = dir / "f";
  constexpr size_t kMiB = size_t{1} << 20;
  for (size_t size : {size_t{0}, size_t{1}, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 40 * kMiB + 3}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7919 % 251);
    WriteFileBytes(path, content);
    FileBytes bytes;
    ASSERT_TRUE(ReadWholeFile(path, bytes));
    ASSERT_EQ(bytes.size(), size);
    EXPECT_TRUE(bytes.view() == content);
    FileBytes moved = std::move(bytes);
    EXPECT_EQ(bytes.size(), 0u);
    EXPECT_TRUE(moved.view() == content);
  }
  FileBytes bytes;
  EXPECT_FALSE(ReadWholeFile(dir / "missing", bytes));
  EXPECT_EQ(bytes.size(), 0u);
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
