// Every test program keeps its password key in a temporary configuration folder, never
// in the real home.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace {

class KeyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    config_ = std::make_unique<wf::test::TempDir>();
    ::setenv("XDG_CONFIG_HOME", config_->path().c_str(), 1);
  }
  void TearDown() override { config_.reset(); }

 private:
  std::unique_ptr<wf::test::TempDir> config_;
};

[[maybe_unused]] ::testing::Environment* const kKeyEnvironment =
    ::testing::AddGlobalTestEnvironment(new KeyEnvironment);

}  // namespace
