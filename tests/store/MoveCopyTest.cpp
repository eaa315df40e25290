/*
 * Drives moving and copying a listed message to another folder through the view, then compares the
 * folder files byte for byte. A test writes and lists an Inbox, sets the fake chooser's answer and
 * calls Run; the view hands the chooser a tree file, asks for the chosen node and transfers the
 * record. Failures come from injected file faults, a held file, a size limit, a full disk or a
 * kill in mid-write. The source is listed before it is changed, held or given a fault, so that the
 * transfer meets the trouble and not the listing. The tree file's round trip is tested separately
 * at the end.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "boxes/FolderTree.h"

#include "store/Compose.h"
#include "store/FolderView.h"
#include "store/MainWindowPort.h"
#include "store/TreeFile.h"
#include "store/WfMessage.h"

#include "tests/store/FakeMainWindow.h"
#include "tests/support/FullDisk.h"
#include "tests/support/KillMidWrite.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ErrorBox;
using test::Notice;
using test::ReadFileBytes;
using test::WriteFileBytes;

// Record i as it stands in a folder file, trailing line feeds included, so that a folder file is
// plain concatenation: Rec(1) + Rec(2) is a file of two messages.
std::string Rec(int i, const std::string& body = "") {
  return test::NumberedRecord(std::to_string(i), body);
}
// The expected destinations are built from this form because a transfer ends the record with its
// own run of line feeds: Core(2) is followed by exactly four.
std::string Core(int i) { return test::WithoutTrailingLineFeeds(Rec(i)); }

// The chooser as the logic sees it: it reads the tree file as the window does and answers with
// the choice it was given.
class FakeChooser final : public FolderChooserPort {
 public:
  void SetCaption(const std::string& text) override { caption = text; }
  // The order matters: the tree is read first and the file removed after. TreeFileLeft can
  // therefore be true only if the view wrote the file without having it loaded, or wrote it again
  // later.
  void LoadTree(const std::string& treeFile) override {
    loadedFrom = treeFile;
    loaded = ReadTreeFile(treeFile, nodes);
    RemoveFile(treeFile);
  }
  bool ShowModal() override { return ok; }
  int SelectedNodeIndex() override { return node; }

  bool ok = true;
  // -1 means that no node is selected. The view has to treat that as no choice at all, even when
  // ShowModal answers true.
  int node = -1;
  std::string caption;
  std::string loadedFrom;
  bool loaded = false;
  std::vector<TreeFileNode> nodes;
};

// Each test gets a new fixture, so the chooser starts out accepting and with no node. The cases
// inside one test share it, and what one case sets stays until another sets it again.
class MoveCopy : public ::testing::Test, public test::StoreFixture {
 protected:
  // The node has to be in place before the action is called, since the view asks the chooser for
  // it while the action runs.
  void Run(bool move, int node) {
    chooser.node = node;
    if (move) {
      view.actionMoveMessExecute(chooser);
    } else {
      view.actionCopyMessExecute(chooser);
    }
  }
  bool TreeFileLeft() const { return FileExists(working + "/" + kTreeFileName); }

  FakeChooser chooser;
};

// A transfer also takes the byte in front of the record from the source, so record 2 arrives
// behind the last line feed of Rec(1). In the fourth case the destination ends up as Rec(8), its
// two extra line feeds, that one, Core(2) and four more.
TEST_F(MoveCopy, CopyAndMoveReachEveryFolder) {
  struct Case {
    const char* name;
    bool move;
    int node;
    std::string box, folder;
    std::string destinationBefore;  // empty: no file yet
  };
  const std::vector<Case> cases{
      {"copy within the box", false, kWorkTrash, "Work", "Trash", ""},
      {"move within the box", true, kWorkTrash, "Work", "Trash", ""},
      {"copy to another box", false, kHomeDrafts, "Home", "Drafts", Rec(8)},
      {"move to another box", true, kHomeOutbox, "Home", "Outbox", Rec(8) + "\n\n"},
  };
  const std::string data = Rec(1) + Rec(2) + Rec(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string destination = MessageFile(c.box, c.folder);
    // The first two cases share Work's Trash; without this the move would append to what the copy
    // left there.
    RemoveFile(destination);
    if (!c.destinationBefore.empty()) WriteFileBytes(destination, c.destinationBefore);
    ListInbox(data, 2);
    // Taken after the listing, so that the comparison below counts only the resets caused by Run.
    const int resets = window.resets;
    Run(c.move, c.node);
    EXPECT_TRUE(notifier.notices.empty());
    EXPECT_EQ(chooser.caption, c.move ? "Move Message To" : "Copy Message To");
    EXPECT_EQ(ReadFileBytes(destination), c.destinationBefore + "\n" + Core(2) + "\n\n\n\n");
    if (c.move) {
      // The move cuts out the record but leaves its three trailing line feeds, so the source is
      // not simply Rec(1) + Rec(3).
      EXPECT_EQ(ReadFileBytes(Inbox()), Rec(1) + "\n\n\n" + Rec(3));
      EXPECT_EQ(Subjects(), (std::vector<std::string>{"subject 1", "subject 3"}));
    } else {
      EXPECT_EQ(ReadFileBytes(Inbox()), data);
      EXPECT_EQ(window.resets, resets);  // a copy does not list again
      EXPECT_EQ(Subjects().size(), 3u);
    }
    EXPECT_FALSE(TreeFileLeft());
    // The source is rewritten through this shadow file, which must not outlive the command.
    // FailedRemovalLeavesTheRecordInBothFolders makes its creation fail.
    EXPECT_FALSE(FileExists(Inbox() + ".tmp"));
  }
}

// The chooser is cancelled, so only the handing over of the tree is at work. The nodes read from
// the file must equal those made directly from the boxes.
TEST_F(MoveCopy, ChooserGetsTheMainTreeThroughTheTreeFile) {
  ListInbox(Rec(1), 1);
  chooser.ok = false;
  Run(false, kWorkTrash);
  EXPECT_TRUE(chooser.loaded);
  EXPECT_EQ(chooser.loadedFrom, working + "/" + kTreeFileName);
  EXPECT_EQ(chooser.nodes, TreeNodesOfTexts(TreeNodeTexts(boxes)));
  // Fatal because the indexes 6 and 10 below would run past the end of a shorter list. Home at 6
  // opens the second half of the twelve nodes, and Trash is the fourth node after it.
  ASSERT_EQ(chooser.nodes.size(), 12u);
  EXPECT_EQ(chooser.nodes[6], (TreeFileNode{"Home", false}));
  EXPECT_EQ(chooser.nodes[10], (TreeFileNode{"Trash", true}));
}

// With the record taken out, only line feeds would remain: the one in front and those behind it.
// The move has to delete such a file instead of leaving a folder of blanks. The line feed in front
// travels along to the destination.
TEST_F(MoveCopy, MovingTheOnlyMessageDeletesTheSourceFile) {
  ListInbox(std::string("\n").append(Rec(1)), 1);
  Run(true, kWorkTrash);
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_FALSE(FileExists(Inbox()));
  EXPECT_EQ(ReadFileBytes(MessageFile("Work", "Trash")),
            std::string("\n").append(Core(1)) + "\n\n\n\n");
  EXPECT_TRUE(Subjects().empty());
}

// A cancelled dialog and a missing selection are silent, while a box node or the listed folder
// itself brings up one error. In none of the cases may the source change or a file appear
// elsewhere.
TEST_F(MoveCopy, RefusedChoicesChangeNothing) {
  struct Case {
    const char* name;
    bool move;
    bool ok;
    int node;
    std::vector<Notice> notices;
  };
  const std::vector<Case> cases{
      {"Cansel", true, false, kWorkTrash, {}},
      {"OK with no node", false, true, -1, {}},
      {"a box node, move",
       true,
       true,
       kHomeNode,
       {ErrorBox("Unable to create new message file  ")}},
      {"a box node, copy",
       false,
       true,
       kWorkNode,
       {ErrorBox("Unable to create new message file  ")}},
      {"the listed folder, move",
       true,
       true,
       kWorkInbox,
       {ErrorBox("Unable to open message file  ")}},
      {"the listed folder, copy",
       false,
       true,
       kWorkInbox,
       {ErrorBox("Unable to open message file  ")}},
  };
  const std::string data = Rec(1) + Rec(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListInbox(data, 1);
    chooser.ok = c.ok;
    Run(c.move, c.node);
    // The whole list is compared, so a notice left over from the round before would fail the next
    // case.
    EXPECT_EQ(notifier.notices, c.notices);
    EXPECT_EQ(ReadFileBytes(Inbox()), data);
    EXPECT_FALSE(TreeFileLeft());
    // Taking a box node for a folder named like its box would create a directory such as Home
    // inside Home.
    EXPECT_FALSE(DirectoryExists(dir / "boxes/Home/Home"));
    EXPECT_FALSE(DirectoryExists(dir / "boxes/Work/Work"));
    // Inbox is left out of the folders because Work's Inbox is the source and does exist.
    for (const char* box : {"Work", "Home"}) {
      for (const char* folder : {"Outbox", "Sent", "Trash", "Drafts"}) {
        EXPECT_FALSE(FileExists(MessageFile(box, folder))) << box << folder;
      }
    }
  }
}

TEST_F(MoveCopy, DestinationHeldElsewhereIsNotWritten) {
  const std::string trash = MessageFile("Work", "Trash");
  WriteFileBytes(trash, Rec(9));
  ListInbox(Rec(1) + Rec(2), 2);
  // A handle opened just for reading is enough to keep the transfer from getting the destination.
  // The move must then stop before it touches either file.
  File held = File::Open(trash, OpenMode::Read);
  ASSERT_TRUE(held.IsOpen());
  Run(true, kWorkTrash);
  held.Close();
  EXPECT_EQ(notifier.notices,
            std::vector<Notice>{ErrorBox("Unable to open destination message file  ")});
  EXPECT_EQ(ReadFileBytes(trash), Rec(9));
  EXPECT_EQ(ReadFileBytes(Inbox()), Rec(1) + Rec(2));
}

// The order of work is what protects the message: the record has to be written and flushed at the
// destination before it is removed from the source. A failure in either step must take the
// destination back to its earlier bytes.
TEST_F(MoveCopy, FailedDestinationWriteKeepsTheSource) {
  struct Case {
    const char* name;
    testing::FileOp op;
    std::string trashBefore;  // empty: no file yet
  };
  const std::vector<Case> cases{
      {"write into an existing file", testing::FileOp::Write, Rec(9)},
      {"write into a new file", testing::FileOp::Write, ""},
      {"flush", testing::FileOp::Flush, Rec(9)},
  };
  const std::string trash = MessageFile("Work", "Trash");
  const std::string data = Rec(1) + Rec(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveFile(trash);
    if (!c.trashBefore.empty()) WriteFileBytes(trash, c.trashBefore);
    ListInbox(data, 2);
    // Returning true makes the operation fail. The path is compared too, so that only the
    // destination is hit and the same operation on other files goes through.
    testing::SetFileFault(
        [&](testing::FileOp op, const std::string& path) { return op == c.op && path == trash; });
    Run(true, kWorkTrash);
    testing::SetFileFault(nullptr);
    EXPECT_EQ(notifier.notices,
              std::vector<Notice>{ErrorBox("Unable write data to message file  ")});
    EXPECT_EQ(ReadFileBytes(Inbox()), data);
    // A destination created for this move must be gone again after the failure, not left behind
    // empty or partly written.
    EXPECT_EQ(FileExists(trash), !c.trashBefore.empty());
    EXPECT_EQ(ReadFileBytes(trash), c.trashBefore);
    EXPECT_EQ(Subjects().size(), 2u);
  }
}

// The file size limit cuts the destination's write short half way through the record.
TEST_F(MoveCopy, DestinationWriteCutShortBySizeLimitKeepsBothFiles) {
  const std::string trash = MessageFile("Work", "Trash");
  const std::string trashBefore = Rec(9, std::string(3000, 't'));
  WriteFileBytes(trash, trashBefore);
  const std::string data = Rec(1) + Rec(2, std::string(5000, 'm'));
  ListInbox(data, 2);
  // There is room for 200 more bytes while the record's body alone has 5000, so the write starts
  // and cannot finish. The Inbox is written before the limit applies. The macro is needed because
  // a fatal failure inside the helper ends only the helper, not this test.
  ASSERT_NO_FATAL_FAILURE(RunUnderFileSizeLimit(trashBefore.size() + 200,
                                                [&] {
                                                  chooser.node = kWorkTrash;
                                                  view.MoveCopyMess(true, chooser);
                                                },
                                                {ErrorBox("Unable write data to message file  ")}));
  EXPECT_EQ(ReadFileBytes(trash), trashBefore);
  EXPECT_EQ(ReadFileBytes(Inbox()), data);
}

// A really full disk under the destination: the record stops part way at the end of the file's
// last block and nothing can be written to take it back with. Both folders stay as they were and
// the destination still lists cleanly.
TEST_F(MoveCopy, FullDiskUnderTheDestinationKeepsBothFiles) {
  const std::string trash = MessageFile("Work", "Trash");
  test::FullDisk disk(Folder("Work", "Trash"));
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  std::string trashBefore = Rec(9);
  // Line feeds pad the file to 40 bytes short of two blocks; with blocks of 4096 bytes that is
  // 8152. The write can use those 40 bytes and then needs a new block, which the full disk does
  // not have. Blank lines at the end add no record to the listing.
  trashBefore +=
      std::string(static_cast<size_t>(2 * disk.BlockSize() - 40) - trashBefore.size(), '\n');
  WriteFileBytes(trash, trashBefore);
  // The disk is filled only after the destination stands, or its own setup would fail.
  ASSERT_TRUE(disk.Fill());
  const std::string data = Rec(1) + Rec(2, std::string(5000, 'm'));
  // The destination is not written again between the rounds, so the move also depends on the copy
  // having left it intact.
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    ListInbox(data, 2);
    Run(move, kWorkTrash);
    EXPECT_EQ(notifier.notices,
              std::vector<Notice>{ErrorBox("Unable write data to message file  ")});
    EXPECT_EQ(ReadFileBytes(trash), trashBefore);
    EXPECT_EQ(ReadFileBytes(Inbox()), data);
    notifier.notices.clear();
    // Equal bytes are not the whole check: the folder must also open without a notice and show its
    // one record.
    ListNode(kWorkTrash);
    EXPECT_TRUE(notifier.notices.empty());
    EXPECT_EQ(Subjects(), std::vector<std::string>{"subject 9"});
  }
}

// The record is in the destination before the source is touched: a failed removal leaves it in
// both folders, never in none.
TEST_F(MoveCopy, FailedRemovalLeavesTheRecordInBothFolders) {
  const std::string data = Rec(1) + Rec(2);
  ListInbox(data, 1);
  // Creating the shadow file belongs to the removal from the source, so by then the destination is
  // already written. Record 1 starts its file, so there is no byte in front to take and the copy
  // begins directly with Core(1).
  testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
    return op == testing::FileOp::Create && path == Inbox() + ".tmp";
  });
  Run(true, kHomeDrafts);
  testing::SetFileFault(nullptr);
  EXPECT_EQ(notifier.notices, std::vector<Notice>{ErrorBox("Unable to create new message file  ")});
  EXPECT_EQ(ReadFileBytes(Inbox()), data);
  EXPECT_EQ(ReadFileBytes(MessageFile("Home", "Drafts")), Core(1) + "\n\n\n\n");
}

TEST_F(MoveCopy, ChangedSourceIsRefusedAndListedAgain) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move);
    ListInbox(Rec(1) + Rec(2), 2);
    // Swapping the records keeps the file's length the same, so a check of the size alone would
    // miss the change. Row 2 now holds record 1, and going by the old listing would transfer the
    // wrong message.
    WriteFileBytes(Inbox(), Rec(2) + Rec(1));
    const int resets = window.resets;
    Run(move, kWorkTrash);
    EXPECT_EQ(notifier.notices,
              std::vector<Notice>{ErrorBox("The message file has changed since it was listed  ")});
    EXPECT_EQ(ReadFileBytes(Inbox()), Rec(2) + Rec(1));
    EXPECT_FALSE(FileExists(MessageFile("Work", "Trash")));
    // The refusal must also refresh the list, or the user would go on choosing from rows that no
    // longer match the file.
    EXPECT_GT(window.resets, resets);
    EXPECT_EQ(Subjects(), (std::vector<std::string>{"subject 2", "subject 1"}));
  }
}

// A folder file far larger than the copy buffer and the read window, the chosen record itself
// larger than both: delete, move and copy leave the bytes that slicing the file gives, whether
// the kernel copies the ranges or refuses and they go through memory.
TEST_F(MoveCopy, BigFilesLoseAndGiveExactlyTheRecordsBytes) {
  constexpr int kRecords = 41;
  enum class Op { Delete, Move, Copy };
  const std::string trash = MessageFile("Work", "Trash");
  // settled: the listing knows the file untouched since, so the operation reads the record at
  // its listed span alone instead of counting the rows again.
  for (bool settled : {false, true}) {
    for (bool refused : {false, true}) {
      // First, middle and last record: 1, 21 and 41. The first has no byte in front of it and the
      // last has no record behind it, which are the edges of the range arithmetic.
      for (int row : {1, kRecords / 2 + 1, kRecords}) {
        for (Op op : {Op::Delete, Op::Move, Op::Copy}) {
          SCOPED_TRACE(::testing::Message()
                       << (refused ? "through memory" : "in the kernel") << ", row " << row
                       << ", op " << static_cast<int>(op) << (settled ? ", settled" : ""));
          std::string data;
          size_t at = 0;
          size_t length = 0;
          for (int i = 1; i <= kRecords; ++i) {
            // The other bodies vary in size so that the records begin at uneven offsets: record 1
            // gets 7920 bytes and record 2 gets 6839.
            const size_t bodySize = i == row ? 3 * kCopyBuffer + 11 : 1 + (i * 7919) % 9000;
            std::string body(bodySize, static_cast<char>('a' + i % 26));
            body += "\r\nend " + std::to_string(i);
            const std::string record = Rec(i, body);
            if (i == row) {
              at = data.size();
              length = record.size() - 3;  // rows 1 to 8: the three line feeds stay
            }
            data += record;
          }
          ASSERT_GT(data.size(), 4 * FileWindow::kCapacity);
          const std::string kept = data.substr(0, at) + data.substr(at + length);
          // The expected copy starts one byte before the record, unless the record opens the file,
          // and runs one byte past its cut length. With the three line feeds added, four follow
          // the record.
          const size_t frameFrom = at == 0 ? 0 : at - 1;
          const std::string moved = data.substr(frameFrom, at + length + 1 - frameFrom) + "\n\n\n";

          RemoveFile(trash);
          ListInbox(data, row, settled);
          int copyRanges = 0;
          testing::SetFileFault([&](testing::FileOp fault, const std::string&) {
            // Only range copies are refused; all other operations go ahead. The counter proves
            // that the command really tried a range copy, so that neither variant passes by taking
            // another way.
            if (fault != testing::FileOp::CopyRange) return false;
            ++copyRanges;
            return refused;
          });
          if (op == Op::Delete)
            view.actionDelMessExecute();
          else
            Run(op == Op::Move, kWorkTrash);
          testing::SetFileFault(nullptr);
          EXPECT_TRUE(notifier.notices.empty());
          EXPECT_GT(copyRanges, 0);
          // Comparing inside EXPECT_TRUE keeps a mismatch from printing the contents of these
          // large files.
          EXPECT_TRUE(ReadFileBytes(Inbox()) == (op == Op::Copy ? data : kept));
          EXPECT_TRUE(ReadFileBytes(trash) == (op == Op::Delete ? "" : moved));
          EXPECT_EQ(Subjects().size(), op == Op::Copy ? kRecords : kRecords - 1u);
          EXPECT_FALSE(FileExists(Inbox() + ".tmp"));
        }
      }
    }
  }
}

// The client killed in the middle of copying a large message leaves half a record at the end
// of the destination; the next copy there cuts it away and stands whole as the last record,
// every record before the torn one as it was.
TEST_F(MoveCopy, CopyAfterAKillInTheMiddleOfACopyStandsWhole) {
  std::string trash;
  for (int i = 1; i <= 5000; ++i) trash += Rec(100 + i);
  WriteFileBytes(MessageFile("Work", "Trash"), trash);
  const std::string large = Rec(2, std::string(16 * 1024 * 1024, 'l'));
  const std::string inbox = Rec(1) + large + Rec(3);
  ListInbox(inbox, 2);
  // The write is stopped 8 MiB past the old end, about half way through the 16 MiB body.
  const long long tornAt = static_cast<long long>(trash.size()) + 8 * 1024 * 1024;
  ASSERT_TRUE(test::KillInWriteAtFileSize(tornAt, [&] { Run(false, kWorkTrash); }));
  const std::string torn = ReadFileBytes(MessageFile("Work", "Trash"));
  ASSERT_EQ(static_cast<long long>(torn.size()), tornAt);
  ASSERT_EQ(torn.substr(0, trash.size()), trash);

  notifier.notices.clear();
  // The second copy uses the listing and the row from before the kill; the Inbox was only read, so
  // both still hold.
  Run(false, kWorkTrash);
  EXPECT_TRUE(notifier.notices.empty());
  const std::string now = ReadFileBytes(MessageFile("Work", "Trash"));
  ASSERT_EQ(now.substr(0, trash.size()), trash);
  // The number of line feeds between the old records and the new copy is left open. What follows
  // them must be the whole record up to the end of the file, with nothing of the torn one in
  // between.
  const size_t copied = now.find_first_not_of('\n', trash.size());
  ASSERT_NE(copied, std::string::npos);
  EXPECT_TRUE(now.substr(copied) == test::WithoutTrailingLineFeeds(large) + "\n\n\n\n");
  ListNode(kWorkTrash);
  EXPECT_TRUE(notifier.notices.empty());
  // 5000 old records and one copy: the torn half must not show up as a row of its own. The old
  // ones are numbered from 101, so index 4999 is subject 5100.
  ASSERT_EQ(view.messageList().size(), 5001u);
  EXPECT_EQ(Subjects().back(), "subject 2");
  EXPECT_EQ(Subjects()[4999], "subject 5100");
  EXPECT_EQ(ReadFileBytes(Inbox()), inbox);
}

// While a failure's message box waits for the user, a receive and a send may end: each waits for a
// folder file as long as the transfer does, and must find it free. Every command that can fail with
// a folder file in hand is tried, with the receive's Inbox append and the send's last steps (its
// Sent copy, then the Outbox emptied of what went out) run while the message box is up.
TEST_F(MoveCopy, NoFolderFileIsHeldWhileABoxWaits) {
  constexpr int kTransferWait = 5000;  // how long a transfer waits for a folder file
  enum class Command { Delete, Move, Copy, Save };
  struct Case {
    const char* name;
    Command command;
    int listed;          // the folder listed, its record 2 selected
    int destination;     // of a move or copy
    bool fullOutbox;     // the Outbox on a really full disk
    // Cases with fullOutbox, changeSource or holdInbox fail through that state; the others fail
    // through this operation on failPath.
    testing::FileOp op;  // made to fail once, on failPath
    std::string failPath;
    bool changeSource;  // the source rewritten after the listing
    bool holdInbox;     // the Inbox held by another program
    std::string box;
  };
  const std::string inboxShadow = Inbox() + ".tmp";
  const std::string outbox = MessageFile("Work", "Outbox");
  const std::string sent = MessageFile("Work", "Sent");
  const std::vector<Case> cases{
      {"delete refused on a full disk", Command::Delete, kWorkOutbox, -1, true,
       testing::FileOp::Busy, "", false, false, "Unable to write data to message file  "},
      {"delete refused by its rewrite", Command::Delete, kWorkInbox, -1, false,
       testing::FileOp::Create, inboxShadow, false, false, "Unable to create new message file  "},
      {"move refused at the source", Command::Move, kWorkInbox, kWorkOutbox, false,
       testing::FileOp::Create, inboxShadow, false, false, "Unable to create new message file  "},
      {"copy refused by a changed source", Command::Copy, kWorkInbox, kWorkSent, false,
       testing::FileOp::Busy, "", true, false,
       "The message file has changed since it was listed  "},
      {"move refused by a held source", Command::Move, kWorkInbox, kWorkOutbox, false,
       testing::FileOp::Busy, "", false, true, "Unable to open message file  "},
      {"copy refused at the destination", Command::Copy, kWorkInbox, kWorkSent, false,
       testing::FileOp::Write, sent, false, false, "Unable write data to message file  "},
      {"save refused", Command::Save, kWorkInbox, -1, false, testing::FileOp::Write, outbox, false,
       false, "Unable write data to message file  "},
  };
  std::unique_ptr<test::FullDisk> disk;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outboxRecords = Rec(1) + Rec(2) + Rec(3);
    for (const std::string& path : {Inbox(), outbox, sent}) RemoveFile(path);
    if (c.fullOutbox) {
      disk = std::make_unique<test::FullDisk>(Folder("Work", "Outbox"));
      if (!disk->Mounted()) GTEST_SKIP() << disk->WhyNot();
      WriteFileBytes(outbox, outboxRecords);
      ASSERT_TRUE(disk->Fill());
    } else {
      WriteFileBytes(outbox, outboxRecords);
    }
    WriteFileBytes(sent, Rec(7));
    WriteFileBytes(Inbox(), Rec(4) + Rec(5) + Rec(6));
    window.Select(c.listed);
    view.actionTreeClickExecute();
    window.selectedGridRow = 2;
    if (c.changeSource) WriteFileBytes(Inbox(), Rec(5) + Rec(4) + Rec(6));
    File otherProgram;
    // Opened after the listing, so that the listing succeeds and the move is the first to find the
    // file taken.
    if (c.holdInbox) otherProgram = File::Open(Inbox(), OpenMode::Read);
    notifier.notices.clear();
    bool failed = false;
    // The fault fires once and then stays quiet, so that the command's clean-up and the work done
    // during the message box meet a normal disk.
    testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
      if (failed || op != c.op || path != c.failPath) return false;
      failed = true;
      return true;
    });

    int shown = 0;
    // Runs while the command is still inside its notice. A folder file that the command had not
    // yet closed would make the appends and the open below wait out their time and fail.
    notifier.whileShown = [&](const test::Notice&) {
      if (++shown > 1) return;  // a move's listing again may tell of the held Inbox as well
      testing::SetFileFault(nullptr);
      // Here the other program has the Inbox, not the command, so an append would fail without
      // telling anything about the command.
      if (!c.holdInbox) {
        EXPECT_EQ(AppendRecordToFile(Inbox(), Rec(8), kTransferWait), AppendResult::Ok)
            << "the receive lost its message";
      }
      EXPECT_EQ(AppendRecordToFile(sent, Rec(9), kTransferWait), AppendResult::Ok)
          << "the send lost its Sent copy";
      File reading = File::Open(outbox, OpenMode::Read, kTransferWait);
      EXPECT_TRUE(reading.IsOpen()) << "the send could not take what it sent out of the Outbox";
      if (reading.IsOpen()) {
        EXPECT_TRUE(RemoveFile(outbox));
      }
    };
    switch (c.command) {
      case Command::Delete:
        view.actionDelMessExecute();
        break;
      case Command::Move:
        Run(true, c.destination);
        break;
      case Command::Copy:
        Run(false, c.destination);
        break;
      case Command::Save:
        // Saving does not go through the listed folder: it gets the box folder and the notifier
        // directly, and fails on its write to Work's Outbox.
        SaveMessage(boxes.GetBoxFolder(0), "", "bob@example.test", "saved", "body", notifier, 0);
        break;
    }
    notifier.whileShown = nullptr;
    testing::SetFileFault(nullptr);
    otherProgram.Close();
    // With the Inbox held there are two boxes, the refused move and the listing after it.
    EXPECT_EQ(shown, c.holdInbox ? 2 : 1);
    ASSERT_FALSE(notifier.notices.empty());
    EXPECT_EQ(notifier.notices[0], ErrorBox(c.box));
    // The Outbox was removed during the box, so a command that restored or rewrote it afterwards
    // would bring sent messages back.
    EXPECT_FALSE(FileExists(outbox)) << "the Outbox kept what was sent";
    // Record 9 was appended during the box. If the command took back its partial write only after
    // the box, it would cut the file to its old length and lose that record.
    EXPECT_EQ(ReadFileBytes(sent).substr(0, Rec(7).size()), Rec(7));
    EXPECT_NE(ReadFileBytes(sent).find(Core(9)), std::string::npos);
    if (!c.holdInbox) {
      EXPECT_NE(ReadFileBytes(Inbox()).find(Core(8)), std::string::npos);
    }
    // The full disk must be gone before the next round writes an ordinary Outbox in the same
    // folder.
    disk.reset();
  }
}

// The list has one row and row 2 is chosen. The command has to stop before it writes a tree file
// or sets the chooser's caption.
TEST_F(MoveCopy, NoMessageOnTheRowOpensNoChooser) {
  ListInbox(Rec(1), 2);
  Run(false, kWorkTrash);
  EXPECT_TRUE(chooser.caption.empty());
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_FALSE(TreeFileLeft());
}

// The texts include tabs, backslashes, an empty text and a byte that is not valid UTF-8, and each
// must come back unchanged with its level.
TEST(TreeFile, KeepsEveryNodeTextAndLevel) {
  test::TempDir dir;
  const std::string path = dir / kTreeFileName;
  const std::vector<TreeFileNode> nodes{
      {"Work", false}, {"Inbox", true}, {"\tLeading tab", false},      {"\\back slash", false},
      {"", false},     {"Trash", true}, {"Post \xC3\xA4 \xFF", false}, {"x\ty", true},
      {"\\", false},
  };
  ASSERT_TRUE(WriteTreeFile(path, nodes));
  std::vector<TreeFileNode> read;
  ASSERT_TRUE(ReadTreeFile(path, read));
  EXPECT_EQ(read, nodes);

  // A line feed inside a text is refused on writing instead of being stored as something else.
  EXPECT_FALSE(WriteTreeFile(path, {{"two\nlines", false}}));
  // The vector still holds the nine nodes from before, so this shows that a failed read empties it
  // and does not leave old nodes in place.
  EXPECT_FALSE(ReadTreeFile(dir / "missing", read));
  EXPECT_TRUE(read.empty());
}

}  // namespace
}  // namespace wf
