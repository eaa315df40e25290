/*
 * Checks how a click on a tree node turns a folder's message file into the list of messages, and
 * what the user sees when that cannot be done. A test writes a message file, selects a node in the
 * fake window and runs the click handler; it then compares the view's list, the active box, the
 * listed directory, the notices and the pages the window was sent to. The blank page shown while
 * no message is open is tested as well, with the rule that a message is shown from the folder last
 * listed.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "store/FolderView.h"
#include "store/WfMessage.h"

#include "tests/store/FakeMainWindow.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ErrorBox;
using test::Notice;
using test::ReadFileBytes;
using test::WriteFileBytes;

// Numbers the records from 1 and puts a line feed before each, so Records(2) holds the subjects
// "subject m1" and "subject m2". A count of 0 gives an empty string, that is, a message file that
// exists but has no records.
std::string Records(int count, const std::string& tag = "m") {
  std::string data;
  for (int i = 1; i <= count; ++i) {
    data += '\n';
    data += test::NumberedRecord(tag + std::to_string(i));
  }
  return data;
}

// The store with its two boxes is built afresh for each test, and its destructor takes back a file
// fault that a test left set.
class Listing : public ::testing::Test, public test::StoreFixture {};

TEST_F(Listing, ListsTheRecordsInFileOrder) {
  const std::string first = RecordText("a", "ann", "bob", "one", "01.01.2026", "x");
  // Empty header fields still take up their lines, so the body begins right after the date's line
  // feed and its own two leading line feeds belong to it.
  const std::string second = RecordText("", "", "", "", "02.01.2026", "\n\ny");
  // The second record appended again the way a copy appends it.
  WriteFileBytes(MessageFile("Home", "Trash"), "\n\n" + first + "\n\n\n\n" + second +
                                                   second.substr(0, second.size() - 2) + "\n\n\n");
  // A box takes up six nodes, so node 10 is in box 10 / 6 = 1, "Home", at position 10 % 6 = 4, its
  // Trash.
  ListNode(kHomeTrash);
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_EQ(boxes.GetActiveIndex(), 1);
  ASSERT_EQ(view.messageList().size(), 3u);
  const std::string data = ReadFileBytes(MessageFile("Home", "Trash"));
  struct Want {
    std::vector<std::string> texts;  // identifier, From, To, Subject, date
    std::string body;
  };
  // The last two are equal on purpose: a record that occurs twice in the file is listed twice, not
  // merged.
  const Want wants[] = {{{"a", "ann", "bob", "one", "01.01.2026"}, "x"},
                        {{"", "", "", "", "02.01.2026"}, "\n\ny"},
                        {{"", "", "", "", "02.01.2026"}, "\n\ny"}};
  for (size_t i = 0; i < 3; ++i) {
    const ListedMessage m = view.messageList()[i];
    EXPECT_EQ(
        (std::vector<std::string>{std::string(m.messageId), std::string(m.from), std::string(m.to),
                                  std::string(m.subject), std::string(m.date)}),
        wants[i].texts);
    // The span holds the record, whose body is only digested.
    RecordSpan span;
    // Records are counted from 1 here while the list starts at 0, hence the + 1. Finding the span
    // a second way checks the listed offsets against the file's real bytes.
    ASSERT_TRUE(LocateMessageRecord(data, static_cast<int>(i) + 1, span));
    EXPECT_EQ(m.span.start, span.start);
    EXPECT_EQ(m.span.end, span.end);
    EXPECT_EQ(m.bodyHash, BodyHash(wants[i].body));
  }
  EXPECT_EQ(view.ListedFolderDirectory(), Folder("Home", "Trash"));
  // One listing switches the message commands off once, as no message has been picked yet.
  EXPECT_EQ(window.itemsEnabled, std::vector<bool>{false});
  EXPECT_EQ(window.navigated, std::vector<std::string>{BlankPage()});
  EXPECT_GE(window.resets, 1);
}

TEST_F(Listing, GridKeepsMaxOfItsRowsAndListedPlusTwo) {
  struct Case {
    std::vector<int> listings;  // record counts listed one after the other
    int rows;
  };
  // The grid starts with 10 rows and does not shrink. For {20, 2} the first listing gives max(10,
  // 20 + 2) = 22 and the second max(22, 2 + 2) = 22; 8 messages still fit in 10 rows, 9 need 11.
  const std::vector<Case> cases{
      {{0}, 10}, {{3}, 10}, {{8}, 10}, {{9}, 11}, {{20}, 22}, {{20, 2}, 22}, {{9, 20, 0}, 22},
  };
  for (const auto& c : cases) {
    // Each case needs a store of its own, since the row count carries over from one listing to the
    // next.
    test::StoreFixture fresh;
    for (int count : c.listings) {
      WriteFileBytes(fresh.MessageFile("Work", "Inbox"), Records(count));
      fresh.window.Select(kWorkInbox);
      fresh.view.actionTreeClickExecute();
      EXPECT_EQ(fresh.view.messageList().size(), static_cast<size_t>(count));
    }
    EXPECT_EQ(fresh.view.GridRowCount(), c.rows) << "after " << c.listings.size() << " listings";
  }
}

TEST_F(Listing, ListingAgainGivesTheSameRows) {
  WriteFileBytes(MessageFile("Work", "Sent"), Records(4));
  ListNode(kWorkSent);
  const auto first = Subjects();
  ListNode(kWorkSent);
  // The second listing must replace the rows; adding to them would give eight.
  EXPECT_EQ(Subjects(), first);
  EXPECT_EQ(first,
            (std::vector<std::string>{"subject m1", "subject m2", "subject m3", "subject m4"}));
}

TEST_F(Listing, StopsWhereNothingIsToBeListed) {
  struct Case {
    const char* name;
    bool selected;
    int node;
    int activeAfter;
    std::vector<Notice> notices;
    std::string listed;
  };
  // Only a selection without an index is an error. A box node makes its box active but lists no
  // folder, and a folder without a message file counts as listed, only empty.
  const std::vector<Case> cases{
      {"NoSelectedNode", false, -1, 0, {}, ""},
      {"SelectionWithoutIndex",
       true,
       -1,
       0,
       {ErrorBox("Internal error: unable to set active box  ")},
       ""},
      {"BoxNode", true, kHomeNode, 1, {}, ""},
      {"FolderWithoutMessageFile", true, kWorkSent, 0, {}, "Work/Sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two messages are listed before each case, so an empty list afterwards shows that the click
    // cleared it.
    WriteFileBytes(MessageFile("Work", "Inbox"), Records(2));
    ListNode(kWorkInbox);
    ASSERT_EQ(view.messageList().size(), 2u);
    notifier.notices.clear();
    // Forgets the call made by the first listing, so that the check below counts only the click
    // under test.
    window.itemsEnabled.clear();
    boxes.SetActiveIndex(0);

    // The two fields are set by hand because the cases need odd pairs, such as a selected node
    // whose index is -1.
    window.hasSelectedNode = c.selected;
    window.selectedNodeIndex = c.node;
    view.actionTreeClickExecute();
    EXPECT_TRUE(view.messageList().empty());
    EXPECT_EQ(boxes.GetActiveIndex(), c.activeAfter);
    EXPECT_EQ(notifier.notices, c.notices);
    EXPECT_EQ(window.itemsEnabled, std::vector<bool>{false});
    EXPECT_EQ(view.ListedFolderDirectory(), c.listed.empty() ? "" : dir / "boxes/" + c.listed);
    EXPECT_EQ(window.navigated.back(), BlankPage());
  }
}

TEST_F(Listing, ReportsFailuresWithTheirTexts) {
  // The box folder deleted on disk: the box still becomes the active one.
  std::filesystem::remove_all(dir / "boxes/Home");
  boxes.SetActiveIndex(0);
  ListNode(kHomeTrash);
  EXPECT_EQ(boxes.GetActiveIndex(), 1);
  EXPECT_EQ(notifier.notices,
            std::vector<Notice>{ErrorBox("Directory " + dir / "boxes/Home/" +
                                         " doesn't exist! Unable open the box. ")});
  // No directory counts as listed after the failure, although the box has become active.
  EXPECT_EQ(view.ListedFolderDirectory(), "");

  // A message file held by another open cannot be read.
  notifier.notices.clear();
  WriteFileBytes(MessageFile("Work", "Inbox"), Records(2));
  {
    // The inner block closes the handle again; the message file has to be free for the rewrite
    // further down.
    File held = File::Open(MessageFile("Work", "Inbox"), OpenMode::Write);
    ASSERT_TRUE(held.IsOpen());
    ListNode(kWorkInbox);
  }
  EXPECT_TRUE(view.messageList().empty());
  EXPECT_EQ(notifier.notices, std::vector<Notice>{ErrorBox("Unable to open message file  ")});

  // A damaged third record: the two before it stay listed.
  notifier.notices.clear();
  // The third record has its opening marker and all its header lines, but the body breaks off
  // without an end marker.
  const std::string data = Records(2) + "\nbeginofmessagewf\nid\nf\nt\ns\nd\ncut off";
  WriteFileBytes(MessageFile("Work", "Inbox"), data);
  ListNode(kWorkInbox);
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"subject m1", "subject m2"}));
  EXPECT_EQ(notifier.notices, std::vector<Notice>{ErrorBox("The message file is corrupted  ")});
  // Listing a corrupted file must not try to repair it.
  EXPECT_EQ(ReadFileBytes(MessageFile("Work", "Inbox")), data);
}

TEST_F(Listing, BlankPageIsMadeOnceAndNeverWrittenAgain) {
  view.ClearViewer();
  EXPECT_EQ(ReadFileBytes(BlankPage()), "<html></html>");
  EXPECT_EQ(window.navigated, std::vector<std::string>{BlankPage()});

  WriteFileBytes(BlankPage(), "changed by hand");
  view.ClearViewer();
  // A page that exists is shown as it is, whatever it holds; only a missing one is written. Each
  // call still sends the window there, which makes two visits.
  EXPECT_EQ(ReadFileBytes(BlankPage()), "changed by hand");
  EXPECT_EQ(window.navigated.size(), 2u);
  EXPECT_TRUE(notifier.notices.empty());
}

TEST_F(Listing, BlankPageFailuresKeepTheViewAndLeaveNoHalfPage) {
  struct Case {
    testing::FileOp op;
    const char* text;
  };
  for (const auto& c : {Case{testing::FileOp::Create, "Unable to create temporary file  "},
                        Case{testing::FileOp::Write, "Internal error  "}}) {
    SCOPED_TRACE(c.text);
    RemoveFile(BlankPage());
    notifier.notices.clear();
    window.navigated.clear();
    // The path is ignored, so the fault meets whichever file is created or written during the
    // call.
    testing::SetFileFault([&](testing::FileOp op, const std::string&) { return op == c.op; });
    view.ClearViewer();
    testing::SetFileFault(nullptr);
    EXPECT_EQ(notifier.notices, std::vector<Notice>{ErrorBox(c.text)});
    // Without a page to go to, the window is not sent anywhere and keeps what it shows.
    EXPECT_TRUE(window.navigated.empty());
    // After the failed write the file has already been created. Left in place, it would be taken
    // for a finished page by later calls and never be filled.
    EXPECT_FALSE(FileExists(BlankPage()));

    view.ClearViewer();  // the next call makes the page after all
    EXPECT_EQ(ReadFileBytes(BlankPage()), "<html></html>");
    EXPECT_EQ(window.navigated, std::vector<std::string>{BlankPage()});
  }
}

TEST_F(Listing, ListedFolderStaysWhenTheSelectionMovesWithoutListing) {
  WriteFileBytes(MessageFile("Work", "Inbox"), Records(1));
  ListNode(kWorkInbox);
  window.Select(kHomeTrash);  // moved, but not listed
  EXPECT_EQ(view.ListedFolderDirectory(), Folder("Work", "Inbox"));
  window.selectedGridRow = 1;
  // The message's page is written to the folder the rows came from. Going by the tree's selection
  // would put it into the Home Trash, where the last check looks for it.
  view.sgMessagesSelectCell(1);
  EXPECT_EQ(window.navigated.back(), Folder("Work", "Inbox") + "/html1.tmp");
  EXPECT_FALSE(FileExists(Folder("Home", "Trash") + "/html1.tmp"));
}

}  // namespace
}  // namespace wf
