/*
 * Checks that saving a message appends exactly one whole record to the Outbox file, or else leaves
 * that file as it was and reports one error. The fixture makes a box folder with an Outbox, fixes
 * the date and records the notices, so that the file can be compared byte for byte with records
 * built by the test. Failures are brought about by injected faults, a held file, a size limit, a
 * full disk and a kill in the middle of a write. Two smaller tests cover the line endings of the
 * body and the need for a registered box.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DateText.h"
#include "platform/FileLayer.h"

#include "boxes/BoxesManage.h"

#include "store/Compose.h"
#include "store/WfMessage.h"

#include "tests/support/FullDisk.h"
#include "tests/support/KillMidWrite.h"
#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ErrorBox;
using test::ReadFileBytes;
using test::WarningBox;
using test::WriteFileBytes;

// A fixed date, given to the code through the provider and to the expected records directly, keeps
// the comparisons independent of the day of the run.
constexpr const char* kToday = "22.12.2025";

class Compose : public ::testing::Test {
 protected:
  // The Outbox folder has to be there beforehand, since a save does not make it; the message file
  // itself is left for the tests to create.
  Compose() {
    ForceDirectories(boxFolder + "Outbox");
    SetDateTextProvider([] { return std::string(kToday); });
  }
  // Both hooks are set through free functions and outlive the fixture, so they are taken back here
  // even when a failed assertion ends a test early.
  ~Compose() override {
    SetDateTextProvider(nullptr);
    testing::SetFileFault(nullptr);
  }

  bool Save(const std::string& from, const std::string& to, const std::string& subject,
            const std::string& body) {
    return SaveMessage(boxFolder, from, to, subject, body, notifier);
  }
  // Builds the bytes that a Save with the same arguments should add. The identifier is the literal
  // text "message id", the same for every saved message.
  std::string Record(const std::string& from, const std::string& to, const std::string& subject,
                     const std::string& body) const {
    return RecordText("message id", from, to, subject, kToday, body);
  }

  // Has to stay the first member: boxFolder is built from dir and outbox from boxFolder, and
  // members are initialised in the order of declaration.
  test::TempDir dir;
  std::string boxFolder = dir / "Work/";
  std::string outbox = boxFolder + "Outbox/message.wfmg";
  test::RecordingNotifier notifier;
};

TEST_F(Compose, FirstSaveCreatesTheOutboxFileWithExactlyOneRecord) {
  ASSERT_TRUE(Save("ann@x", "bob@y", "Hello", "line 1\r\nline 2"));
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_EQ(ReadFileBytes(outbox), Record("ann@x", "bob@y", "Hello", "line 1\r\nline 2"));
  // The exact bytes of the record layout, spelled out once.
  EXPECT_EQ(ReadFileBytes(outbox),
            "beginofmessagewf\nmessage id\nann@x\nbob@y\nHello\n22.12.2025\nline 1\r\nline "
            "2\x01"
            "endofmessagewf\x01\n\n\n");
}

TEST_F(Compose, SaveAppendsAfterTheBytesAlreadyThere) {
  // An existing file whose last record lost its trailer, and some stray line feeds.
  const std::string before = "\n\n" + RecordText("x", "a", "b", "c", "d", "e") + "\n" +
                             RecordText("y", "f", "g", "h", "i", "j").substr(0, 70);
  WriteFileBytes(outbox, before);
  // Empty fields still make a full record with its markers, identifier and date. The second save
  // shows that a record just appended counts as existing content for the next.
  ASSERT_TRUE(Save("", "", "", ""));
  ASSERT_TRUE(Save("", "", "", ""));
  EXPECT_EQ(ReadFileBytes(outbox), before + Record("", "", "", "") + Record("", "", "", ""));
}

TEST_F(Compose, FailuresNameTheStepAndLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    bool existing;
    testing::FileOp op;
    std::string text;
  };
  // Whether the file exists decides between the open and the create text. A failed flush is
  // reported like a failed write, and by then the record's bytes may already be in the file, so
  // they have to be taken out again.
  const std::vector<Case> cases{
      {"open of an existing file", true, testing::FileOp::Open, "Unable to open message file  "},
      {"create of a new file", false, testing::FileOp::Create, "Unable to create message file  "},
      {"write into an existing file", true, testing::FileOp::Write,
       "Unable write data to message file  "},
      {"write into a new file", false, testing::FileOp::Write,
       "Unable write data to message file  "},
      {"flush", true, testing::FileOp::Flush, "Unable write data to message file  "},
  };
  const std::string before = RecordText("x", "a", "b", "c", "d", "e");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own state, so what the case before left behind cannot decide the
    // result.
    RemoveFile(outbox);
    if (c.existing) WriteFileBytes(outbox, before);
    notifier.notices.clear();
    // The fault strikes one operation on the Outbox file alone; work on other paths goes on as
    // usual.
    testing::SetFileFault(
        [&](testing::FileOp op, const std::string& path) { return op == c.op && path == outbox; });
    EXPECT_FALSE(Save("a", "b", "c", "d"));
    // Lifted before the checks, so that looking at the file cannot run into the same fault.
    testing::SetFileFault(nullptr);
    EXPECT_EQ(notifier.notices, std::vector<test::Notice>{ErrorBox(c.text)});
    // A new file whose write failed must be gone again, not left empty or half filled.
    EXPECT_EQ(FileExists(outbox), c.existing);
    if (c.existing) {
      EXPECT_EQ(ReadFileBytes(outbox), before);
    }
  }
}

TEST_F(Compose, OutboxHeldByAnotherOperationIsNotWritten) {
  WriteFileBytes(outbox, "\n");
  // Even a handle opened for reading keeps the save out. It stays open to the end of the test, so
  // the save meets it for its whole length.
  File held = File::Open(outbox, OpenMode::Read);
  ASSERT_TRUE(held.IsOpen());
  EXPECT_FALSE(Save("a", "b", "c", "d"));
  EXPECT_EQ(notifier.notices, std::vector<test::Notice>{ErrorBox("Unable to open message file  ")});
  EXPECT_EQ(ReadFileBytes(outbox), "\n");
}

TEST_F(Compose, NoOutboxFolderOrNoBoxCreatesNothing) {
  // A missing folder, "-1" and an empty name all end in the create error, with no separate text
  // for having no box.
  for (const std::string& folder : {dir / "Gone/", std::string("-1"), std::string()}) {
    SCOPED_TRACE(folder);
    notifier.notices.clear();
    EXPECT_FALSE(SaveMessage(folder, "a", "b", "c", "d", notifier));
    EXPECT_EQ(notifier.notices,
              std::vector<test::Notice>{ErrorBox("Unable to create message file  ")});
    EXPECT_FALSE(FileExists(OutboxMessageFile(folder)));
  }
  // The save must not make the missing box folder on its way to the file.
  EXPECT_FALSE(DirectoryExists(dir / "Gone"));
}

// A real short write: the file size limit stops the record half way, as a full disk would.
TEST_F(Compose, WriteCutShortBySizeLimitLeavesTheOldBytes) {
  const std::string before = RecordText("x", "a", "b", "c", "d", std::string(3000, 'o'));
  WriteFileBytes(outbox, before);
  // The limit lets 100 bytes of the new record, which is over 5000 long, reach the file before the
  // write fails. The step runs in a child process, so it uses its own notifier and hands back one
  // bool; the parent then inspects the file.
  EXPECT_TRUE(test::RunUnderFileSizeLimit(static_cast<long long>(before.size()) + 100, [&] {
    test::RecordingNotifier childNotifier;
    const bool saved = SaveMessage(boxFolder, "a", "b", "c", std::string(5000, 'n'), childNotifier);
    return !saved && childNotifier.notices ==
                         std::vector<test::Notice>{ErrorBox("Unable write data to message file  ")};
  }));
  EXPECT_EQ(ReadFileBytes(outbox), before);
  EXPECT_FALSE(FileExists(outbox + ".tmp"));
}

// A really full disk: the record stops part way at the end of the file's last block, and no new
// file can be written to take it back with. The Outbox must be left as it was and read cleanly.
TEST_F(Compose, SaveOnAFullDiskLeavesTheOutboxAsItWas) {
  test::FullDisk disk(boxFolder + "Outbox");
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  // Room for 40 bytes of the new record in the last block, none after it.
  std::string before = RecordText("x", "a", "b", "old", "d", "e");
  before += std::string(static_cast<size_t>(2 * disk.BlockSize() - 40) - before.size(), '\n');
  WriteFileBytes(outbox, before);
  ASSERT_TRUE(disk.Fill());
  // The existing file has to come first, because the second pass removes it.
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing Outbox file" : "new Outbox file");
    notifier.notices.clear();
    if (!existing) {
      RemoveFile(outbox);
      ASSERT_TRUE(disk.Fill());  // what the file took is free again
    }
    EXPECT_FALSE(Save("a", "b", "new", std::string(5000, 'n')));
    EXPECT_EQ(notifier.notices,
              std::vector<test::Notice>{ErrorBox("Unable write data to message file  ")});
    EXPECT_EQ(FileExists(outbox), existing);
    // In the new-file pass there is nothing to read back; that the file is absent is the whole
    // check.
    if (!existing) continue;
    EXPECT_EQ(ReadFileBytes(outbox), before);
    std::vector<std::string> subjects;
    test::RecordingNotifier listing;
    // Equal bytes are not the whole claim: the reader must also get through the file without a
    // notice and find only the old record.
    EXPECT_TRUE(
        ParseMessageFile(ReadFileBytes(outbox), listing,
                         [&](std::unique_ptr<TWfMessage> m) { subjects.push_back(m->subject); }));
    EXPECT_TRUE(listing.notices.empty());
    EXPECT_EQ(subjects, std::vector<std::string>{"old"});
  }
}

TEST(ComposeBody, LineFeedsBecomeCrLf) {
  struct Case {
    std::string in, out;
  };
  // A carriage return is put only before a line feed that lacks one, so a body already converted
  // does not grow a second. A lone carriage return stays, and the bytes of multi-byte characters
  // pass through unchanged.
  const std::vector<Case> cases{
      {"", ""},
      {"one line", "one line"},
      {"a\nb", "a\r\nb"},
      {"\n\n", "\r\n\r\n"},
      {"kept\r\nalready", "kept\r\nalready"},
      {"end\n", "end\r\n"},
      {"lone\rcr", "lone\rcr"},
      {"\xC3\xA4\n\xE2\x82\xAC", "\xC3\xA4\r\n\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyWithCrLf(c.in), c.out) << c.in;
}

TEST(ComposeWrite, NeedsARegisteredBox) {
  TBoxesManager boxes;
  test::RecordingNotifier notifier;
  // With no box registered the answer is no and the user is warned. Below, adding one box is
  // enough, without a call to select it.
  EXPECT_FALSE(CanWriteMessage(boxes, notifier));
  EXPECT_EQ(notifier.notices, std::vector<test::Notice>{WarningBox("There is no selected boxes")});
  notifier.notices.clear();
  boxes.AddBoxFromSettings({"Work", "me@x", "", "pop", "smtp", "n", "/m/"}, false);
  EXPECT_TRUE(CanWriteMessage(boxes, notifier));
  EXPECT_TRUE(notifier.notices.empty());
}

// The client killed in the middle of a large Save leaves half a record at the Outbox's end,
// which nobody was told was saved; the next Save cuts it away, so that its own record is not
// read as the rest of the torn one's body.
TEST_F(Compose, SaveAfterAKillInTheMiddleOfASaveStandsWhole) {
  const std::string before =
      Record("ann@x", "bob@y", "first", "one") + Record("ann@x", "cy@z", "second", "two\r\nlines");
  WriteFileBytes(outbox, before);
  const std::string large(4 * 1024 * 1024, 'l');
  // Two MiB into a record whose body alone is four MiB: the header lines are complete, part of the
  // body is there and the end marker is not.
  const long long tornAt = static_cast<long long>(before.size()) + 2 * 1024 * 1024;
  ASSERT_TRUE(test::KillInWriteAtFileSize(tornAt, [&] { Save("ann@x", "dan@w", "torn", large); }));
  // Makes sure the kill really left a torn record of the planned length; otherwise the save below
  // would prove nothing.
  ASSERT_EQ(static_cast<long long>(ReadFileBytes(outbox).size()), tornAt);
  ASSERT_EQ(ReadFileBytes(outbox).substr(0, before.size()), before);

  // Filled with a different letter from the torn body, so that any bytes left over from it would
  // show in the comparison.
  std::string after(4 * 1024 * 1024, 'a');
  after.replace(0, 5, "after");
  ASSERT_TRUE(Save("ann@x", "eve@v", "after the crash", after));
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_EQ(ReadFileBytes(outbox), before + Record("ann@x", "eve@v", "after the crash", after));
  std::vector<std::string> subjects;
  std::string lastBody;
  // lastBody is overwritten for each record and ends up as the third one's. Had the torn header
  // stayed, the new record would have been read as part of its body.
  ASSERT_TRUE(ParseMessageFile(ReadFileBytes(outbox), notifier, [&](auto message) {
    subjects.push_back(message->subject);
    lastBody = message->body.str();
  }));
  EXPECT_EQ(subjects, (std::vector<std::string>{"first", "second", "after the crash"}));
  EXPECT_EQ(lastBody, after);
}

}  // namespace
}  // namespace wf
