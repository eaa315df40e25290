#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DateText.h"
#include "platform/FileLayer.h"

#include "boxes/BoxesManage.h"

#include "store/Compose.h"
#include "store/WfMessage.h"

#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ErrorBox;
using test::ReadFileBytes;
using test::WarningBox;
using test::WriteFileBytes;

constexpr const char* kToday = "22.12.2025";

class Compose : public ::testing::Test {
 protected:
  Compose() {
    ForceDirectories(boxFolder + "Outbox");
    SetDateTextProvider([] { return std::string(kToday); });
  }
  ~Compose() override {
    SetDateTextProvider(nullptr);
    testing::SetFileFault(nullptr);
  }

  bool Save(const std::string& from, const std::string& to, const std::string& subject,
            const std::string& body) {
    return SaveMessage(boxFolder, from, to, subject, body, notifier);
  }
  std::string Record(const std::string& from, const std::string& to, const std::string& subject,
                     const std::string& body) const {
    return RecordText("message id", from, to, subject, kToday, body);
  }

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
    RemoveFile(outbox);
    if (c.existing) WriteFileBytes(outbox, before);
    notifier.notices.clear();
    testing::SetFileFault(
        [&](testing::FileOp op, const std::string& path) { return op == c.op && path == outbox; });
    EXPECT_FALSE(Save("a", "b", "c", "d"));
    testing::SetFileFault(nullptr);
    EXPECT_EQ(notifier.notices, std::vector<test::Notice>{ErrorBox(c.text)});
    EXPECT_EQ(FileExists(outbox), c.existing);
    if (c.existing) {
      EXPECT_EQ(ReadFileBytes(outbox), before);
    }
  }
}

TEST_F(Compose, OutboxHeldByAnotherOperationIsNotWritten) {
  WriteFileBytes(outbox, "\n");
  File held = File::Open(outbox, OpenMode::Read);
  ASSERT_TRUE(held.IsOpen());
  EXPECT_FALSE(Save("a", "b", "c", "d"));
  EXPECT_EQ(notifier.notices, std::vector<test::Notice>{ErrorBox("Unable to open message file  ")});
  EXPECT_EQ(ReadFileBytes(outbox), "\n");
}

TEST_F(Compose, NoOutboxFolderOrNoBoxCreatesNothing) {
  for (const std::string& folder : {dir / "Gone/", std::string("-1"), std::string()}) {
    SCOPED_TRACE(folder);
    notifier.notices.clear();
    EXPECT_FALSE(SaveMessage(folder, "a", "b", "c", "d", notifier));
    EXPECT_EQ(notifier.notices,
              std::vector<test::Notice>{ErrorBox("Unable to create message file  ")});
    EXPECT_FALSE(FileExists(OutboxMessageFile(folder)));
  }
  EXPECT_FALSE(DirectoryExists(dir / "Gone"));
}

// A real short write: the file size limit stops the record half way, as a full disk would.
TEST_F(Compose, WriteCutShortBySizeLimitLeavesTheOldBytes) {
  const std::string before = RecordText("x", "a", "b", "c", "d", std::string(3000, 'o'));
  WriteFileBytes(outbox, before);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{static_cast<rlim_t>(before.size() + 100), RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    test::RecordingNotifier childNotifier;
    const bool saved = SaveMessage(boxFolder, "a", "b", "c", std::string(5000, 'n'), childNotifier);
    const bool told = childNotifier.notices ==
                      std::vector<test::Notice>{ErrorBox("Unable write data to message file  ")};
    ::_exit(!saved && told ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFileBytes(outbox), before);
  EXPECT_FALSE(FileExists(outbox + ".tmp"));
}

TEST(ComposeBody, LineFeedsBecomeCrLf) {
  struct Case {
    std::string in, out;
  };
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
  EXPECT_FALSE(CanWriteMessage(boxes, notifier));
  EXPECT_EQ(notifier.notices, std::vector<test::Notice>{WarningBox("There is no selected boxes")});
  notifier.notices.clear();
  boxes.AddBoxFromSettings({"Work", "me@x", "", "pop", "smtp", "n", "/m/"}, false);
  EXPECT_TRUE(CanWriteMessage(boxes, notifier));
  EXPECT_TRUE(notifier.notices.empty());
}

}  // namespace
}  // namespace wf
