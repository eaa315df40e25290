#include "transfer/ReceivedList.h"

#include <algorithm>

namespace wf {
namespace {

bool Bracketed(std::string_view text) {
  return text.size() >= 2 && text.front() == '<' && text.back() == '>';
}

std::string_view Inner(std::string_view text) { return text.substr(1, text.size() - 2); }

}  // namespace

void IdentifierIndex::Reserve(size_t count) { whole_.reserve(count); }

void IdentifierIndex::Add(std::string_view entry) {
  whole_.insert(entry);
  if (Bracketed(entry)) inner_.insert(Inner(entry));
}

bool IdentifierIndex::Matches(std::string_view identifier) const {
  if (identifier.empty()) return false;
  return whole_.count(identifier) || inner_.count(identifier) ||
         (Bracketed(identifier) && whole_.count(Inner(identifier)));
}

void ReceivedList::Load(std::string_view data) {
  const std::string_view block = blocks_.emplace_back(data);
  const auto lines = static_cast<size_t>(std::count(block.begin(), block.end(), '\n')) + 1;
  entries_.reserve(entries_.size() + lines);
  index_.Reserve(entries_.size() + lines);
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    if (end > start) {
      entries_.push_back(block.substr(start, end - start));
      index_.Add(entries_.back());
    }
    start = end + 1;
  }
}

void ReceivedList::Add(std::string_view identifier) {
  entries_.push_back(blocks_.emplace_back(identifier));
  index_.Add(entries_.back());
}

std::string ReceivedList::Text(bool prune, const std::vector<std::string>& listed) const {
  IdentifierIndex server;
  if (prune) {
    server.Reserve(listed.size());
    for (const auto& id : listed) server.Add(id);
  }
  std::string text;
  size_t bytes = entries_.size();
  for (std::string_view entry : entries_) bytes += entry.size();
  text.reserve(bytes);
  for (std::string_view entry : entries_) {
    if (prune && !server.Matches(entry)) continue;
    text.append(entry);
    text += '\n';
  }
  return text;
}

}  // namespace wf
