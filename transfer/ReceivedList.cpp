/*
 * Keeps identifiers in arrival order and tells whether one is known, with or without angle
 * brackets. Load and Add copy the bytes into a block, then index views of it; Holds asks the two
 * sets, and Text joins the entries again.
 */
#include "transfer/ReceivedList.h"

#include <algorithm>

namespace wf {
namespace {

bool Bracketed(std::string_view text) {
  return text.size() >= 2 && text.front() == '<' && text.back() == '>';
}

std::string_view Inner(std::string_view text) { return text.substr(1, text.size() - 2); }

}  // namespace

void ReceivedList::AddToIndex(std::string_view entry) {
  entries_.push_back(entry);
  whole_.insert(entry);
  if (Bracketed(entry)) inner_.insert(Inner(entry));
}

void ReceivedList::Load(std::string_view data) {
  // Growing the deque at its end moves no earlier string, so views into them stay valid.
  const std::string_view block = blocks_.emplace_back(data);
  const size_t lines = entries_.size() + std::count(block.begin(), block.end(), '\n') + 1;
  entries_.reserve(lines);
  // Rehashing would leave the old bucket arrays in nodes_, which frees nothing before its end.
  whole_.reserve(lines);
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    if (end > start) AddToIndex(block.substr(start, end - start));
    start = end + 1;
  }
}

void ReceivedList::Add(std::string_view identifier) {
  AddToIndex(blocks_.emplace_back(identifier));
}

bool ReceivedList::Holds(std::string_view identifier) const {
  if (identifier.empty()) return false;
  // A stored "<a>" answers "a" through inner_; a stored "a" answers "<a>" through the last test.
  return whole_.count(identifier) || inner_.count(identifier) ||
         (Bracketed(identifier) && whole_.count(Inner(identifier)));
}

std::string ReceivedList::Text(const ReceivedList* keepOnly) const {
  std::string text;
  size_t bytes = entries_.size();
  for (std::string_view entry : entries_) bytes += entry.size();
  text.reserve(bytes);
  for (std::string_view entry : entries_) {
    if (keepOnly && !keepOnly->Holds(entry)) continue;
    text.append(entry);
    text += '\n';
  }
  return text;
}

}  // namespace wf
