#pragma once

// The benchmarks' way to the command-line peers: finding them, their files and running them.
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace wf::bench {

// Writes a whole file with exactly this mode (the peers refuse a password file others can read).
bool WriteAll(const std::string& path, std::string_view data, mode_t mode = 0644);

// Where a program is on PATH; empty when it is not installed.
std::string Which(const char* name);

// Runs a program with its input from a file (or /dev/null) and its output and errors appended
// to log, extraEnv added to the environment; its exit code, or -1 when it could not be started
// or did not exit.
int RunProgram(const std::vector<std::string>& argv, const std::string& input,
               const std::string& log, const std::vector<std::string>& extraEnv = {});

}  // namespace wf::bench
