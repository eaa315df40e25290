/*
 * Checks how a message body becomes the page on show, and which resources such a page may load.
 * Tables first drive the functions that escape plain text, detect HTML and turn a resource name
 * into a path, data bytes or a refusal. The ReadInFolder tests then read paths against real files,
 * links, FIFOs and a socket in a temporary directory. The Viewer tests go end to end: two records
 * are written and listed, a row is selected, and the fake window's logs are compared along with
 * the page files on disk. Fault and swap hooks are set through free functions and outlive the call
 * under test, so a test that sets one clears it afterwards.
 */
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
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
  // The expected pages escape just `<`, `>` and `&`, and turn a line feed into `<br>` while the
  // carriage return before it stays. Quotes, tabs, runs of spaces and bytes above 0x7F pass
  // through unchanged. The zero byte needs explicit lengths, since a plain literal would end
  // there: 12 bytes of opening tags, 3 of body and 14 of closing tags make 29.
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
  // The five characters `<html` are enough, with no closing bracket or word boundary after them.
  // `<<html` catches a search that, after failing on the second `<`, does not try that character
  // again as a new start.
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

// The names pin an order of steps. Query and fragment are cut before percent-decoding, so
// `a%23b.png#frag` ends as `a#b.png`. Decoding comes before the folder check, so
// `..%2FSent%2Fpic.png` is refused as a climb out of the folder. Dot segments are resolved before
// that check too, which lets `../Inbox/pic.png` back in. The folder has to match as whole path
// components, otherwise `/m/box/Inboxes` would pass as lying below `/m/box/Inbox`.
TEST(ResolvePageResource, OnlyFilesBelowTheFolderAndDataUrls) {
  using Kind = PageResource::Kind;
  struct Case {
    std::string name;
    Kind kind;
    std::string result;  // the path, or the data's bytes
  };
  const std::string folder = "/m/box/Inbox";
  const std::vector<Case> cases{
      {"pic.png", Kind::File, "/m/box/Inbox/pic.png"},
      {"file:///m/box/Inbox/pic.png", Kind::File, "/m/box/Inbox/pic.png"},
      {"FILE://LocalHost/m/box/Inbox/a%20b%C3%A9.png", Kind::File, "/m/box/Inbox/a b\xC3\xA9.png"},
      {"sub/./x/../pic.png?v=1#top", Kind::File, "/m/box/Inbox/sub/pic.png"},
      {"file:///m/box/Inbox/a%23b.png#frag", Kind::File, "/m/box/Inbox/a#b.png"},
      {"../Inbox/pic.png", Kind::File, "/m/box/Inbox/pic.png"},
      {"/m//box/./Inbox/pic.png", Kind::File, "/m/box/Inbox/pic.png"},
      {"..\\x.png", Kind::File, "/m/box/Inbox/..\\x.png"},
      {"../Sent/pic.png", Kind::Refused, ""},
      {"../../../../../etc/passwd", Kind::Refused, ""},
      {"%2e%2e/Sent/pic.png", Kind::Refused, ""},
      {"..%2FSent%2Fpic.png", Kind::Refused, ""},
      {"sub/../../Sent", Kind::Refused, ""},
      {"/etc/passwd", Kind::Refused, ""},
      {"file:///etc/passwd", Kind::Refused, ""},
      {"file:/etc/passwd", Kind::Refused, ""},
      {"file:pic.png", Kind::Refused, ""},
      {"file://host/m/box/Inbox/pic.png", Kind::Refused, ""},
      {"file://", Kind::Refused, ""},
      {"//host/m/box/Inbox/pic.png", Kind::Refused, ""},
      {"/m/box/Inboxes/pic.png", Kind::Refused, ""},
      {"/m/box/Inbox", Kind::Refused, ""},
      {"file:///m/box/Inbox/", Kind::Refused, ""},
      {".", Kind::Refused, ""},
      {"", Kind::Refused, ""},
      {"?only=query", Kind::Refused, ""},
      {"pic%00.png", Kind::Refused, ""},
      {"http://127.0.0.1/pic.png", Kind::Refused, ""},
      {"https://example.test/pic.png", Kind::Refused, ""},
      {"ftp://example.test/pic.png", Kind::Refused, ""},
      {"qrc:/pic.png", Kind::Refused, ""},
      {"cid:part1@example.test", Kind::Refused, ""},
      {"javascript:alert(1)", Kind::Refused, ""},
      {"data:image/png;base64,aGVs%0D%0AbG8=", Kind::Data, "hello"},
      {"DATA:text/plain;BASE64,aGk", Kind::Data, "hi"},
      {"data:text/plain;base64 ,aGk", Kind::Data, "hi"},
      {"data:,a%20b,c", Kind::Data, "a b,c"},
      {"data:text/plain%3Bbase64%2CaGk", Kind::Data, "hi"},
      {"data:;base64,", Kind::Data, ""},
      {"data:nocomma", Kind::Refused, ""},
      {"data:,0123456789", Kind::Data, "0123456789"},
      {"data:,0123456789x", Kind::Refused, ""},  // one byte over the limit
      {"data:;base64,MDEyMzQ1Njc4OQ==", Kind::Data, "0123456789"},
      {"data:;base64,MDEyMzQ1Njc4OXg=", Kind::Refused, ""},
  };
  for (const auto& c : cases) {
    // The limit of 10 counts decoded bytes, not the length of the URL. The 16 base64 characters
    // `MDEyMzQ1Njc4OQ==` decode to exactly 10 bytes and pass, while the equally long
    // `MDEyMzQ1Njc4OXg=` decodes to 11 and is refused.
    const PageResource resource = ResolvePageResource(folder, c.name, 10);
    EXPECT_EQ(resource.kind, c.kind) << c.name;
    // A refused name is compared by its path, so a refusal must also leave the path empty.
    EXPECT_EQ(c.kind == Kind::Data ? resource.bytes : resource.path, c.result) << c.name;
  }
  // The root folder already ends in a slash, so joining with another would give `//x.png`.
  EXPECT_EQ(ResolvePageResource("/", "x.png", 10).path, "/x.png");
}

// The folder "mail" that a page is shown from, and "outside" beside it.
class ReadInFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(mail + "/sub");
    std::filesystem::create_directories(outside);
    WriteFileBytes(mail + "/pic.png", "inside");
    WriteFileBytes(mail + "/sub/deep.png", "deeper");
    WriteFileBytes(outside + "/secret.png", "secret");
  }
  // Joins by plain text without tidying the name, so `../outside/secret.png` reaches the function
  // with its dots intact and an empty name becomes the folder with a trailing slash.
  FolderRead Read(const std::string& name, size_t limit = 100) {
    return ReadFileInFolder(mail, mail + "/" + name, limit, bytes);
  }
  // Members are initialised in the order of declaration, so the directory must stay above the two
  // paths built from it.
  test::TempDir dir;
  const std::string mail = dir / "mail";
  const std::string outside = dir / "outside";
  // Starts non-empty so that a read which leaves its output untouched is noticed. Refused and
  // oversized reads are expected to empty it, not to keep what an earlier read put there.
  std::string bytes = "left over";
};

TEST_F(ReadInFolder, ReadsRegularFilesBelowTheFolderOnly) {
  namespace fs = std::filesystem;
  fs::create_symlink("pic.png", mail + "/inlink.png");
  fs::create_symlink(outside + "/secret.png", mail + "/outlink.png");
  fs::create_symlink(outside, mail + "/outdir");
  // A device that never reaches an end, so reading until end of file would not finish.
  fs::create_symlink("/dev/zero", mail + "/zero");
  // The link points at itself, so resolving it fails.
  fs::create_symlink("loop", mail + "/loop");
  fs::create_hard_link(outside + "/secret.png", mail + "/hard.png");
  WriteFileBytes(mail + "/twice.png", "twice");
  // Both names of this file lie inside the folder, and it is still refused: having a second name
  // is enough, wherever that name is.
  fs::create_hard_link(mail + "/twice.png", mail + "/sub/twice.png");
  ASSERT_EQ(::mkfifo((mail + "/fifo").c_str(), 0600), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = mail + "/socket";
  // The address holds the path in a small fixed array. Strictly less leaves room for the
  // terminating zero, which the zero-initialised struct already supplies.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  // Binding is what creates the socket's entry in the folder. Nothing connects to it, so no listen
  // call is needed.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::string name;
    FolderRead result;
    std::string bytes;
  };
  const std::vector<Case> cases{
      {"pic.png", FolderRead::Ok, "inside"},
      {"inlink.png", FolderRead::Ok, "inside"},
      {"sub/deep.png", FolderRead::Ok, "deeper"},
      {"outlink.png", FolderRead::Refused, ""},
      {"outdir/secret.png", FolderRead::Refused, ""},
      {"../outside/secret.png", FolderRead::Refused, ""},
      {"zero", FolderRead::Refused, ""},
      {"fifo", FolderRead::Refused, ""},  // and returns at once
      {"socket", FolderRead::Refused, ""},
      {"loop", FolderRead::Refused, ""},
      // Another name of a file outside: the folder cannot tell, so no second name is read.
      {"hard.png", FolderRead::Refused, ""},
      {"twice.png", FolderRead::Refused, ""},
      {"sub", FolderRead::Refused, ""},
      {"missing.png", FolderRead::Refused, ""},
      {"", FolderRead::Refused, ""},  // the folder itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.name), c.result) << c.name;
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
  // Passes the outside path directly, without the folder prefix that Read would put before it.
  EXPECT_EQ(ReadFileInFolder(mail, "/dev/zero", 100, bytes), FolderRead::Refused);
  ::close(listener);
}

// What a race can put in the file's place between its checks and its open: the open neither
// waits nor reads it.
TEST_F(ReadInFolder, AFileSwappedAfterItsCheckIsRefusedAtOnce) {
  // The path of the regular file that SetUp made. Each round writes it anew and the hook then
  // replaces it.
  const std::string fifo = mail + "/pic.png";
  struct Case {
    const char* name;
    std::function<void()> swap;
  };
  int held = -1;  // a FIFO's own end, keeping bytes in it
  const std::vector<Case> cases{
      {"an empty FIFO", [&] { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }},
      {"a FIFO holding bytes",
       [&] {
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         // Opening for both reading and writing does not wait for another end. The descriptor has
         // to stay open during the read, because a FIFO drops its bytes once its last end is
         // closed.
         held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(held, 0);
         ASSERT_EQ(::write(held, "fifo-secret", 11), 11);
       }},
      {"a hard link to a file outside",
       [&] { std::filesystem::create_hard_link(outside + "/secret.png", fifo); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(fifo, "inside");
    // The hook runs just before the open, after the checks have accepted a regular file. It
    // unlinks that file and puts the replacement under the same name, so a refusal must come from
    // how the file is opened or from checks on what was opened.
    testing::SetBeforeFolderFileOpen([&](const std::string& file) {
      ASSERT_EQ(file, fifo);
      ASSERT_EQ(::unlink(file.c_str()), 0);
      c.swap();
    });
    std::string read = "left over";
    // The read runs on its own thread so that a blocked open can be timed. The launch policy
    // matters: a deferred task would not start by itself, and wait_for would report it as deferred
    // instead of ready.
    auto done =
        std::async(std::launch::async, [&] { return ReadFileInFolder(mail, fifo, 100, read); });
    // An open that waits for a writer would wait for ever: one is let in to end it.
    const bool prompt = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!prompt) {
      // A non-blocking open for writing succeeds only while the FIFO has a reader, so a negative
      // result means nobody is waiting there. Without this release, the get below would block for
      // good.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    const FolderRead result = done.get();
    testing::SetBeforeFolderFileOpen(nullptr);
    EXPECT_TRUE(prompt);
    EXPECT_EQ(result, FolderRead::Refused);
    EXPECT_EQ(read, "");
    // Closed after the read has finished, then reset so that the next case does not close the same
    // number again.
    if (held >= 0) ::close(held);
    held = -1;
    ::unlink(fifo.c_str());
  }
}

// The bound is inclusive: ten bytes pass with a limit of 10 and are too large with 9, and an empty
// file passes with a limit of 0.
TEST_F(ReadInFolder, AFileOverTheBoundIsNotRead) {
  WriteFileBytes(mail + "/ten.png", "0123456789");
  EXPECT_EQ(Read("ten.png", 10), FolderRead::Ok);
  EXPECT_EQ(bytes, "0123456789");
  EXPECT_EQ(Read("ten.png", 9), FolderRead::TooLarge);
  EXPECT_EQ(bytes, "");
  WriteFileBytes(mail + "/empty.png", "");
  EXPECT_EQ(Read("empty.png", 0), FolderRead::Ok);
  // A file far larger than memory would allow is measured, never read.
  WriteFileBytes(mail + "/huge.png", "");
  // Extends the empty file to 1 TiB as a hole that takes up almost no disk space. The shift is
  // done in off_t because shifting a plain int by 40 would be undefined.
  ASSERT_EQ(::truncate((mail + "/huge.png").c_str(), off_t{1} << 40), 0);
  EXPECT_EQ(Read("huge.png", kViewerResourceLimit), FolderRead::TooLarge);
}

// The folder and the file are compared after links are resolved: the file is accepted under the
// link's name and under the real folder's name, although the second does not begin with the folder
// as given.
TEST_F(ReadInFolder, AFolderReachedThroughALinkHoldsItsOwnFiles) {
  const std::string linked = dir / "linked";
  std::filesystem::create_symlink(mail, linked);
  EXPECT_EQ(ReadFileInFolder(linked, linked + "/pic.png", 100, bytes), FolderRead::Ok);
  EXPECT_EQ(bytes, "inside");
  EXPECT_EQ(ReadFileInFolder(linked, mail + "/pic.png", 100, bytes), FolderRead::Ok);
  EXPECT_EQ(ReadFileInFolder(linked, outside + "/secret.png", 100, bytes), FolderRead::Refused);
}

class Viewer : public ::testing::Test, public test::StoreFixture {
 protected:
  // Row 1 gets a plain body and row 2 an HTML one. The logs are cleared at the end because listing
  // writes to them as well, and the tests compare whole logs.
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
  // The blank page comes first, so the previous message is off the screen before the new page is
  // navigated to.
  EXPECT_EQ(window.navigated, (std::vector<std::string>{BlankPage(), Inbox("html1.tmp")}));
  EXPECT_EQ(ReadFileBytes(Inbox("html1.tmp")), "<html><body>x &lt; y\r<br>next</body></html>");
  EXPECT_EQ(window.itemsEnabled, std::vector<bool>{true});

  view.sgMessagesSelectCell(2);
  EXPECT_EQ(window.navigated.back(), Inbox("html.tmp"));
  // An HTML body is written unchanged to a file of its own, so the plain page from the earlier
  // selection stays on disk beside it.
  EXPECT_EQ(ReadFileBytes(Inbox("html.tmp")), "<HTML><img src=\"x.png\"></HTML>");
  EXPECT_TRUE(FileExists(Inbox("html1.tmp")));
  EXPECT_EQ(ReadFileBytes(MessageFile("Work", "Inbox")), file);  // no read mark
  EXPECT_TRUE(notifier.notices.empty());
}

TEST_F(Viewer, RowsWithoutAMessageShowTheBlankPageAndDisableTheItems) {
  // With two messages on rows 1 and 2, these are the row before the first, the row just past the
  // last, one far beyond and a negative one. The blank page is logged twice: once as every
  // selection starts, and once as the result.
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
  // The first false is left from the last round of the loop, the true comes from selecting row 1
  // and the last false from the listing.
  EXPECT_EQ(window.itemsEnabled, (std::vector<bool>{false, true, false}));
}

// The body is read from the file by the listed span: when the record there is not the listed
// one any more, nothing of it is shown and the folder is listed again.
TEST_F(Viewer, ARecordChangedSinceTheListingIsListedAgainInsteadOfShown) {
  const std::string first = RecordText("1", "a", "b", "plain", "d", "x < y\r\nnext");
  const std::string second = file.substr(first.size());
  const std::string kChanged = "The message file has changed since it was listed  ";
  struct Case {
    const char* name;
    std::string now;  // empty: the file is gone
    std::vector<std::string> subjects;
    std::vector<test::Notice> notices;
  };
  // A body changed at equal length shows that comparing sizes is not enough. Cutting inside the
  // record gives two notices: one from the failed selection, and one from the new listing, which
  // meets a record without its end. A lone line feed or a missing file lists as empty without a
  // second notice.
  const std::vector<Case> cases{
      {"body changed, same length",
       RecordText("1", "a", "b", "plain", "d", "x > y\r\nnext") + second,
       {"plain", "html"},
       {test::ErrorBox(kChanged)}},
      {"body longer",
       RecordText("1", "a", "b", "plain", "d", "x < y\r\nnext!") + second,
       {"plain", "html"},
       {test::ErrorBox(kChanged)}},
      {"subject changed",
       RecordText("1", "a", "b", "other", "d", "x < y\r\nnext") + second,
       {"other", "html"},
       {test::ErrorBox(kChanged)}},
      {"a record inserted before",
       RecordText("9", "a", "b", "new", "d", "z") + file,
       {"new", "plain", "html"},
       {test::ErrorBox(kChanged)}},
      {"cut inside the record",
       file.substr(0, first.size() - 10),
       {},
       {test::ErrorBox(kChanged), test::ErrorBox("The message file is corrupted  ")}},
      {"cut before the record", "\n", {}, {test::ErrorBox(kChanged)}},
      {"removed", second, {"html"}, {test::ErrorBox(kChanged)}},
      {"file removed", "", {}, {test::ErrorBox(kChanged)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(MessageFile("Work", "Inbox"), file);
    // The previous round left the list matching its altered file, so the restored file is listed
    // again to make row 1 the plain message.
    view.actionTreeClickExecute();
    // Removes any page left on disk, so finding none after the selection proves that this round
    // wrote none.
    RemoveFile(Inbox("html1.tmp"));
    notifier.notices.clear();
    window.itemsEnabled.clear();
    if (c.now.empty())
      RemoveFile(MessageFile("Work", "Inbox"));
    else
      WriteFileBytes(MessageFile("Work", "Inbox"), c.now);
    const int resets = window.resets;
    view.sgMessagesSelectCell(1);
    EXPECT_EQ(notifier.notices, c.notices);
    EXPECT_FALSE(FileExists(Inbox("html1.tmp")));
    EXPECT_EQ(window.navigated.back(), BlankPage());
    EXPECT_EQ(window.itemsEnabled, std::vector<bool>{false});
    EXPECT_GT(window.resets, resets);
    EXPECT_EQ(Subjects(), c.subjects);
  }
}

// What lies around the record may change: a record appended, line feeds added after it.
TEST_F(Viewer, TheListedRecordIsShownWhateverFollowsIt) {
  WriteFileBytes(MessageFile("Work", "Inbox"),
                 file + "\n\n" + RecordText("3", "a", "b", "s", "d", "z"));
  // The list still holds the two original rows. The final check expects one true for each
  // selection and nothing else, which also shows that no new listing took place, since that would
  // have logged a false.
  view.sgMessagesSelectCell(2);
  view.sgMessagesSelectCell(1);
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_EQ(ReadFileBytes(Inbox("html.tmp")), "<HTML><img src=\"x.png\"></HTML>");
  EXPECT_EQ(ReadFileBytes(Inbox("html1.tmp")), "<html><body>x &lt; y\r<br>next</body></html>");
  EXPECT_EQ(window.itemsEnabled, (std::vector<bool>{true, true}));
}

// A folder file held by another beyond the wait: nothing is shown, and nothing is listed again.
TEST_F(Viewer, AFileThatCannotBeOpenedShowsNothing) {
  File held = File::Open(MessageFile("Work", "Inbox"), OpenMode::Write);
  ASSERT_TRUE(held.IsOpen());
  // Without a wait the open gives up at once on the file held above, which is released only after
  // the selection.
  view.SetFileWait(0);
  const int resets = window.resets;
  view.sgMessagesSelectCell(1);
  held.Close();
  EXPECT_EQ(notifier.notices,
            std::vector<test::Notice>{test::ErrorBox("Unable to open message file  ")});
  EXPECT_EQ(window.navigated.back(), BlankPage());
  EXPECT_EQ(window.itemsEnabled, std::vector<bool>{false});
  // Unlike a changed record, a file that cannot be opened says nothing about the listing, so the
  // rows are kept.
  EXPECT_EQ(window.resets, resets);
  EXPECT_EQ(view.messageList().size(), 2u);
}

TEST_F(Viewer, AFailedWriteNeverLeavesAnotherMessageOnShow) {
  // A page from another message already sits under the name that row 1 uses, and creating files is
  // made to fail. The window still navigates to that name, so the old file must be gone or the
  // wrong message would appear.
  WriteFileBytes(Inbox("html1.tmp"), "<html><body>an earlier message</body></html>");
  testing::SetFileFault(
      [](testing::FileOp op, const std::string&) { return op == testing::FileOp::Create; });
  view.sgMessagesSelectCell(1);
  testing::SetFileFault(nullptr);
  EXPECT_EQ(window.navigated.back(), Inbox("html1.tmp"));
  EXPECT_FALSE(FileExists(Inbox("html1.tmp")));
  EXPECT_TRUE(notifier.notices.empty());
}

// Choosing rows forces nothing onto the disk: the pages and the blank page are shown, not kept.
TEST_F(Viewer, ShowingRowsFlushesNothing) {
  // With the blank page gone it has to be written again during the selections, which brings that
  // write under the flush check too.
  RemoveFile(BlankPage());
  std::vector<std::string> flushed;
  // Returning false lets each operation go ahead, so the hook merely records the flushed paths.
  testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
    if (op == testing::FileOp::Flush) flushed.push_back(path);
    return false;
  });
  // Covers a plain page, an HTML page, the blank page, and then the plain page once more over its
  // existing file.
  for (int row : {1, 2, 0, 1}) view.sgMessagesSelectCell(row);
  testing::SetFileFault(nullptr);
  EXPECT_EQ(flushed, std::vector<std::string>{});
  EXPECT_EQ(ReadFileBytes(Inbox("html1.tmp")), "<html><body>x &lt; y\r<br>next</body></html>");
  EXPECT_EQ(ReadFileBytes(Inbox("html.tmp")), "<HTML><img src=\"x.png\"></HTML>");
  EXPECT_TRUE(FileExists(BlankPage()));
}

}  // namespace
}  // namespace wf
