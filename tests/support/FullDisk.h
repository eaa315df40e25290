#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace wf::test {

// A small tmpfs mounted over an empty folder for the life of the object, so that what is written
// into the folder meets a really full disk once Fill has run. Mounting needs root and a system
// that allows it: where it is refused, Mounted() is false and WhyNot() says why, for the test to
// skip with:
//   FullDisk disk(folder);
//   if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
class FullDisk {
 public:
  explicit FullDisk(std::string folder, long long bytes = 128 * 1024);
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& WhyNot() const { return whyNot_; }
  // The file system's block. A file block-aligned less a few bytes has room for those few only:
  // a longer write then stops part way, as a real half-written record does.
  long long BlockSize() const;
  // Takes every free block with a filler file in the folder; false when the disk did not fill.
  bool Fill();

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string whyNot_;
};

// Runs step in a child process that may not make any file longer than limit bytes, so that a
// write really comes up short; succeeds when the child's step returned true. What the child
// changed in memory stays in the child: the step reports through its result or the disk.
::testing::AssertionResult RunUnderFileSizeLimit(long long limit,
                                                 const std::function<bool()>& step);

}  // namespace wf::test
