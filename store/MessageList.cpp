/*
 * Header texts lie end to end in one character block, while one row per message holds their end
 * offsets in it. Add and Append put the texts in first, then the rows that index them. Indexing
 * cuts the views back out of the block, and Shows compares a scanned record through them.
 */
#include "store/MessageList.h"

#include <algorithm>

namespace wf {

ListedMessage MessageList::operator[](size_t index) const {
  const Row& row = rows_[index];
  // No start is stored, so rows must keep the order of their texts: if row 0 ends at 40, row 1
  // begins at 40.
  size_t from = index == 0 ? 0 : rows_[index - 1].ends[kHeaderLineCount - 1];
  std::string_view texts[kHeaderLineCount];
  for (size_t i = 0; i < kHeaderLineCount; ++i) {
    texts[i] = std::string_view(texts_.data() + from, row.ends[i] - from);
    from = row.ends[i];
  }
  return {texts[RecordLine::MessageId],
          texts[RecordLine::From],
          texts[RecordLine::To],
          texts[RecordLine::Subject],
          texts[RecordLine::Date],
          row.span,
          row.bodyHash};
}

void MessageList::Reserve(long long fileSize) {
  // Most records are far larger than their header texts; a folder of small ones grows the list.
  // Bounded, so that a huge file asks for no more than a machine of any size will give.
  constexpr size_t kMost = size_t{64} << 20;
  const auto size = static_cast<size_t>(std::max(fileSize, 0LL));
  // A 1 MiB file reserves 1024 + 16 rows; an empty one still gets 16.
  rows_.Reserve(std::min(size / 1024, kMost / sizeof(Row)) + 16);
  texts_.Reserve(std::min(size / 16, kMost) + 1024);
}

void MessageList::Add(const ScannedRecord& record) {
  Row row;
  row.span = record.span;
  row.bodyHash = BodyHash(record.lines[RecordLine::Body]);
  for (size_t i = 0; i < kHeaderLineCount; ++i) {
    texts_.Append(record.lines[i].data(), record.lines[i].size());
    row.ends[i] = texts_.size();
  }
  rows_.PushBack(row);
}

void MessageList::Append(const MessageList& more) {
  const size_t base = texts_.size();
  texts_.Append(more.texts_.data(), more.texts_.size());
  for (size_t i = 0; i < more.rows_.size(); ++i) {
    Row row = more.rows_[i];
    // Offsets in more count from its own block: with base 100, an end of 7 becomes 107.
    for (size_t& end : row.ends) end += base;
    rows_.PushBack(row);
  }
}

void MessageList::Clear() {
  texts_.Clear();
  rows_.Clear();
  ++generation_;
}

bool MessageList::Shows(size_t index, const ScannedRecord& record) const {
  const ListedMessage m = (*this)[index];
  const auto& lines = record.lines;
  // The body is hashed last, only once all five texts match.
  return lines[RecordLine::MessageId] == m.messageId && lines[RecordLine::From] == m.from &&
         lines[RecordLine::To] == m.to && lines[RecordLine::Subject] == m.subject &&
         lines[RecordLine::Date] == m.date && BodyHash(lines[RecordLine::Body]) == m.bodyHash;
}

}  // namespace wf
