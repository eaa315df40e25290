/*
 * Drives the box manager through replacing, removing and adding mail boxes, then compares its
 * memory and the settings file with what they were before. The fixture builds one file text, cuts
 * it into spans and loads it into a new manager, so a test can name the bytes that have to survive
 * an edit. Edits go through ReplaceBox and RemoveBox with the file's path and a recording
 * notifier, and the results are read back both raw and parsed. Failures are provoked by changing
 * the file, by faults in the file layer or by bad values. The manager and the notifier are shared
 * within a test, so notices pile up until a test clears them.
 */
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "boxes/BoxesManage.h"
#include "boxes/FolderTree.h"
#include "boxes/MailBox.h"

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

// Three boxes in a settings file laid out as the writer never would: leading line feeds, a long
// run of them after the first record, a plain password, and a last record without its trailing
// line feeds. Changing one record must leave every other byte as it was.
class EditBoxes : public ::testing::Test {
 protected:
  // The text is built once and kept, because sealing the same password twice gives different
  // bytes; the spans and later comparisons hold only against this one string. The paths come from
  // dir_, which is ready here since members are initialised before the body runs.
  EditBoxes() {
    original_ = "\n\nWork\nw@e\nplain-pw\npop.w\nsmtp.w\nn\n" + dir_ / "boxes/" + "\n\n\n\n\n" +
                SettingsRecordText(TMailBox(
                    {"Home", "h@e", "home-pw", "pop.h", "smtp.h", "y", dir_ / "boxes"}, true)) +
                "Old\no@e\nold-pw\npop.o\nsmtp.o\nn\n" + dir_ / "other";
    spans_ = SettingsRecordSpans(original_);
    Load();
  }
  // Clears a fault that is still set when an assertion ends a test early, so it can't reach the
  // next test.
  ~EditBoxes() override { testing::SetFileFault({}); }

  // A fresh start from the original file.
  void Load() {
    // Writes the file before making the manager, so the boxes in memory and the records on disk
    // start out in step: box 0 is the first record, box 2 the last. Calling it again in a loop
    // undoes the previous round's edit.
    WriteFileBytes(settings_, original_);
    boxes_ = std::make_unique<TBoxesManager>();
    std::vector<SettingsEntry> entries;
    ASSERT_EQ(ReadSettingsFile(entries, settings_), SettingsReadResult::Read);
    for (const auto& entry : entries) boxes_->AddBoxFromSettings(entry.record, entry.flag);
    ASSERT_EQ(boxes_->GetBoxCount(), 3);
  }
  // The bytes ahead of the first record, here the two leading line feeds. They belong to no record
  // and have to outlive even the removal of every box.
  std::string Prefix() const { return original_.substr(0, spans_[0].begin); }
  // A span runs up to where the next record begins, so the line feeds that follow a record count
  // as part of it. For record 0 that includes the whole long run.
  std::string RecordBytes(size_t i) const {
    return original_.substr(spans_[i].begin, spans_[i].end - spans_[i].begin);
  }
  std::vector<SettingsEntry> ReadBack() const {
    std::vector<SettingsEntry> entries;
    EXPECT_EQ(ReadSettingsFile(entries, settings_), SettingsReadResult::Read);
    return entries;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : ReadBack()) names.push_back(entry.record[SettingsField::Name]);
    return names;
  }

  // The order of these members matters: dir_ has to exist before cwd_ enters it and before
  // settings_ is built from it. Being in that folder also lets calls that take no path work on the
  // same config.wfcf.
  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
  const std::string settings_ = dir_ / "config.wfcf";
  std::string original_;
  std::vector<SettingsSpan> spans_;
  std::unique_ptr<TBoxesManager> boxes_;
  RecordingNotifier notifier_;
};

// The name, the flag text and the path are here to be ignored by a replace: name and path stay the
// box's own, and the flag comes from the separate bool argument.
const SettingsRecord kNewValues{"Renamed",  "new@e", "new-pw", "pop.new:995",
                                "smtp.new", "n",     "/moved/"};

TEST_F(EditBoxes, ReplaceRewritesOnlyThatRecordAndTheBoxInPlace) {
  ASSERT_EQ(spans_.size(), 3u);
  for (int index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    Load();
    // The pointer is kept to prove that the box is changed in place and not swapped for a new
    // object; name and path are copied because the object behind it is about to change.
    const TMailBox* box = boxes_->GetBox(index);
    const std::string name = box->GetName();
    const std::string path = box->GetPath();
    ASSERT_TRUE(boxes_->ReplaceBox(index, kNewValues, true, settings_, notifier_));
    EXPECT_TRUE(notifier_.notices.empty());

    // The same object, with the new values; name and path as they were.
    ASSERT_EQ(boxes_->GetBox(index), box);
    EXPECT_EQ(*box,
              TMailBox({name, "new@e", "new-pw", "pop.new:995", "smtp.new", "y", path}, true));

    const std::string bytes = ReadFileBytes(settings_);
    const size_t i = static_cast<size_t>(index);
    // The expected file is the old prefix and records around one unknown middle part. For index 1,
    // before is the prefix with record 0 and after is record 2; what lies between them is the
    // rewritten record, which can't be predicted because its password is sealed anew.
    const std::string before =
        Prefix() + (i > 0 ? RecordBytes(0) : "") + (i > 1 ? RecordBytes(1) : "");
    const std::string after = (i < 1 ? RecordBytes(1) : "") + (i < 2 ? RecordBytes(2) : "");
    // Guards the subtraction below: sizes are unsigned, and a file that is too short would wrap
    // round to a huge offset.
    ASSERT_GE(bytes.size(), before.size() + after.size());
    EXPECT_EQ(bytes.substr(0, before.size()), before);
    EXPECT_EQ(bytes.substr(bytes.size() - after.size()), after);
    const std::string record =
        bytes.substr(before.size(), bytes.size() - before.size() - after.size());
    EXPECT_EQ(record.find("new-pw"), std::string::npos) << "the password is sealed";
    // The rewritten record gets the writer's ending even for index 2, whose original had no line
    // feed after its path.
    EXPECT_EQ(record.substr(record.size() - 3), "\n\n\n");

    const auto entries = ReadBack();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[i].record,
              (SettingsRecord{name, "new@e", "new-pw", "pop.new:995", "smtp.new", "y", path}));
    EXPECT_FALSE(std::filesystem::exists(settings_ + ".tmp"));
  }
}

TEST_F(EditBoxes, EveryFailureChangesNothingAndSaysWhy) {
  using Op = testing::FileOp;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    SettingsRecord values;
    // A null message means that the operation can't fail in this way and is skipped. Removing uses
    // neither new values nor the password key, so the last three cases have no second message.
    std::vector<const char*> messages;  // Replace, then Remove
  };
  const std::string tmp = settings_ + ".tmp";
  // The variable has to be set for this test, as a string is built straight from it. The copy is
  // needed to put the value back after the sealing case changes it.
  const std::string keyFolder = std::getenv("XDG_CONFIG_HOME");
  // Makes an arrange step that fails one kind of operation, and only on the temporary file, so
  // opening and reading the settings file still work and the failure falls in the writing stage.
  // Both values are captured by copy because the inner function outlives this call.
  auto fault = [tmp](Op failing) {
    return [tmp, failing] {
      testing::SetFileFault(
          [tmp, failing](Op op, const std::string& path) { return op == failing && path == tmp; });
    };
  };
  // The two kinds of bad value are refused because the format can't hold them. A line feed inside
  // a value would split it into two fields and shift those after it, and an empty value would
  // disappear, since a run of line feeds reads as a single break.
  const std::vector<Case> cases = {
      {"the file is gone",
       [this] { std::filesystem::remove(settings_); },
       kNewValues,
       {"Unable to open the configuration file  ", "Unable to open the configuration file  "}},
      {"the file cannot be opened",
       [this] {
         testing::SetFileFault([this](Op op, const std::string& path) {
           return op == Op::Open && path == settings_;
         });
       },
       kNewValues,
       {"Unable to open the configuration file  ", "Unable to open the configuration file  "}},
      {"the record no longer reads as the box",
       [this] {
         // Changes the address of the third record alone, so the file stays well formed but no
         // record matches box 2 any more.
         std::string changed = original_;
         changed.replace(changed.find("o@e"), 3, "x@e");
         WriteFileBytes(settings_, changed);
       },
       kNewValues,
       {"Unable to find the box in the configuration file  ",
        "Unable to find the box in the configuration file  "}},
      {"the new file cannot be made",
       fault(Op::Create),
       kNewValues,
       {"Unable to write the configuration file  ", "Unable to write the configuration file  "}},
      {"the new file cannot be written",
       fault(Op::Write),
       kNewValues,
       {"Unable to write the configuration file  ", "Unable to write the configuration file  "}},
      {"the new file cannot be flushed",
       fault(Op::Flush),
       kNewValues,
       {"Unable to write the configuration file  ", "Unable to write the configuration file  "}},
      {"the new file cannot take the old one's place",
       fault(Op::Rename),
       kNewValues,
       {"Unable to write the configuration file  ", "Unable to write the configuration file  "}},
      {"a value with a line feed",
       nullptr,
       {"x", "new@e", "pw", "pop\nsmtp.new", "smtp", "n", "/"},
       {"Internal error  ", nullptr}},
      {"the password cannot be sealed",
       [this] {
         // The key's folder cannot be made under a file.
         WriteFileBytes(dir_ / "not-a-folder", "");
         setenv("XDG_CONFIG_HOME", (dir_ / "not-a-folder/config").c_str(), 1);
       },
       kNewValues,
       {"Unable to protect the password  ", nullptr}},
      {"an empty value",
       nullptr,
       {"x", "", "pw", "pop", "smtp", "n", "/"},
       {"Internal error  ", nullptr}},
  };
  for (const auto& c : cases) {
    for (int remove = 0; remove < 2; ++remove) {
      if (c.messages[static_cast<size_t>(remove)] == nullptr) continue;
      SCOPED_TRACE(std::string(c.name) + (remove ? ", remove" : ", replace"));
      Load();
      // Box 2 is made active so that a removal that fails halfway would show up as a moved active
      // index.
      boxes_->SetActiveIndex(2);
      notifier_.notices.clear();
      if (c.arrange) c.arrange();
      // Taken after the arrange step, because the file to be preserved is the one the operation
      // meets, which may already be altered or gone.
      const std::string bytes = ReadFileBytes(settings_);
      const bool existed = std::filesystem::exists(settings_);
      const TMailBox* box = boxes_->GetBox(2);
      // A copy of the values is needed as well as the pointer; comparing the object with itself
      // would prove nothing.
      const TMailBox kept = *box;

      const bool done = remove ? boxes_->RemoveBox(2, settings_, notifier_)
                               : boxes_->ReplaceBox(2, c.values, false, settings_, notifier_);
      // Fault and environment are put back before the checks, so that neither disturbs them or the
      // Load of the next round.
      testing::SetFileFault({});
      setenv("XDG_CONFIG_HOME", keyFolder.c_str(), 1);
      EXPECT_FALSE(done);
      EXPECT_EQ(notifier_.notices,
                std::vector<Notice>{ErrorBox(c.messages[static_cast<size_t>(remove)])});
      EXPECT_EQ(std::filesystem::exists(settings_), existed);
      EXPECT_EQ(ReadFileBytes(settings_), bytes);
      EXPECT_FALSE(std::filesystem::exists(tmp));
      ASSERT_EQ(boxes_->GetBox(2), box);
      EXPECT_EQ(*box, kept);
      EXPECT_FALSE(boxes_->IsRemoved(2));
      EXPECT_EQ(boxes_->GetActiveIndex(), 2);
    }
  }
}

TEST_F(EditBoxes, NoBoxAtTheIndexIsAnInternalError) {
  ASSERT_TRUE(boxes_->RemoveBox(1, settings_, notifier_));
  const std::string bytes = ReadFileBytes(settings_);
  // The three ways to have no box: below the range, a slot emptied by the removal above, and one
  // past the last slot, since the count is still 3.
  for (int index : {-1, 1, 3}) {
    SCOPED_TRACE(index);
    notifier_.notices.clear();
    EXPECT_FALSE(boxes_->ReplaceBox(index, kNewValues, false, settings_, notifier_));
    EXPECT_FALSE(boxes_->RemoveBox(index, settings_, notifier_));
    // Two equal notices, one from the replace and one from the remove.
    EXPECT_EQ(notifier_.notices,
              std::vector<Notice>(2, ErrorBox("Internal error: unable to get active box  ")));
    EXPECT_EQ(ReadFileBytes(settings_), bytes);
  }
}

// The removed box's slot stays empty until the next start: every other box keeps its index, its
// folder, its tree nodes and its record.
TEST_F(EditBoxes, RemovingTheMiddleBoxKeepsEveryOtherIndex) {
  const std::string oldFolder = boxes_->GetBoxFolder(2);
  boxes_->SetActiveIndex(1);
  ASSERT_TRUE(boxes_->RemoveBox(1, settings_, notifier_));
  EXPECT_TRUE(notifier_.notices.empty());
  EXPECT_EQ(ReadFileBytes(settings_), Prefix() + RecordBytes(0) + RecordBytes(2));

  EXPECT_EQ(boxes_->GetBoxCount(), 3);
  EXPECT_TRUE(boxes_->IsRemoved(1));
  // Index 3 was never a slot, so it doesn't count as removed.
  EXPECT_FALSE(boxes_->IsRemoved(0) || boxes_->IsRemoved(2) || boxes_->IsRemoved(3));
  EXPECT_EQ(boxes_->GetBox(1), nullptr);
  EXPECT_EQ(boxes_->GetBoxFolder(1), "-1");
  EXPECT_EQ(boxes_->GetBoxFolder(2), oldFolder);
  EXPECT_EQ(boxes_->GetActiveIndex(), 0) << "the first remaining box";

  const auto texts = TreeNodeTexts(*boxes_);
  // Six nodes for each of three slots, the emptied one included. Slot 1 therefore owns nodes 6 to
  // 11, and node 14 is the third node of slot 2, as 14 / 6 = 2 with 2 left over.
  ASSERT_EQ(texts.size(), 18u);
  for (int node = 6; node < 12; ++node) {
    EXPECT_TRUE(texts[static_cast<size_t>(node)].empty()) << node;
    EXPECT_TRUE(FolderNameOfNode(*boxes_, node).empty()) << node;
  }
  // The text of a removed box looks empty but can still be told apart by this test.
  EXPECT_TRUE(IsRemovedBoxText(texts[6]));
  EXPECT_EQ(texts[12], "Old");
  EXPECT_EQ(texts[14], "Outbox");
  EXPECT_EQ(BoxIndexOfNode(14), 2);
  EXPECT_EQ(boxes_->GetBoxFolder(BoxIndexOfNode(14)) + FolderNameOfNode(*boxes_, 14),
            oldFolder + "Outbox");

  // The third box is now the file's second record, and is still found and changed.
  ASSERT_TRUE(boxes_->ReplaceBox(2, kNewValues, false, settings_, notifier_));
  const std::string bytes = ReadFileBytes(settings_);
  EXPECT_EQ(bytes.substr(0, Prefix().size() + RecordBytes(0).size()), Prefix() + RecordBytes(0));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Work", "Old"}));
  EXPECT_EQ(ReadBack()[1].record[SettingsField::Email], "new@e");
}

TEST_F(EditBoxes, TheActiveBoxMovesToTheFirstRemainingAndNewBoxesFollowTheSlots) {
  boxes_->SetActiveIndex(0);
  ASSERT_TRUE(boxes_->RemoveBox(0, settings_, notifier_));
  // Slot 0 is now empty, so the first remaining box is the one at index 1.
  EXPECT_EQ(boxes_->GetActiveIndex(), 1);
  boxes_->SetActiveIndex(2);
  ASSERT_TRUE(boxes_->RemoveBox(1, settings_, notifier_));
  EXPECT_EQ(boxes_->GetActiveIndex(), 2) << "another box's removal leaves the active one";
  ASSERT_TRUE(boxes_->RemoveBox(2, settings_, notifier_));
  EXPECT_EQ(boxes_->GetActiveIndex(), -1);
  EXPECT_EQ(boxes_->GetActiveBox(), nullptr);
  EXPECT_EQ(boxes_->GetActiveBoxFolder(), "-1");
  // With the last record gone the file isn't deleted: its leading line feeds stay, and it reads as
  // a valid file with no boxes.
  EXPECT_EQ(ReadFileBytes(settings_), Prefix());
  EXPECT_TRUE(ReadBack().empty());
  EXPECT_TRUE(notifier_.notices.empty());

  // A box made now takes the next slot and becomes the active one, the first there is.
  ASSERT_TRUE(boxes_->AddBoxFromDialog({"New", "n@e", "pw", "pop", "smtp", "n", dir_ / "boxes"},
                                       false, notifier_));
  // The three emptied slots aren't reused, so the new box gets index 3 and the count becomes 4.
  EXPECT_EQ(boxes_->GetBoxCount(), 4);
  EXPECT_EQ(boxes_->GetActiveIndex(), 3);
  ASSERT_TRUE(boxes_->ReplaceBox(3, kNewValues, false, settings_, notifier_));
  ASSERT_EQ(ReadBack().size(), 1u);
  EXPECT_EQ(ReadBack()[0].record[SettingsField::Email], "new@e");
  EXPECT_TRUE(notifier_.notices.empty());
}

TEST_F(EditBoxes, TheRecordIsFoundByItsValuesWhenOthersMoved) {
  // Another writer put a record in front: the box's place in the file no longer says which it is.
  const std::string front = "Other\nx@e\npw\np\ns\nn\n/x/\n\n\n";
  WriteFileBytes(settings_, front + original_);
  // Box 1 was the second record and is now the third, so taking the record by its position would
  // have overwritten Work.
  ASSERT_TRUE(boxes_->ReplaceBox(1, kNewValues, false, settings_, notifier_));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Other", "Work", "Home", "Old"}));
  EXPECT_EQ(ReadBack()[2].record[SettingsField::Email], "new@e");
  EXPECT_EQ(ReadFileBytes(settings_).substr(0, front.size() + spans_[1].begin),
            front + Prefix() + RecordBytes(0));

  // Two records that both read as the box, neither in its place: neither is touched.
  const std::string twice = front + RecordBytes(0) + RecordBytes(0);
  WriteFileBytes(settings_, twice);
  EXPECT_FALSE(boxes_->RemoveBox(0, settings_, notifier_));
  EXPECT_EQ(notifier_.notices,
            std::vector<Notice>{ErrorBox("Unable to find the box in the configuration file  ")});
  EXPECT_EQ(ReadFileBytes(settings_), twice);
}

}  // namespace
}  // namespace wf
