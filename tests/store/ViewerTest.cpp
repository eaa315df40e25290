#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "store/FolderView.h"
#include "store/ViewerPage.h"
#include "store/WfMessage.h"

#include "tests/store/FakeMainWindow.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

TEST(PlainTextPage, ConvertsAsTheTableSays) {
  struct Case {
    std::string body;
    std::string page;
  };
  const std::vector<Case> cases{
      {"", "<html><body></body></html>"},
      {"a < b & c > d", "<html><body>a &lt; b &amp; c &gt; d</body></html>"},
      {"&amp;", "<html><body>&amp;amp;</body></html>"},
      {"one\r\ntwo", "<html><body>one\r<br>two</body></html>"},
      {"\n\nx\n", "<html><body><br><br>x<br></body></html>"},
      {"\"q\" 'a'\t  \xe9\xff", "<html><body>\"q\" 'a'\t  \xe9\xff</body></html>"},
      {std::string("a\0b", 3), std::string("<html><body>a\0b</body></html>", 29)},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainTextPage(c.body), c.page) << c.body;
}

TEST(IsHtmlBody, LooksForTheTagInAnyCaseAnywhere) {
  struct Case {
    std::string body;
    bool html;
  };
  const std::vector<Case> cases{
      {"<html><body>x</body></html>", true},
      {"text then <HtMl> later", true},
      {"<HTML", true},
      {"x<html", true},
      {"<htm", false},
      {"< html>", false},
      {"html", false},
      {"", false},
      {"<<html", true},
      {"<hTmLfoo", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHtmlBody(c.body), c.html) << c.body;
}

TEST(PopupMenuPoint, AddsTheWindowAndGridEdges) {
  const ScreenPoint point = PopupMenuPoint(100, 50, 241, 8, 30, 12);
  EXPECT_EQ(point.x, 371);
  EXPECT_EQ(point.y, 70);
}

class Viewer : public ::testing::Test, public test::StoreFixture {
 protected:
  void SetUp() override {
    file = RecordText("1", "a", "b", "plain", "d", "x < y\r\nnext") +
           RecordText("2", "a", "b", "html", "d", "<HTML><img src=\"x.png\"></HTML>");
    WriteFileBytes(MessageFile("Work", "Inbox"), file);
    window.Select(1);
    view.actionTreeClickExecute();
    ASSERT_EQ(view.messageList().size(), 2u);
    window.navigated.clear();
    window.itemsEnabled.clear();
  }
  std::string Inbox(const std::string& name) const { return Folder("Work", "Inbox") + "/" + name; }
  std::string file;
};

TEST_F(Viewer, ShowsPlainAndHtmlBodiesFromTheirFiles) {
  view.sgMessagesSelectCell(1);
  EXPECT_EQ(window.navigated, (std::vector<std::string>{BlankPage(), Inbox("html1.tmp")}));
  EXPECT_EQ(ReadFileBytes(Inbox("html1.tmp")), "<html><body>x &lt; y\r<br>next</body></html>");
  EXPECT_EQ(window.itemsEnabled, std::vector<bool>{true});

  view.sgMessagesSelectCell(2);
  EXPECT_EQ(window.navigated.back(), Inbox("html.tmp"));
  EXPECT_EQ(ReadFileBytes(Inbox("html.tmp")), "<HTML><img src=\"x.png\"></HTML>");
  EXPECT_TRUE(FileExists(Inbox("html1.tmp")));
  EXPECT_EQ(ReadFileBytes(MessageFile("Work", "Inbox")), file);  // no read mark
  EXPECT_TRUE(notifier.notices.empty());
}

TEST_F(Viewer, RowsWithoutAMessageShowTheBlankPageAndDisableTheItems) {
  for (int row : {0, 3, 9, -1}) {
    SCOPED_TRACE(row);
    window.navigated.clear();
    window.itemsEnabled.clear();
    view.sgMessagesSelectCell(row);
    EXPECT_EQ(window.navigated, (std::vector<std::string>{BlankPage(), BlankPage()}));
    EXPECT_EQ(window.itemsEnabled, std::vector<bool>{false});
  }
  view.sgMessagesSelectCell(1);
  view.actionTreeClickExecute();  // a listing disables them again
  EXPECT_EQ(window.itemsEnabled, (std::vector<bool>{false, true, false}));
}

TEST_F(Viewer, AFailedWriteNeverLeavesAnotherMessageOnShow) {
  WriteFileBytes(Inbox("html1.tmp"), "<html><body>an earlier message</body></html>");
  testing::SetFileFault(
      [](testing::FileOp op, const std::string&) { return op == testing::FileOp::Create; });
  view.sgMessagesSelectCell(1);
  testing::SetFileFault(nullptr);
  EXPECT_EQ(window.navigated.back(), Inbox("html1.tmp"));
  EXPECT_FALSE(FileExists(Inbox("html1.tmp")));
  EXPECT_TRUE(notifier.notices.empty());
}

}  // namespace
}  // namespace wf
