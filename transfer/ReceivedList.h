#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace wf {

inline constexpr const char* kReceivedFileName = "received.wfr";
inline constexpr long long kReceivedListLimit = 32768;

// The identifiers of the messages a box has stored, oldest first.
class ReceivedList {
 public:
  // One identifier a line; empty lines are passed over, a last line without LF counts.
  void Load(std::string_view data);
  void Add(const std::string& identifier);
  // Stored before: an entry equals the identifier, or equals it with one pair of angle
  // brackets added or taken away. An empty identifier never was.
  bool Holds(const std::string& identifier) const;
  const std::vector<std::string>& Entries() const { return entries_; }
  // The file's bytes. With prune, entries that match no identifier the server still lists
  // are left out.
  std::string Text(bool prune, const std::vector<std::string>& listed) const;

 private:
  std::vector<std::string> entries_;
  std::unordered_set<std::string> index_;
};

}  // namespace wf
