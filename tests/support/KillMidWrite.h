#pragma once

#include <functional>

#include <gtest/gtest.h>

namespace wf::test {

// Runs step in a child process that may make no file longer than limit bytes. A write of the
// step that reaches the limit is cut there, and the child stops inside that write and is killed
// with SIGKILL, as a crash would end it: the file keeps exactly the bytes up to the limit. Fails
// when the step ended without reaching the limit, or the child did not die of the kill.
::testing::AssertionResult KillInWriteAtFileSize(long long limit,
                                                 const std::function<void()>& step);

}  // namespace wf::test
