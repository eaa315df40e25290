#include "transfer/ReceivedList.h"

namespace wf {
namespace {

bool Bracketed(const std::string& text) {
  return text.size() >= 2 && text.front() == '<' && text.back() == '>';
}

}  // namespace

void ReceivedList::Load(std::string_view data) {
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    if (end > start) Add(std::string(data.substr(start, end - start)));
    start = end + 1;
  }
}

void ReceivedList::Add(const std::string& identifier) {
  entries_.push_back(identifier);
  index_.insert(identifier);
}

bool ReceivedList::Holds(const std::string& identifier) const {
  if (identifier.empty()) return false;
  if (index_.count(identifier) || index_.count("<" + identifier + ">")) return true;
  return Bracketed(identifier) && index_.count(identifier.substr(1, identifier.size() - 2));
}

std::string ReceivedList::Text(bool prune, const std::vector<std::string>& listed) const {
  ReceivedList server;
  if (prune)
    for (const auto& id : listed) server.Add(id);
  std::string text;
  for (const auto& entry : entries_) {
    if (prune && !server.Holds(entry)) continue;
    text += entry;
    text += '\n';
  }
  return text;
}

}  // namespace wf
