/*
 * Checks how passwords are sealed into one-line text fields and how the key file behind them is
 * made, protected and refused. Sealing makes the key on first use, while opening works only with a
 * key that is already there; both report failure as an empty string. The key's place comes from
 * the environment, so the fixture points XDG_CONFIG_HOME at a new folder before each test and puts
 * it back later. A second fixture seals a field with a good key first, then plants something else
 * at the key's place and expects both directions to fail.
 */
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "boxes/PasswordProtection.h"

#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;
using namespace std::string_literals;

// Gives each test its own key folder and puts the program's one back afterwards.
class PasswordProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv gives null for an unset variable, and a string can't be made from null, so that case
    // is kept as empty text.
    saved_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    UseConfig(config_.path());
  }
  void TearDown() override { ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1); }
  static void UseConfig(const std::string& folder) {
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  }

  // Made with the fixture, before SetUp runs, and removed with it, so no key passes from one test
  // to the next.
  TempDir config_;
  std::string saved_;
};

TEST_F(PasswordProtection, ProtectedFieldIsOneMarkedLineThatOpensAgain) {
  const std::vector<std::string> passwords = {
      // None can stand in a field by chance: each holds a byte outside base64, or is long.
      "", "pw!", "with\nline feed\r\n", "nul\0byte"s, std::string(5000, 'p'), "\xff\xfe\x01"};
  for (const auto& password : passwords) {
    const std::string field = ProtectPassword(password);
    EXPECT_EQ(field.rfind("wfsec1:", 0), 0u);
    EXPECT_EQ(field.find('\n'), std::string::npos);
    // Searching for an empty string succeeds at position 0 whatever the field holds, so the empty
    // password is tested with a byte that no text field should contain.
    EXPECT_EQ(field.find(password.empty() ? "\x01" : password), std::string::npos);
    EXPECT_EQ(UnprotectPassword(field), password);
    EXPECT_NE(ProtectPassword(password), field) << "each field has its own nonce";
  }
}

TEST_F(PasswordProtection, KeyFileIsMadeOnFirstUseWithMode0600) {
  const std::string key = KeyFilePath();
  EXPECT_EQ(key, config_.path() + "/Wrenfield/secret.key");
  // Asking for the path makes nothing; the file appears only with the first sealing below.
  EXPECT_FALSE(std::filesystem::exists(key));
  ProtectPassword("pw");
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // A second sealing has to use the key that is there. A new key would make the fields sealed
  // earlier unreadable.
  const std::string first = ReadFileBytes(key);
  ProtectPassword("again");
  EXPECT_EQ(ReadFileBytes(key), first);
  EXPECT_EQ(std::filesystem::directory_iterator(config_.path() + "/Wrenfield")->path(), key)
      << "nothing left beside the key";
}

TEST_F(PasswordProtection, KeyFolderFollowsTheEnvironment) {
  TempDir home;
  const char* savedHome = std::getenv("HOME");
  // Copied into a string at once, because the pointer from getenv may no longer be good after the
  // setenv that follows.
  const std::string homeBefore = savedHome ? savedHome : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(KeyFilePath(), home.path() + "/.config/Wrenfield/secret.key");
  // A relative folder is ignored and the path falls back to the one under HOME; otherwise the key
  // would depend on the working folder.
  UseConfig("relative/config");
  EXPECT_EQ(KeyFilePath(), home.path() + "/.config/Wrenfield/secret.key");
  UseConfig("/abs/config/");
  // The slash at the end of the variable doesn't lead to a double one in the path.
  EXPECT_EQ(KeyFilePath(), "/abs/config/Wrenfield/secret.key");
  ::setenv("HOME", homeBefore.c_str(), 1);
}

TEST_F(PasswordProtection, FieldWithoutMarkerIsThePassword) {
  // Near misses of the marker: no colon, a capital letter, a leading space. The marker counts only
  // when it is exact and at the very start, so such texts are taken as plain passwords and
  // returned unchanged.
  for (const std::string field : {"plain", "", "wfsec1", "Wfsec1:abc", " wfsec1:abc"}) {
    EXPECT_EQ(UnprotectPassword(field), field);
  }
}

TEST_F(PasswordProtection, DamagedFieldsGiveAnEmptyPassword) {
  const std::string good = ProtectPassword("secret");
  std::string flipped = good;
  // Picks B when the middle character is already A, so the field is certain to differ from the
  // good one.
  flipped[good.size() / 2] = flipped[good.size() / 2] == 'A' ? 'B' : 'A';
  // The damage covers nothing after the marker, characters outside base64, too few bytes, a cut
  // end, a changed character, and extra text after a complete field. The carriage return is what a
  // file with CR LF lines would leave there.
  const std::vector<std::string> damaged = {
      "wfsec1:", "wfsec1:!!!!", "wfsec1:AAAA", good.substr(0, good.size() - 4),
      flipped,   good + "\r",   good + "AAAA",
  };
  for (const auto& field : damaged) EXPECT_EQ(UnprotectPassword(field), "") << field;
}

TEST_F(PasswordProtection, WrongOrMissingKeyGivesAnEmptyPassword) {
  const std::string field = ProtectPassword("secret");
  TempDir other;
  UseConfig(other.path());
  EXPECT_EQ(UnprotectPassword(field), "") << "no key file";
  EXPECT_FALSE(std::filesystem::exists(KeyFilePath())) << "reading never makes a key";
  // The sealing puts a second, valid key in the other folder, so the next check fails for the
  // key's value and not for its absence.
  ProtectPassword("makes another key");
  EXPECT_EQ(UnprotectPassword(field), "") << "another key";
  // Going back to the first folder shows that the failed attempts harmed neither the field nor its
  // key.
  UseConfig(config_.path());
  EXPECT_EQ(UnprotectPassword(field), "secret");
}

TEST_F(PasswordProtection, DamagedKeyFileIsNeitherUsedNorReplaced) {
  std::filesystem::create_directories(config_.path() + "/Wrenfield");
  // A key is 32 bytes long; these files have 0, 5 and 33. The mode is set to 0600 below so that
  // the length is what gets them refused. They are kept because a replacement key could not open
  // older fields.
  for (const std::string& bytes : {""s, "short"s, std::string(33, 'k')}) {
    WriteFileBytes(KeyFilePath(), bytes);
    ::chmod(KeyFilePath().c_str(), 0600);
    EXPECT_EQ(ProtectPassword("pw"), "");
    EXPECT_EQ(ReadFileBytes(KeyFilePath()), bytes);
  }
}

// Uses lstat so that a link reports its own mode and not its target's. A path that can't be
// examined gives 0, which matches none of the expected modes.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(PasswordProtection, KeyFolderIsPrivateWhateverTheUmask) {
  // The mask 0277 would turn a requested 0700 into 0500 and 0600 into 0400, so the modes can't be
  // left to the creating calls alone. The mask 0000 shows the opposite: nothing is taken away from
  // a mode that is too wide.
  for (const mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(mask);
    TempDir home;
    UseConfig(home.path() + "/made/config");
    // The umask belongs to the whole process, so it is changed just around the one call and
    // restored before anything else is made.
    const mode_t before = ::umask(mask);
    const std::string field = ProtectPassword("pw");
    ::umask(before);
    EXPECT_EQ(UnprotectPassword(field), "pw");
    for (const char* folder : {"/made", "/made/config", "/made/config/Wrenfield"}) {
      EXPECT_EQ(ModeOf(home.path() + folder), 0700u) << folder;
    }
    EXPECT_EQ(ModeOf(KeyFilePath()), 0600u);
  }
}

// Puts the user's own key back as it was made, after a case planted something in its place.
class PlantedKey : public PasswordProtection {
 protected:
  // The base class has to go first, or the key would be made in the user's real folder. The field
  // sealed here is the probe for the later checks: it opens only with this key.
  void SetUp() override {
    PasswordProtection::SetUp();
    field_ = ProtectPassword("secret");
    ASSERT_EQ(UnprotectPassword(field_), "secret");
    own_ = ReadFileBytes(KeyFilePath());
    folder_ = std::filesystem::path(KeyFilePath()).parent_path().string();
  }
  void Restore() {
    // What stands there has to go before the key is written: writing to a link would change its
    // target, and a pipe would block. remove_all also copes with a folder.
    std::filesystem::remove_all(KeyFilePath());
    ::chmod(folder_.c_str(), 0700);
    ::chown(folder_.c_str(), ::geteuid(), ::getegid());
    WriteFileBytes(KeyFilePath(), own_);
    ::chmod(KeyFilePath().c_str(), 0600);
    ASSERT_EQ(UnprotectPassword(field_), "secret");
  }
  // Nothing is sealed or opened with what stands there, and it is left as it is.
  void ExpectRefused() {
    // Contents are read only from a regular file, since reading a pipe with no writer would wait
    // for ever. The check follows links, so for a link the target's bytes are compared.
    const std::string planted = std::filesystem::is_regular_file(KeyFilePath())
                                    ? ReadFileBytes(KeyFilePath())
                                    : std::string();
    EXPECT_EQ(ProtectPassword("new"), "");
    EXPECT_EQ(UnprotectPassword(field_), "");
    if (!planted.empty()) {
      EXPECT_EQ(ReadFileBytes(KeyFilePath()), planted);
    }
  }

  std::string field_;
  std::string own_;
  std::string folder_;
};

TEST_F(PlantedKey, KeyThatOthersMayReadOrWriteOrThatIsNoPlainFileIsRefused) {
  TempDir elsewhere;
  const std::string copy = elsewhere / "own.key";
  WriteFileBytes(copy, own_);
  ::chmod(copy.c_str(), 0600);
  // It has the right length for a key, so the open mode is what must get it refused.
  const std::string foreign(32, 'f');
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"another key, readable by all",
       [&] {
         WriteFileBytes(KeyFilePath(), foreign);
         ::chmod(KeyFilePath().c_str(), 0644);
       }},
      {"the user's key, readable by the group", [&] { ::chmod(KeyFilePath().c_str(), 0640); }},
      {"the user's key, writable by others", [&] { ::chmod(KeyFilePath().c_str(), 0602); }},
      {"a link to the user's key", [&] { std::filesystem::create_symlink(copy, KeyFilePath()); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(KeyFilePath().c_str(), 0600), 0); }},
      {"a folder", [&] { std::filesystem::create_directory(KeyFilePath()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases whose name begins this way change the mode of the key in place; the others need
    // the path free. The link case begins with "a link" and so has the key removed first.
    if (std::string_view(c.name).rfind("the user's key", 0) != 0) {
      std::filesystem::remove(KeyFilePath());
    }
    c.plant();
    ExpectRefused();
    Restore();
  }
}

TEST_F(PlantedKey, KeyOrFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // An id that differs from root's, which is all the test needs. Root can read the file anyway, so
  // the refusal has to come from a check of the owner.
  const uid_t other = 65534;
  ASSERT_EQ(::chown(KeyFilePath().c_str(), other, other), 0);
  ExpectRefused();
  Restore();
  ASSERT_EQ(::chown(folder_.c_str(), other, other), 0);
  ExpectRefused();
  // The folder's mode was already private and stays so; its owner is the reason for the refusal.
  EXPECT_EQ(ModeOf(folder_), 0700u);
  Restore();
}

// A folder of the user's that others may enter (made under the umask's mode before) is closed
// to them; the key in it, the user's own and private, still serves.
TEST_F(PlantedKey, OwnFolderOpenToOthersIsClosedAndItsKeyServes) {
  for (const mode_t mode : {0755, 0777, 0711}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(folder_.c_str(), mode), 0);
    // Opening a field is enough to tighten the folder; no sealing is needed for that.
    EXPECT_EQ(UnprotectPassword(field_), "secret");
    EXPECT_EQ(ModeOf(folder_), 0700u);
  }
}

TEST_F(PasswordProtection, FirstUsesAtOnceShareOneKey) {
  // Sized in advance so that each thread writes its own element and nothing moves in memory. Had
  // two threads ended up with different keys, the fields sealed with the losing one would open as
  // empty text.
  std::vector<std::string> fields(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < fields.size(); ++i) {
    threads.emplace_back([&fields, i] { fields[i] = ProtectPassword("pw" + std::to_string(i)); });
  }
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(UnprotectPassword(fields[i]), "pw" + std::to_string(i));
  }
}

// A failure anywhere on the way to a key (the folder's making or open, the key's write aside, its
// flush, its link to the key's name, its read) gives no field, leaves no file behind that a later
// use would take for a key, and the next use without the failure makes the key and uses it.
TEST_F(PasswordProtection, AFailedKeyOperationGivesNoFieldAndLeavesNoKey) {
  using Op = testing::FileOp;
  for (const Op failing :
       {Op::CreateDir, Op::Open, Op::Create, Op::Write, Op::Flush, Op::Link, Op::Read}) {
    SCOPED_TRACE(static_cast<int>(failing));
    TempDir config;
    UseConfig(config.path());
    int failed = 0;
    // The fault is limited to paths under this round's folder, and the count proves that the
    // operation was really reached; without it a round could pass untested. The function refers to
    // local variables, so it has to be cleared before they go.
    testing::SetFileFault([&](Op op, const std::string& path) {
      if (op != failing || path.find(config.path()) != 0) return false;
      ++failed;
      return true;
    });
    const std::string field = ProtectPassword("pw");
    testing::SetFileFault(nullptr);
    EXPECT_GT(failed, 0);
    EXPECT_EQ(field, "");
    if (std::filesystem::exists(config.path() + "/Wrenfield")) {
      for (const auto& entry : std::filesystem::directory_iterator(config.path() + "/Wrenfield")) {
        // A read that failed found a sound key: that one stays, and opens what it seals.
        EXPECT_EQ(failing, Op::Read) << entry.path();
      }
    }
    const std::string again = ProtectPassword("pw");
    EXPECT_EQ(UnprotectPassword(again), "pw");
  }
}

}  // namespace
}  // namespace wf
