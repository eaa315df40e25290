// The received list on any bytes: written back and read again it holds the same entries, every
// entry is held, and matching agrees with the bracket rule both ways.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/ReceivedList.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "received check failed: %s\n", what);
  std::abort();
}

bool Bracketed(std::string_view text) {
  return text.size() >= 2 && text.front() == '<' && text.back() == '>';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  wf::ReceivedList list;
  list.Load(data);
  const auto& entries = list.Entries();

  size_t lines = 0;
  for (size_t start = 0; start < data.size();) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    if (end > start) ++lines;
    start = end + 1;
  }
  Check(entries.size() == lines, "one entry per non-empty line");

  for (const auto& entry : entries) {
    Check(!entry.empty() && entry.find('\n') == std::string_view::npos, "entries are lines");
    Check(list.Holds(entry), "an entry is held");
    Check(list.Holds("<" + std::string(entry) + ">"), "an entry is held with brackets added");
    if (Bracketed(entry)) {
      const std::string_view bare = entry.substr(1, entry.size() - 2);
      Check(bare.empty() || list.Holds(bare), "an entry is held with brackets taken away");
    }
  }
  Check(!list.Holds(""), "the empty identifier is never held");

  const std::string text = list.Text();
  wf::ReceivedList again;
  again.Load(text);
  Check(again.Entries() == entries, "written back and read again: the same entries");
  Check(again.Text() == text, "written twice: the same bytes");

  // Pruned against the entries themselves nothing goes; against nothing everything goes.
  Check(list.Text(&again) == text, "prune by its own entries keeps all");
  const wf::ReceivedList none;
  Check(list.Text(&none).empty(), "prune by an empty listing keeps none");

  // Matching against a list made of the first entry alone: what one holds, only it explains.
  if (!entries.empty()) {
    wf::ReceivedList one;
    one.Add(entries.front());
    for (const auto& entry : entries) {
      const bool held = one.Holds(entry);
      const std::string_view first = entries.front();
      const bool rule = entry == first || "<" + std::string(entry) + ">" == first ||
                        (Bracketed(entry) && entry.substr(1, entry.size() - 2) == first);
      Check(held == rule, "matching is whole identifiers, one bracket pair either way");
      wf::ReceivedList other;
      other.Add(entry);
      Check(other.Holds(first) == held, "matching is symmetric");
    }
  }
  return 0;
}
