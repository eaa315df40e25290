// The received list's file over one receive: what is read, appended and written back, on a real
// folder.
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/ReceivedListFile.h"

#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

struct RecordedPauses final : Pauses {
  void Pause(int milliseconds) override { seen.push_back(milliseconds); }
  std::vector<int> seen;
};

ino_t Inode(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Lines of about 100 bytes, so that n of them pass the size bound from n = 330 on.
std::vector<std::string> LongIds(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i <= to; ++i)
    ids.push_back("<" + std::to_string(i) + std::string(96, 'x') + ">");
  return ids;
}

std::string Lines(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) (text += id) += '\n';
  return text;
}

TEST(ReceivedListFile, AppendsAndWritesBackOnlyWhatChanged) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    const char* append;  // nullptr: nothing new
    std::string afterAppend;
    std::string afterWriteBack;
    bool sameFile;  // the write-back left the file as it was
  };
  const std::vector<Case> cases{
      {"nothing new", "a\nb\n", nullptr, "a\nb\n", "a\nb\n", true},
      {"a last line without LF", "a\nb", "c", "a\nb\nc\n", "a\nb\nc\n", false},
      {"empty lines are not kept", "a\n\nb\n", nullptr, "a\n\nb\n", "a\nb\n", false},
      {"no file, nothing new", nullptr, nullptr, "", "", false},
      {"no file, one new", nullptr, "a", "a\n", "a\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir / "received.wfr";
    if (c.before) WriteFileBytes(path, c.before);
    const ino_t inode = Inode(path);
    RecordedPauses pauses;
    ReceivedListFile list(path, pauses, 0);
    EXPECT_FALSE(list.Pending());
    ASSERT_TRUE(list.Load());
    EXPECT_TRUE(list.Pending());
    if (c.append) {
      ASSERT_TRUE(list.Append(c.append));
      EXPECT_TRUE(list.Holds(c.append));
    }
    EXPECT_EQ(ReadFileBytes(path), c.afterAppend);
    ASSERT_TRUE(list.WriteBack());
    EXPECT_FALSE(list.Pending());
    EXPECT_EQ(ReadFileBytes(path), c.afterWriteBack);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_EQ(Inode(path) == inode, c.sameFile);
    // The pause comes only where there is a file to write over.
    EXPECT_EQ(pauses.seen, (c.before || c.append ? std::vector<int>{200} : std::vector<int>{}));
  }
}

// Past the size bound the write-back keeps what the server still lists, and the identifiers of
// this run; a server that lists nothing prunes nothing.
TEST(ReceivedListFile, PastTheBoundKeepsWhatTheServerLists) {
  const std::vector<std::string> old = LongIds(1, 400);
  ASSERT_GT(Lines(old).size(), static_cast<size_t>(kReceivedListLimit));
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::string after;
  };
  const std::vector<Case> cases{
      {"the newest 100 listed", LongIds(301, 401), Lines(LongIds(301, 401))},
      {"none listed", {}, Lines(LongIds(1, 401))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir / "received.wfr";
    WriteFileBytes(path, Lines(old));
    RecordedPauses pauses;
    ReceivedListFile list(path, pauses, 0);
    ASSERT_TRUE(list.Load());
    ASSERT_TRUE(list.Prunes());
    list.SetListed(c.listed);
    ASSERT_TRUE(list.Append(LongIds(401, 401).front()));
    ASSERT_TRUE(list.WriteBack());
    EXPECT_EQ(ReadFileBytes(path), c.after);
  }
}

// A folder standing at the file's name: not read, and nothing owed at a failure.
TEST(ReceivedListFile, AFolderAtItsNameIsNotRead) {
  test::TempDir dir;
  const std::string path = dir / "received.wfr";
  std::filesystem::create_directory(path);
  RecordedPauses pauses;
  ReceivedListFile list(path, pauses, 0);
  EXPECT_FALSE(list.Load());
  EXPECT_FALSE(list.Pending());
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

}  // namespace
}  // namespace wf
