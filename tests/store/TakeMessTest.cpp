#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "store/FolderView.h"
#include "store/WfMessage.h"

#include "tests/store/FakeMainWindow.h"
#include "tests/support/FullDisk.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ErrorBox;
using test::Notice;
using test::ReadFileBytes;
using test::WriteFileBytes;

const std::string kChanged = "The message file has changed since it was listed  ";

std::string Rec(int i, const std::string& body = "") {
  const std::string n = std::to_string(i);
  return test::NumberedRecord(n, body.empty() ? "body " + n + "\r\nline two" : body);
}
std::string Core(int i) { return test::WithoutTrailingLineFeeds(Rec(i)); }

class TakeMess : public ::testing::Test, public test::StoreFixture {
 protected:
  size_t Listed() const { return view.messageList().size(); }
};

TEST_F(TakeMess, DeleteKeepsEveryByteAroundTheRecord) {
  struct Case {
    const char* name;
    std::string data;
    int row;
    std::string kept;
    size_t listedAfter;
  };
  const std::string three = Rec(1) + Rec(2) + Rec(3);
  const std::vector<Case> cases{
      {"first, at the very start", three, 1, "\n\n\n" + Rec(2) + Rec(3), 2},
      {"middle", three, 2, Rec(1) + "\n\n\n" + Rec(3), 2},
      {"last", three, 3, Rec(1) + Rec(2) + "\n\n\n", 2},
      {"last, file ends at its marker", Rec(1) + Core(2), 2, Rec(1), 1},
      {"among runs of line feeds", "\n\n\n\n" + Rec(1) + "\n\n\n\n" + Rec(2), 1,
       std::string(4 + 7, '\n') + Rec(2), 1},
      {"moved-in record framed by extra line feeds", Rec(1) + "\n" + Core(2) + "\n\n\n\n", 2,
       Rec(1) + "\n\n\n\n\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListInbox(c.data, c.row);
    view.actionDelMessExecute();
    EXPECT_TRUE(notifier.notices.empty());
    EXPECT_EQ(ReadFileBytes(Inbox()), c.kept);
    EXPECT_FALSE(FileExists(Inbox() + ".tmp"));
    EXPECT_EQ(Listed(), c.listedAfter);
  }
}

TEST_F(TakeMess, DeletingTheOnlyMessageRemovesTheFile) {
  for (const std::string& data : {Rec(1), "\n\n" + Rec(1) + "\n\n", Core(1)}) {
    ListInbox(data, 1);
    ASSERT_EQ(Listed(), 1u);
    view.actionDelMessExecute();
    EXPECT_TRUE(notifier.notices.empty());
    EXPECT_FALSE(FileExists(Inbox()));
    EXPECT_FALSE(FileExists(Inbox() + ".tmp"));
    EXPECT_EQ(Listed(), 0u);
  }
}

// The listing stopped at a damaged record: what it could not read stays on disk.
TEST_F(TakeMess, DeletingBeforeADamagedRecordKeepsTheUnreadBytes) {
  const std::string damaged = "beginofmessagewf\nid\nf\nt\ns\nd\nbody without its end";
  ListInbox(Rec(1) + damaged, 1);
  ASSERT_EQ(Listed(), 1u);
  view.actionDelMessExecute();
  EXPECT_EQ(ReadFileBytes(Inbox()), "\n\n\n" + damaged);
  // Only the listing again reports the damage.
  EXPECT_EQ(notifier.notices, std::vector<Notice>{ErrorBox("The message file is corrupted  ")});
}

TEST_F(TakeMess, NothingOnTheSelectedRowChangesNothing) {
  for (int row : {0, 3, 5, -1}) {
    SCOPED_TRACE(row);
    ListInbox(Rec(1) + Rec(2), row);
    const int resets = window.resets;
    view.actionDelMessExecute();
    EXPECT_TRUE(notifier.notices.empty());
    EXPECT_EQ(ReadFileBytes(Inbox()), Rec(1) + Rec(2));
    EXPECT_GT(window.resets, resets);  // listed again all the same
  }
}

TEST_F(TakeMess, RefusesAFileThatNoLongerShowsTheListedRow) {
  struct Case {
    const char* name;
    std::string now;  // the file's bytes after the listing
  };
  // Two records as long as record 1: record 2 stays where it was listed, but row 2 is now
  // another record.
  const std::string first = RecordText("x", "", "", "", "", "");
  const size_t rest = Rec(1).size() - first.size();
  const std::string bare = RecordText("y", "", "", "", "", "");
  ASSERT_GE(rest, bare.size());
  const std::string split =
      first + RecordText("y", "", "", "", "", std::string(rest - bare.size(), 'b'));
  ASSERT_EQ(split.size(), Rec(1).size());
  const std::vector<Case> cases{
      {"the rows before split, the record where it was", split + Rec(2) + Rec(3)},
      {"a record inserted before", Rec(7) + Rec(1) + Rec(2) + Rec(3)},
      {"the record edited",
       Rec(1) + RecordText("id2", "from 2", "to 2", "other", "date 2", "body 2\r\nline two") +
           Rec(3)},
      {"records gone", Rec(1)},
      {"the record's end marker lost", Rec(1) +
                                           "beginofmessagewf\nid2\nfrom 2\nto 2\nsubject "
                                           "2\ndate 2\nbody 2\r\nline two\n\n" +
                                           Rec(3)},
      {"emptied", ""},
  };
  // Listed at once after the write, or once the file had settled, when a delete goes by the
  // listed span as long as nothing has written the file since.
  for (bool settled : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (settled ? ", settled" : ""));
      ListInbox(Rec(1) + Rec(2) + Rec(3), 2, settled);
      WriteFileBytes(Inbox(), c.now);
      view.actionDelMessExecute();
      ASSERT_FALSE(notifier.notices.empty());
      EXPECT_EQ(notifier.notices[0], ErrorBox(kChanged));
      EXPECT_EQ(ReadFileBytes(Inbox()), c.now);
    }
  }
}

TEST_F(TakeMess, RecordAppendedSinceTheListingDoesNotStopADelete) {
  ListInbox(Rec(1) + Rec(2), 1);
  WriteFileBytes(Inbox(), Rec(1) + Rec(2) + Rec(3));
  view.actionDelMessExecute();
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_EQ(ReadFileBytes(Inbox()), "\n\n\n" + Rec(2) + Rec(3));
}

TEST_F(TakeMess, FailedRewriteLeavesTheOldFileByteForByte) {
  struct Case {
    testing::FileOp op;
    bool onTemporary;
    std::string text;
  };
  const std::vector<Case> cases{
      {testing::FileOp::Open, false, "Unable to open message file  "},
      {testing::FileOp::Create, true, "Unable to create new message file  "},
      {testing::FileOp::Write, true, "Unable to write data to message file  "},
      {testing::FileOp::Flush, true, "Unable to write data to message file  "},
      {testing::FileOp::Rename, true, "Unable to write data to message file  "},
  };
  const std::string data = Rec(1) + Rec(2) + Rec(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + std::to_string(static_cast<int>(c.op)));
    ListInbox(data, 2);
    const std::string target = c.onTemporary ? Inbox() + ".tmp" : Inbox();
    testing::SetFileFault(
        [&](testing::FileOp op, const std::string& path) { return op == c.op && path == target; });
    view.TakeMess();
    testing::SetFileFault(nullptr);
    EXPECT_EQ(notifier.notices, std::vector<Notice>{ErrorBox(c.text)});
    EXPECT_EQ(ReadFileBytes(Inbox()), data);
    EXPECT_FALSE(FileExists(Inbox() + ".tmp"));
  }
}

TEST_F(TakeMess, FileHeldByAnotherOperationIsLeftAlone) {
  ListInbox(Rec(1) + Rec(2), 1);
  File held = File::Open(Inbox(), OpenMode::Write);
  ASSERT_TRUE(held.IsOpen());
  view.TakeMess();
  EXPECT_EQ(notifier.notices, std::vector<Notice>{ErrorBox("Unable to open message file  ")});
  held.Close();
  EXPECT_EQ(ReadFileBytes(Inbox()), Rec(1) + Rec(2));
}

// A receive holds the Inbox for one append: a listing or a delete that comes meanwhile waits
// for it and then sees the appended message too.
TEST_F(TakeMess, InboxHeldForOneAppendIsWaitedFor) {
  struct Case {
    const char* name;
    bool deletes;
    std::vector<std::string> subjects;
    std::string kept;
  };
  const std::vector<Case> cases{
      {"listing", false, {"subject 1", "subject 2", "subject 3"}, Rec(1) + Rec(2) + Rec(3)},
      {"deleting", true, {"subject 2", "subject 3"}, "\n\n\n" + Rec(2) + Rec(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListInbox(Rec(1) + Rec(2), 1);
    view.SetFileWait(60000);  // far beyond a scheduling delay: the holder lets go at once
    File appending = File::Open(Inbox(), OpenMode::Append);
    ASSERT_TRUE(appending.IsOpen());
    std::promise<void> opening;
    bool signalled = false;
    testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
      if (op == testing::FileOp::Open && path == Inbox() && !signalled) {
        signalled = true;
        opening.set_value();
      }
      return false;
    });
    // Lets go only once the window's open has begun.
    std::thread receive([&, started = opening.get_future()]() mutable {
      started.wait();
      appending.Write(Rec(3));
      appending.Close();
    });
    if (c.deletes)
      view.actionDelMessExecute();
    else
      view.actionTreeClickExecute();
    receive.join();
    testing::SetFileFault(nullptr);
    EXPECT_TRUE(notifier.notices.empty());
    EXPECT_EQ(Subjects(), c.subjects);
    EXPECT_EQ(ReadFileBytes(Inbox()), c.kept);
  }
}

TEST_F(TakeMess, MissingFileIsNotReported) {
  ListInbox(Rec(1) + Rec(2), 2);
  RemoveFile(Inbox());
  view.actionDelMessExecute();
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_FALSE(FileExists(Inbox()));
}

// What a crash during an earlier rewrite left beside the file is neither read nor kept.
TEST_F(TakeMess, TemporaryLeftByACrashIsReplaced) {
  WriteFileBytes(Inbox() + ".tmp", "half written beginofmessagewf\n");
  ListInbox(Rec(1) + Rec(2), 1);
  ASSERT_EQ(Listed(), 2u);
  view.actionDelMessExecute();
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_EQ(ReadFileBytes(Inbox()), "\n\n\n" + Rec(2));
  EXPECT_FALSE(FileExists(Inbox() + ".tmp"));
}

// A real short write of the rewrite: the size limit is below what would be kept.
TEST_F(TakeMess, RewriteCutShortBySizeLimitLeavesTheOldFile) {
  const std::string data = Rec(1, std::string(6000, 'a')) + Rec(2) + Rec(3, std::string(6000, 'c'));
  ListInbox(data, 2);
  ASSERT_NO_FATAL_FAILURE(RunUnderFileSizeLimit(
      4096, [&] { view.TakeMess(); }, {ErrorBox("Unable to write data to message file  ")}));
  EXPECT_EQ(ReadFileBytes(Inbox()), data);
  EXPECT_FALSE(FileExists(Inbox() + ".tmp"));
}

// A really full disk under the folder: the rewrite cannot be made, and the file stays whole
// under its name, with no temporary file beside it, whether the kernel copies or memory does.
TEST_F(TakeMess, FullDiskUnderTheFolderLeavesTheFileAsItWas) {
  test::FullDisk disk(Folder("Work", "Inbox"));
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  const std::string data = Rec(1, std::string(9000, 'a')) + Rec(2) + Rec(3, std::string(9000, 'c'));
  WriteFileBytes(Inbox(), data);
  ASSERT_TRUE(disk.Fill());
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "through memory" : "in the kernel");
    ListInbox(data, 2);
    testing::SetFileFault([&](testing::FileOp op, const std::string&) {
      return refused && op == testing::FileOp::CopyRange;
    });
    view.actionDelMessExecute();
    testing::SetFileFault(nullptr);
    EXPECT_EQ(notifier.notices,
              std::vector<Notice>{ErrorBox("Unable to write data to message file  ")});
    EXPECT_EQ(ReadFileBytes(Inbox()), data);
    EXPECT_FALSE(FileExists(Inbox() + ".tmp"));
    EXPECT_EQ(Listed(), 3u);
  }
}

}  // namespace
}  // namespace wf
