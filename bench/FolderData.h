#pragma once
// Generated folders in the writers' format, shared by the listing benchmarks.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/WfMessage.h"

namespace wf::bench {

using Texts = std::array<std::string, wf::kHeaderLineCount>;  // by wf::RecordLine

constexpr size_t kTakenRow = 50000;  // the record deleted, moved and copied
constexpr size_t kSampleEvery = 1000;

struct Folder {
  std::string path;
  size_t records = 0;
  long long size = 0;
  std::vector<std::pair<size_t, Texts>> samples;  // every 1000th row, the first and the last
  // Record kTakenRow: its first byte and the byte after its end marker.
  long long takenBegin = -1, takenEnd = -1;
};

// Records in the writers' format, bodies of CR LF lines from 200 B to 8 KB, log-normal with a
// mean of about 2 KB, and here and there the extra line feeds that deletes and copies leave;
// the same bytes for the same count on every run. Flushed to disk before it returns.
bool Generate(Folder& folder, size_t records, double& meanBody);

// Writes all of bytes to fd.
bool WriteFd(int fd, std::string_view bytes);

// 300000 as "300,000".
std::string Thousands(long long n);
// The load averages of /proc/loadavg.
std::string LoadText();

}  // namespace wf::bench
