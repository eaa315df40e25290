#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "store/GrowingArray.h"
#include "store/WfMessage.h"

namespace wf {

// One listed message as the grid shows it: its five header texts, where its record lay in the
// file when it was listed, and a digest of its body, which is not kept.
struct ListedMessage {
  std::string_view messageId;
  std::string_view from;
  std::string_view to;
  std::string_view subject;
  std::string_view date;
  RecordSpan span;
  uint64_t bodyHash = 0;
};

// The listed folder's messages in grid order (row 1 is element 0). The header texts of every
// message lie in one block, one after the other, so that a listing makes no allocation of its
// own per message.
class MessageList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ListedMessage;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ListedMessage;

    const_iterator(const MessageList& list, size_t index) : list_(&list), index_(index) {}
    ListedMessage operator*() const { return (*list_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    const MessageList* list_;
    size_t index_;
  };

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // index below size(); the texts hold until the list changes.
  ListedMessage operator[](size_t index) const;
  const_iterator begin() const { return {*this, 0}; }
  const_iterator end() const { return {*this, rows_.size()}; }

  // Makes room for the messages of a file of this size, as far as it can be told: memory that
  // is asked for but not filled costs nothing, and growing past it moves the blocks, never
  // copying them.
  void Reserve(long long fileSize);
  void Add(const ScannedRecord& record);
  // Puts more's messages after this list's own.
  void Append(const MessageList& more);
  // Empties the list and lets its memory go.
  void Clear();
  // Changes with every Clear: a list of the same generation has only grown since.
  uint64_t generation() const { return generation_; }

  // The record is the listed message index: the same five texts and the same body.
  bool Shows(size_t index, const ScannedRecord& record) const;

 private:
  struct Row {
    RecordSpan span;
    uint64_t bodyHash = 0;
    // Where each header text ends in texts_; the first begins at the row before's end.
    size_t ends[kHeaderLineCount] = {};
  };
  GrowingArray<char> texts_;
  GrowingArray<Row> rows_;
  uint64_t generation_ = 0;
};

}  // namespace wf
