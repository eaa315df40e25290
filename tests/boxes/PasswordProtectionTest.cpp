#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
    saved_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    UseConfig(config_.path());
  }
  void TearDown() override { ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1); }
  static void UseConfig(const std::string& folder) {
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  }

  TempDir config_;
  std::string saved_;
};

TEST_F(PasswordProtection, ProtectedFieldIsOneMarkedLineThatOpensAgain) {
  const std::vector<std::string> passwords = {
      "", "pw", "with\nline feed\r\n", "nul\0byte"s, std::string(5000, 'p'), "\xff\xfe\x01"};
  for (const auto& password : passwords) {
    const std::string field = ProtectPassword(password);
    EXPECT_EQ(field.rfind("wfsec1:", 0), 0u);
    EXPECT_EQ(field.find('\n'), std::string::npos);
    EXPECT_EQ(field.find(password.empty() ? "\x01" : password), std::string::npos);
    EXPECT_EQ(UnprotectPassword(field), password);
    EXPECT_NE(ProtectPassword(password), field) << "each field has its own nonce";
  }
}

TEST_F(PasswordProtection, KeyFileIsMadeOnFirstUseWithMode0600) {
  const std::string key = KeyFilePath();
  EXPECT_EQ(key, config_.path() + "/Wrenfield/secret.key");
  EXPECT_FALSE(std::filesystem::exists(key));
  ProtectPassword("pw");
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  const std::string first = ReadFileBytes(key);
  ProtectPassword("again");
  EXPECT_EQ(ReadFileBytes(key), first);
  EXPECT_EQ(std::filesystem::directory_iterator(config_.path() + "/Wrenfield")->path(), key)
      << "nothing left beside the key";
}

TEST_F(PasswordProtection, KeyFolderFollowsTheEnvironment) {
  TempDir home;
  const char* savedHome = std::getenv("HOME");
  const std::string homeBefore = savedHome ? savedHome : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(KeyFilePath(), home.path() + "/.config/Wrenfield/secret.key");
  UseConfig("relative/config");
  EXPECT_EQ(KeyFilePath(), home.path() + "/.config/Wrenfield/secret.key");
  UseConfig("/abs/config/");
  EXPECT_EQ(KeyFilePath(), "/abs/config/Wrenfield/secret.key");
  ::setenv("HOME", homeBefore.c_str(), 1);
}

TEST_F(PasswordProtection, FieldWithoutMarkerIsThePassword) {
  for (const std::string field : {"plain", "", "wfsec1", "Wfsec1:abc", " wfsec1:abc"}) {
    EXPECT_EQ(UnprotectPassword(field), field);
  }
}

TEST_F(PasswordProtection, DamagedFieldsGiveAnEmptyPassword) {
  const std::string good = ProtectPassword("secret");
  std::string flipped = good;
  flipped[good.size() / 2] = flipped[good.size() / 2] == 'A' ? 'B' : 'A';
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
  ProtectPassword("makes another key");
  EXPECT_EQ(UnprotectPassword(field), "") << "another key";
  UseConfig(config_.path());
  EXPECT_EQ(UnprotectPassword(field), "secret");
}

TEST_F(PasswordProtection, DamagedKeyFileIsNeitherUsedNorReplaced) {
  std::filesystem::create_directories(config_.path() + "/Wrenfield");
  for (const std::string& bytes : {""s, "short"s, std::string(33, 'k')}) {
    WriteFileBytes(KeyFilePath(), bytes);
    EXPECT_EQ(ProtectPassword("pw"), "");
    EXPECT_EQ(ReadFileBytes(KeyFilePath()), bytes);
  }
}

TEST_F(PasswordProtection, FirstUsesAtOnceShareOneKey) {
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

}  // namespace
}  // namespace wf
