// The file of trusted server keys: one line per server, nothing forged into it from a host
// text, nothing trusted from a file that is damaged or that someone else could have written, and
// a failed write that leaves it as it was.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "transfer/CertificatePins.h"

#include "tests/support/FullDisk.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

const std::string kKeyA = "sha256//" + std::string(43, 'A') + "=";
const std::string kKeyB = "sha256//" + std::string(42, 'b') + "+=";
const std::string kHeader = "# Wrenfield: server keys the user chose to trust\n";

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A configuration folder of the test's own, so that each case starts with no trust file.
class TrustFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* before = std::getenv("XDG_CONFIG_HOME");
    saved_ = before ? before : "";
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    path = TrustFilePath();
    folder = config / "Wrenfield";
  }
  void TearDown() override { ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1); }

  PinState Find(const std::string& host, int port) {
    std::string pin;
    return FindPin(host, port, pin);
  }

  test::TempDir config;
  std::string path;
  std::string folder;

 private:
  std::string saved_;
};

TEST_F(TrustFile, HoldsOneLineForEachServerAndNothingAHostTextCouldForge) {
  EXPECT_EQ(path, config.path() + "/Wrenfield/trusted-servers") << "beside the password key";
  EXPECT_EQ(Find("mail.example.test", 995), PinState::None);

  // A host text that could end a line or split one never reaches the file.
  for (const std::string& forged :
       {std::string("evil.test 995 ") + kKeyB + "\nmail.example.test", std::string("a b"),
        std::string("a\tb"), std::string("a\rb"), std::string(""), std::string("#comment"),
        std::string("a\x7f"), std::string("a\0b", 3)}) {
    EXPECT_EQ(TrustKey(forged, 995, kKeyA), TrustResult::Refused) << forged;
  }
  for (const std::string& badKey : {std::string("sha256//short="), kKeyA + "\nx 1 " + kKeyB,
                                    "sha1//" + std::string(45, 'A') + "="})
    EXPECT_EQ(TrustKey("mail.example.test", 995, badKey), TrustResult::Refused) << badKey;
  EXPECT_EQ(TrustKey("mail.example.test", 0, kKeyA), TrustResult::Refused);
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_EQ(TrustKey("Mail.Example.Test", 995, kKeyA), TrustResult::Ok);
  ASSERT_EQ(TrustKey("::1", 465, kKeyA), TrustResult::Ok);
  ASSERT_EQ(TrustKey("mail.example.test", 995, kKeyB), TrustResult::Ok);  // replaces the first
  EXPECT_EQ(ReadFileBytes(path),
            kHeader + "mail.example.test 995 " + kKeyB + "\n::1 465 " + kKeyA + "\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(folder), 0700u);

  struct Case {
    const char* host;
    int port;
    PinState state;
    std::string pin;
  };
  const Case cases[] = {
      {"mail.example.test", 995, PinState::Pinned, kKeyB},
      {"MAIL.example.TEST", 995, PinState::Pinned, kKeyB},
      {"::1", 465, PinState::Pinned, kKeyA},
      {"mail.example.test", 110, PinState::None, ""},   // another port
      {"mail.example.test.", 995, PinState::None, ""},  // another spelling
      {"pop.example.test", 995, PinState::None, ""},    // another host
      {"0:0:0:0:0:0:0:1", 465, PinState::None, ""},
  };
  for (const Case& c : cases) {
    std::string pin;
    EXPECT_EQ(FindPin(c.host, c.port, pin), c.state) << c.host << ":" << c.port;
    EXPECT_EQ(pin, c.pin) << c.host << ":" << c.port;
  }
}

// Whatever is wrong with the file, nothing of it is trusted, and trusting another key leaves
// it as it is for the user to look at.
TEST_F(TrustFile, DamagedOrForeignTrustsNothingAndIsLeftAlone) {
  const std::string good = kHeader + "mail.example.test 995 " + kKeyA + "\n";
  test::TempDir elsewhere;
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"a line with a blank more",
       [&] { WriteFileBytes(path, good + "evil.test 995 " + kKeyB + " x\n"); }},
      {"no first line", [&] { WriteFileBytes(path, good.substr(kHeader.size())); }},
      {"the last line cut", [&] { WriteFileBytes(path, good.substr(0, good.size() - 1)); }},
      {"a server twice", [&] { WriteFileBytes(path, good + good.substr(kHeader.size())); }},
      {"a host in capitals", [&] { WriteFileBytes(path, kHeader + "MAIL 995 " + kKeyA + "\n"); }},
      {"a port with a leading zero",
       [&] { WriteFileBytes(path, kHeader + "mail.example.test 0995 " + kKeyA + "\n"); }},
      {"CR LF line ends",
       [&] { WriteFileBytes(path, kHeader + "mail.example.test 995 " + kKeyA + "\r\n"); }},
      {"past its size bound",
       [&] { WriteFileBytes(path, good + std::string(1024 * 1024, '#') + "\n"); }},
      {"others may read it", [&] { ::chmod(path.c_str(), 0644); }},
      {"others may write it", [&] { ::chmod(path.c_str(), 0622); }},
      {"another user's", [&] { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); }},
      {"a link to a file elsewhere",
       [&] {
         const std::string target = elsewhere / "planted";
         WriteFileBytes(target, good);
         ::chmod(target.c_str(), 0600);
         std::filesystem::remove(path);
         std::filesystem::create_symlink(target, path);
       }},
      {"a second name elsewhere",
       [&] { std::filesystem::create_hard_link(path, elsewhere / "second"); }},
      {"a pipe in its place",
       [&] {
         std::filesystem::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(elsewhere / "planted");
    std::filesystem::remove_all(elsewhere / "second");
    ASSERT_EQ(TrustKey("mail.example.test", 995, kKeyA), TrustResult::Ok);
    ASSERT_EQ(Find("mail.example.test", 995), PinState::Pinned);
    c.spoil();
    const bool regular = std::filesystem::is_regular_file(path);
    const std::string spoiled = regular ? ReadFileBytes(path) : std::string();
    EXPECT_EQ(Find("mail.example.test", 995), PinState::Unusable);
    EXPECT_EQ(TrustKey("other.example.test", 995, kKeyB), TrustResult::Unusable);
    if (regular) {
      EXPECT_EQ(ReadFileBytes(path), spoiled);
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/trusted-servers.new"));
  }
  EXPECT_NE(TrustFailureText(TrustResult::Unusable).find(path), std::string::npos);

  // Found in a folder others could write: never trusted, not even once the folder is closed to
  // them, and kept aside for the user.
  std::filesystem::remove_all(folder);
  ASSERT_EQ(TrustKey("mail.example.test", 995, kKeyA), TrustResult::Ok);
  const std::string kept = ReadFileBytes(path);
  ::chmod(folder.c_str(), 0777);
  EXPECT_EQ(Find("mail.example.test", 995), PinState::SetAside);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(Find("mail.example.test", 995), PinState::None);
  EXPECT_EQ(ReadFileBytes(path + ".untrusted"), kept);
  EXPECT_NE(UnusableTrustFileText(PinState::SetAside).find(path + ".untrusted"), std::string::npos);
  // The same when the user trusts another key: nothing is added to such a list.
  ASSERT_EQ(TrustKey("mail.example.test", 995, kKeyA), TrustResult::Ok);
  ::chmod(folder.c_str(), 0770);
  EXPECT_EQ(TrustKey("other.example.test", 995, kKeyB), TrustResult::SetAside);
  EXPECT_EQ(ReadFileBytes(path + ".untrusted"), kept);
  EXPECT_EQ(TrustKey("other.example.test", 995, kKeyB), TrustResult::Ok) << "a new list";
  EXPECT_EQ(Find("mail.example.test", 995), PinState::None);
}

// A write that fails (a really full disk, a refused rename) leaves the file byte for byte as it
// was, still 0600, and no file aside.
TEST_F(TrustFile, FailedWriteLeavesItAsItWas) {
  std::filesystem::create_directories(folder);
  test::FullDisk disk(folder);
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  ASSERT_EQ(TrustKey("mail.example.test", 995, kKeyA), TrustResult::Ok);
  const std::string before = ReadFileBytes(path);
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"a full disk", [&] { ASSERT_TRUE(disk.Fill()); }},
      {"a refused rename",
       [] {
         testing::SetFileFault(
             [](testing::FileOp op, const std::string&) { return op == testing::FileOp::Rename; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail();
    // Until a write fails, within a bound: a disk may still hold a few bytes of a block.
    TrustResult result = TrustResult::Ok;
    std::string last;
    for (int i = 0; i < 200 && result == TrustResult::Ok; ++i) {
      last = ReadFileBytes(path);
      result = TrustKey("server-" + std::to_string(i) + ".example.test", 995, kKeyB);
    }
    testing::SetFileFault({});
    EXPECT_EQ(result, TrustResult::NotWritten);
    EXPECT_EQ(ReadFileBytes(path), last);
    EXPECT_EQ(last.substr(0, before.size()), before);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_FALSE(std::filesystem::exists(folder + "/trusted-servers.new"));
    EXPECT_EQ(Find("mail.example.test", 995), PinState::Pinned);
  }
  EXPECT_NE(TrustFailureText(TrustResult::NotWritten).find(path), std::string::npos);
}

}  // namespace
}  // namespace wf
