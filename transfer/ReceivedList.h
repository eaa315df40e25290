#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace wf {

inline constexpr const char* kReceivedFileName = "received.wfr";
inline constexpr long long kReceivedListLimit = 32768;

// Identifiers held elsewhere (they must outlive the index), looked up without building a
// string: an identifier matches an entry equal to it, or equal to it with one pair of angle
// brackets added or taken away. An empty identifier matches nothing.
class IdentifierIndex {
 public:
  void Reserve(size_t count);
  void Add(std::string_view entry);
  bool Matches(std::string_view identifier) const;

 private:
  std::unordered_set<std::string_view> whole_;
  std::unordered_set<std::string_view> inner_;  // bracketed entries without their brackets
};

// "received.wfr" in memory: the identifiers of the messages a box has stored, oldest first.
class ReceivedList {
 public:
  ReceivedList() = default;
  ReceivedList(const ReceivedList&) = delete;  // the entries point into blocks_
  ReceivedList& operator=(const ReceivedList&) = delete;

  // One identifier a line; empty lines are passed over, a last line without LF counts.
  void Load(std::string_view data);
  void Add(std::string_view identifier);
  bool Holds(std::string_view identifier) const { return index_.Matches(identifier); }
  const std::vector<std::string_view>& Entries() const { return entries_; }
  // The file's bytes. With prune, entries that match no identifier the server still lists
  // are left out.
  std::string Text(bool prune, const std::vector<std::string>& listed) const;

 private:
  std::deque<std::string> blocks_;  // the loaded bytes, then each identifier added
  std::vector<std::string_view> entries_;
  IdentifierIndex index_;
};

}  // namespace wf
