/*
 * Checks what creating a mail box leaves on disk, in success and in failure: the box folder with
 * its five subfolders and one record appended to the settings file config.wfcf. Each fixture test
 * works in a temporary current folder, where that file is looked up, and provokes failures through
 * the global fault hook, through obstacles placed in the way or with a full disk. The rule running
 * through the failure tests is that folders already made may remain, but the settings file never
 * gains a partial record. The last test covers the input checks, which need no disk.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "boxes/CreateBox.h"
#include "boxes/MailBox.h"
#include "boxes/PasswordProtection.h"

#include "tests/support/FullDisk.h"
#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ErrorBox;
using test::Notice;
using test::ReadFileBytes;
using test::RecordingNotifier;
using test::ScopedCwd;
using test::TempDir;
using test::WriteFileBytes;
namespace fs = std::filesystem;

// Listed in the order of creation, which the failure cases below rely on: when Sent fails, Inbox
// and Outbox already exist.
const char* const kFolders[] = {"Inbox", "Outbox", "Sent", "Trash", "Drafts"};

class CreateOnDisk : public ::testing::Test {
 protected:
  // The hook outlives the fixture, so it is cleared even when an assertion ends a test early.
  void TearDown() override { testing::SetFileFault({}); }

  TMailBox Box(const std::string& name, const std::string& path) const {
    return TMailBox({name, "me@e.org", "secret pw", "pop.e", "smtp.e", "y", path}, true);
  }
  static void FailOn(testing::FileOp failing, const std::string& ending) {
    // Captures copies, because the hook is called long after FailOn has returned. Matching the end
    // of the path covers relative and absolute paths alike.
    testing::SetFileFault([failing, ending](testing::FileOp op, const std::string& path) {
      return op == failing && path.ends_with(ending);
    });
  }

  TempDir dir_;
  // Declared after dir_, so the old current folder is restored before the temporary one is
  // destroyed.
  ScopedCwd cwd_{dir_.path()};
  RecordingNotifier notifier_;
};

TEST_F(CreateOnDisk, MakesTheFiveFoldersAndAppendsTheRecord) {
  // A record is seven lines, from name to path, followed by two empty ones. This one holds a
  // readable password, as opposed to the protected form that creation writes.
  const std::string old = "Old\nold@e\nplain-old\np\ns\nn\n/x/\n\n\n";
  WriteFileBytes("config.wfcf", old);
  const std::string path = dir_ / "deep/er/Mail";  // parents missing, no final separator
  TMailBox box = Box("Work", path);
  ASSERT_TRUE(box.CreateOnDisk(notifier_));
  EXPECT_TRUE(notifier_.notices.empty());
  for (const char* folder : kFolders) EXPECT_TRUE(fs::is_directory(path + "/Work/" + folder));

  const std::string bytes = ReadFileBytes("config.wfcf");
  // Finding the old text at position 0 shows that the new record was appended and nothing before
  // it rewritten.
  ASSERT_EQ(bytes.rfind(old, 0), 0u) << "older records stay as they were";
  EXPECT_EQ(bytes.find("secret pw"), std::string::npos);
  auto entries = ParseSettings(bytes);
  ASSERT_EQ(entries.size(), 2u);
  // A password stored as plain text is still read as it stands, next to the protected one.
  EXPECT_EQ(entries[0].record[SettingsField::Password], "plain-old");
  EXPECT_EQ(entries[1].record,
            (SettingsRecord{"Work", "me@e.org", "secret pw", "pop.e", "smtp.e", "y", path + "/"}));
}

TEST_F(CreateOnDisk, NoSettingsFileYetAndARelativePath) {
  ASSERT_TRUE(Box("Work", "Boxes/").CreateOnDisk(notifier_));
  for (const char* folder : kFolders) EXPECT_TRUE(fs::is_directory(dir_ / "Boxes/Work/" + folder));
  const std::string bytes = ReadFileBytes(dir_ / "config.wfcf");
  auto entries = ParseSettings(bytes);
  ASSERT_EQ(entries.size(), 1u);
  // A relative path is stored as it was given, not turned into an absolute one.
  EXPECT_EQ(entries[0].record[SettingsField::Path], "Boxes/");
  EXPECT_TRUE(bytes.ends_with("\ny\nBoxes/\n\n\n"));
}

TEST_F(CreateOnDisk, EachFailureReportsAndStops) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    Notice notice;
    std::vector<const char*> foldersLeft;  // under the box folder
    bool boxFolderLeft;
    // True only for a regular file, so the case with a folder in its place expects false.
    bool settingsFileLeft;
  };
  const std::string boxFolder = dir_ / "Mail/Work";
  // The leftovers show the order of the steps. An existing box folder and an unprotectable
  // password are noticed before the settings file is made. A box folder that cannot be made leaves
  // an empty settings file behind, and the record is written last, after the five folders.
  const std::vector<Case> cases = {
      {"box folder exists",
       [](const TempDir& d) { fs::create_directories(d / "Mail/Work"); },
       {Notice::Box, "Error",
        "Directory " + boxFolder + " already exists!" + " Please use another path. ",
        NoticeIcon::Information},
       {},
       true,
       false},
      {"settings file cannot be opened",
       [](const TempDir& d) {
         // The file is written before the fault is set, which is why this case expects it to be
         // left.
         WriteFileBytes(d / "config.wfcf", "");
         FailOn(testing::FileOp::Open, "config.wfcf");
       },
       ErrorBox("Unable to open the configuration file  "),
       {},
       false,
       true},
      {"a folder stands where the settings file would be",
       [](const TempDir& d) { fs::create_directory(d / "config.wfcf"); },
       ErrorBox("Unable to create the configuration file  "),
       {},
       false,
       false},
      {"box folder cannot be made",
       [](const TempDir& d) { WriteFileBytes(d / "Mail", "a file in the way"); },
       ErrorBox("Can't create directory!  "),
       {},
       false,
       true},
      {"one of the five folders cannot be made",
       [](const TempDir&) { FailOn(testing::FileOp::CreateDir, "/Sent"); },
       ErrorBox("Internal error  "),
       {"Inbox", "Outbox"},
       true,
       true},
      {"the record cannot be written",
       [](const TempDir&) { FailOn(testing::FileOp::Write, "config.wfcf"); },
       ErrorBox("Internal error  "),
       {"Inbox", "Outbox", "Sent", "Trash", "Drafts"},
       true,
       true},
      {"the record cannot be flushed",
       [](const TempDir&) { FailOn(testing::FileOp::Flush, "config.wfcf"); },
       ErrorBox("Internal error  "),
       {"Inbox", "Outbox", "Sent", "Trash", "Drafts"},
       true,
       true},
      {"the password cannot be protected",
       [](const TempDir&) {
         fs::create_directories(fs::path(KeyFilePath()).parent_path());
         // The working key is set aside and not deleted, because the loop puts it back after the
         // call.
         fs::rename(KeyFilePath(), KeyFilePath() + ".kept");
         WriteFileBytes(KeyFilePath(), "damaged");
       },
       ErrorBox("Internal error  "),
       {},
       false,
       false},
  };
  // The last case renames the key file, which would throw if there were none.
  ProtectPassword("makes sure a key exists");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all is used for both names because a case may have left either a file or a folder
    // there.
    fs::remove_all(dir_ / "Mail");
    fs::remove_all(dir_ / "config.wfcf");
    notifier_.notices.clear();
    c.arrange(dir_);

    EXPECT_FALSE(Box("Work", dir_ / "Mail/").CreateOnDisk(notifier_));
    // The fault is lifted before the results are inspected, so that the checks see the real disk.
    testing::SetFileFault({});
    // Replaces the damaged key with the kept one, without which later passwords would meet the
    // damaged file.
    if (fs::exists(KeyFilePath() + ".kept")) fs::rename(KeyFilePath() + ".kept", KeyFilePath());

    EXPECT_EQ(notifier_.notices, std::vector{c.notice});
    EXPECT_EQ(fs::is_directory(boxFolder), c.boxFolderLeft);
    for (const char* folder : kFolders) {
      // Converting to std::string compares the texts; two char pointers would be compared by
      // address.
      bool left = std::find_if(c.foldersLeft.begin(), c.foldersLeft.end(), [&](const char* f) {
                    return std::string(f) == folder;
                  }) != c.foldersLeft.end();
      EXPECT_EQ(fs::is_directory(boxFolder + "/" + folder), left) << folder;
    }
    if (fs::is_regular_file(dir_ / "config.wfcf")) {
      // Covers the failed write and the failed flush too: what had reached the file must have been
      // taken out again.
      EXPECT_EQ(ReadFileBytes(dir_ / "config.wfcf"), "") << "no record, no half record";
    }
    EXPECT_EQ(fs::is_regular_file(dir_ / "config.wfcf"), c.settingsFileLeft);
  }
}

// A really full disk under the settings file: the record stops part way at the end of the
// file's last block, with no room to rewrite the file. The file must stay as it was and read
// back with the boxes it had.
TEST_F(CreateOnDisk, FullDiskUnderTheSettingsFileLeavesItAsItWas) {
  fs::create_directory(dir_ / "settings");
  test::FullDisk disk(dir_ / "settings");
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  ScopedCwd inSettings(dir_ / "settings");
  const std::string record = "Old\nold@e\nplain-old\np\ns\nn\n/x/\n\n\n";
  std::string old = record + record;
  // Pads the file to 20 bytes short of two blocks. With blocks of 4096 bytes that is 8172, so a
  // new record gets its first 20 bytes in and then needs a block the full disk cannot give. The
  // extra line ends add no box, as the count of two below confirms.
  old += std::string(static_cast<size_t>(2 * disk.BlockSize() - 20) - old.size(), '\n');
  WriteFileBytes("config.wfcf", old);
  ASSERT_TRUE(disk.Fill());
  // The pass with the existing file has to come first, because the other one removes it.
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "settings file with two boxes" : "no settings file yet");
    notifier_.notices.clear();
    if (!existing) {
      fs::remove("config.wfcf");
      ASSERT_TRUE(disk.Fill());  // what the file took is free again
    }
    // The first pass leaves its box folder behind, so reusing the name would be refused for that
    // reason and not for the full disk. The box folders lie outside the small disk and can
    // therefore be made.
    const std::string name = existing ? "Work" : "Home";
    EXPECT_FALSE(Box(name, dir_ / "Mail/").CreateOnDisk(notifier_));
    EXPECT_EQ(notifier_.notices, std::vector{ErrorBox("Internal error  ")});
    // Nothing made before the failure is undone: the folders, and a settings file made for it.
    for (const char* folder : kFolders)
      EXPECT_TRUE(fs::is_directory(dir_ / "Mail/" + name + "/" + folder));
    EXPECT_EQ(ReadFileBytes("config.wfcf"), existing ? old : "");
    std::vector<SettingsEntry> entries;
    // An empty settings file counts as read, with no boxes in it, and not as an error.
    EXPECT_EQ(ReadSettingsFile(entries, "config.wfcf"), SettingsReadResult::Read);
    EXPECT_EQ(entries.size(), existing ? 2u : 0u);

    // The folder now there, opened as the box: the same refusal, and the file as it was.
    notifier_.notices.clear();
    EXPECT_FALSE(Box(name, dir_ / "Mail/").OpenOnDisk(notifier_));
    EXPECT_EQ(notifier_.notices, std::vector{ErrorBox("Internal error  ")});
    EXPECT_EQ(ReadFileBytes("config.wfcf"), existing ? old : "");
  }
}

TEST_F(CreateOnDisk, ValuesThatWouldBreakTheSettingsFileTouchNothing) {
  // The file keeps one value per line, so a line break inside a value would shift all the lines
  // after it. Such values are refused before a file or folder is made.
  for (const auto& box :
       {Box("", dir_ / "Mail/"), Box("Wo\nrk", dir_ / "Mail/"), Box("Work", dir_ / "Ma\nil/")}) {
    notifier_.notices.clear();
    EXPECT_FALSE(box.CreateOnDisk(notifier_));
    EXPECT_EQ(notifier_.notices, std::vector{ErrorBox("Internal error  ")});
  }
  EXPECT_FALSE(fs::exists(dir_ / "config.wfcf"));
  EXPECT_FALSE(fs::exists(dir_ / "Mail"));
}

TEST(CreateBoxChecks, FirstMissingInputInOrder) {
  const SettingsRecord full = {"Box1", "me@e", "pw", "pop", "smtp", "n", "/m/"};
  struct Case {
    // Positions in the record, counted from the name at 0 to the path at 6.
    std::vector<size_t> emptied;
    const char* message;
  };
  // With two fields empty, the message is about the one that comes first in the record: 1 and 3
  // together ask for the e-mail address, not the server.
  const std::vector<Case> cases = {
      {{}, ""},
      {{5}, ""},  // the flag text is no input
      {{0, 1}, "Please introduce name of the box"},
      {{1, 3}, "Please introduce e-mail address"},
      {{2, 6}, "Please introduce password"},
      {{3}, "Please introduce POP-server"},
      {{4, 6}, "Please introduce SMTP-server"},
      {{6}, "Please introduce path to the box folder"},
  };
  for (const auto& c : cases) {
    SettingsRecord record = full;
    for (size_t field : c.emptied) record[field].clear();
    EXPECT_EQ(FirstMissingInputMessage(record), c.message) << c.message;
  }
  // A single blank counts as input; just an empty text is missing. The flag at position 5 is left
  // empty here as well and is not asked for.
  SettingsRecord blanks = {" ", " ", " ", " ", " ", "", " "};
  EXPECT_EQ(FirstMissingInputMessage(blanks), "");
  EXPECT_EQ(LineBreakInputMessage(full), "");
  SettingsRecord broken = full;
  // A line break is looked for separately from missing input, and one in a server name is enough.
  broken[SettingsField::PopServer] = "pop\n.e";
  EXPECT_EQ(LineBreakInputMessage(broken), "Please remove the line break from the box settings");
}

}  // namespace
}  // namespace wf
