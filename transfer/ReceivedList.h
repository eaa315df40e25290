#pragma once

#include <deque>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/FolderFiles.h"

namespace wf {

// "received.wfr" in memory: the identifiers of the messages a box has stored, oldest first,
// held in the blocks they came in and looked up without building a string.
class ReceivedList {
 public:
  ReceivedList() = default;
  ReceivedList(const ReceivedList&) = delete;  // the entries point into blocks_
  ReceivedList& operator=(const ReceivedList&) = delete;

  // One identifier a line; empty lines are passed over, a last line without LF counts.
  void Load(std::string_view data);
  void Add(std::string_view identifier);
  // Stored before: an entry equals the identifier, or equals it with one pair of angle
  // brackets added or taken away. An empty identifier never was.
  bool Holds(std::string_view identifier) const;
  const std::vector<std::string_view>& Entries() const { return entries_; }
  // The file's bytes; with keepOnly, only the entries that some identifier it holds matches
  // (the server's list, so that what the server no longer lists is left out).
  std::string Text(const ReceivedList* keepOnly = nullptr) const;

 private:
  using Set = std::pmr::unordered_set<std::string_view>;
  void AddToIndex(std::string_view entry);

  std::deque<std::string> blocks_;  // the loaded bytes, then each identifier added
  std::vector<std::string_view> entries_;
  // The index only grows: its nodes come from blocks freed all at once.
  std::pmr::monotonic_buffer_resource nodes_;
  Set whole_{&nodes_};
  Set inner_{&nodes_};  // bracketed entries without their brackets
};

}  // namespace wf
