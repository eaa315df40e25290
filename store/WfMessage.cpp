#include "store/WfMessage.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>

namespace wf {
namespace {

constexpr std::string_view kBeginMarker = "beginofmessagewf";
constexpr std::string_view kEndMarkerText = "endofmessagewf";
constexpr std::string_view kTrailer = "\n\n\n";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A header text is one line: an LF inside it would move every later field.
void AppendHeaderLine(std::string& out, std::string_view text) {
  const size_t from = out.size();
  out.append(text);
  for (size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\n') out[i] = ' ';
  }
  out.push_back('\n');
}

// The body ends at the first 0x01: one inside it would end the record early.
void AppendBody(std::string& out, std::string_view body) {
  size_t p = 0;
  while (p < body.size()) {
    size_t mark = body.find('\x01', p);
    if (mark == std::string_view::npos) mark = body.size();
    out.append(body.substr(p, mark - p));
    if (mark < body.size()) out.append(kReplacement);
    p = mark + 1;
  }
}

// Tells the user when the scan stopped at a damaged record, and then returns false.
bool ReportScanEnd(ScanEnd end, Notifier& notifier) {
  if (end == ScanEnd::Corrupted) {
    ShowError(notifier, "The message file is corrupted  ");
    return false;
  }
  return true;
}

// The record's five header texts as the message's own strings; the body is left to the caller.
std::unique_ptr<TWfMessage> HeadersOf(const ScannedRecord& record) {
  RecordLines lines;
  for (size_t i = 0; i < kHeaderLineCount; ++i) lines[i].assign(record.lines[i]);
  return std::make_unique<TWfMessage>(std::move(lines));
}

// Reads on through a window, keeping the bytes from keep on. Positions are offsets into the
// scanned bytes; -1 stands for "not before the bytes end".
struct WindowReader {
  explicit WindowReader(ByteWindow& window) : data(window) {}

  // The byte at p is in the window, after reading on if need be.
  bool Has(long long p) {
    while (p >= data.end()) {
      if (!data.More(keep)) return false;
    }
    return true;
  }
  char At(long long p) const { return data.data()[p - data.offset()]; }
  std::string_view View(long long from, long long to) const {
    return {data.data() + (from - data.offset()), static_cast<size_t>(to - from)};
  }
  // The first c at or after from.
  long long Find(char c, long long from) {
    while (true) {
      if (from < data.end()) {
        const char* base = data.data() + (from - data.offset());
        const void* hit = std::memchr(base, c, static_cast<size_t>(data.end() - from));
        if (hit) return from + (static_cast<const char*>(hit) - base);
        from = data.end();
      }
      if (!data.More(keep)) return -1;
    }
  }
  // How a scan that ran out of bytes ends: as it would, unless a read failed.
  ScanEnd Ended(ScanEnd end) const { return data.failed() ? ScanEnd::Unreadable : end; }

  ByteWindow& data;
  long long keep = 0;
};

}  // namespace

MessageBody::MessageBody(std::string text) {
  if (text.empty()) return;  // nothing to hold
  auto own = std::make_shared<const std::string>(std::move(text));
  text_ = *own;
  bytes_ = std::move(own);
}

TWfMessage::TWfMessage(const RecordLines& lines)
    : from(lines[RecordLine::From]),
      to(lines[RecordLine::To]),
      subject(lines[RecordLine::Subject]),
      date(lines[RecordLine::Date]),
      body(lines[RecordLine::Body]),
      messageId(lines[RecordLine::MessageId]) {}

TWfMessage::TWfMessage(RecordLines&& lines)
    : from(std::move(lines[RecordLine::From])),
      to(std::move(lines[RecordLine::To])),
      subject(std::move(lines[RecordLine::Subject])),
      date(std::move(lines[RecordLine::Date])),
      body(std::move(lines[RecordLine::Body])),
      messageId(std::move(lines[RecordLine::MessageId])) {}

std::string RecordText(std::string_view identifier, std::string_view from, std::string_view to,
                       std::string_view subject, std::string_view date, std::string_view body) {
  std::string out;
  out.reserve(kBeginMarker.size() + identifier.size() + from.size() + to.size() + subject.size() +
              date.size() + body.size() + kEndMarker.size() + 9);
  out.append(kBeginMarker);
  out.push_back('\n');
  for (auto text : {identifier, from, to, subject, date}) AppendHeaderLine(out, text);
  AppendBody(out, body);
  out.append(kEndMarker);
  out.append(kTrailer);
  return out;
}

std::string RecordText(const TWfMessage& message) {
  return RecordText(message.messageId, message.from, message.to, message.subject, message.date,
                    message.body);
}

ScanEnd ScanMessageRecords(ByteWindow& data,
                           const std::function<bool(const ScannedRecord&)>& visit) {
  WindowReader in(data);
  long long p = data.offset();
  const long long first = p;
  // Where each text of the record begins and ends; views are made only once the whole record
  // is in the window, since reading on may move its bytes.
  std::array<std::pair<long long, long long>, kRecordLineCount> texts;
  ScannedRecord record;
  while (true) {
    in.keep = p;
    while (true) {
      if (!in.Has(p)) return in.Ended(ScanEnd::Complete);
      if (in.At(p) != '\n') break;
      in.keep = ++p;
    }

    const long long begin = p;
    long long lineEnd = in.Find('\n', p);
    if (lineEnd < 0 || in.View(p, lineEnd) != kBeginMarker) return in.Ended(ScanEnd::Corrupted);
    p = lineEnd + 1;

    for (size_t field = 0; field < kHeaderLineCount; ++field) {
      lineEnd = in.Find('\n', p);
      if (lineEnd < 0) return in.Ended(ScanEnd::Corrupted);
      texts[field] = {p, lineEnd};
      p = lineEnd + 1;
    }

    const long long mark = in.Find('\x01', p);
    if (mark < 0) return in.Ended(ScanEnd::Corrupted);
    texts[RecordLine::Body] = {p, mark};
    lineEnd = in.Find('\n', mark);
    if (lineEnd < 0) {
      if (data.failed()) return ScanEnd::Unreadable;
      lineEnd = data.end();  // the bytes end on the end marker line
    }
    if (in.View(mark, lineEnd).find(kEndMarkerText) == std::string_view::npos)
      return ScanEnd::Corrupted;

    for (size_t i = 0; i < kRecordLineCount; ++i)
      record.lines[i] = in.View(texts[i].first, texts[i].second);
    record.span.start = begin == first ? -1 : begin - 1;
    record.span.end = lineEnd;
    if (!visit(record)) return ScanEnd::Stopped;
    p = lineEnd;
  }
}

bool ParseMessageFile(std::string_view data, Notifier& notifier,
                      const std::function<void(std::unique_ptr<TWfMessage>)>& deliver) {
  const ScanEnd end = ScanMessageRecords(data, [&](const ScannedRecord& record) {
    auto message = HeadersOf(record);
    message->body = std::string(record.lines[RecordLine::Body]);
    deliver(std::move(message));
    return true;
  });
  return ReportScanEnd(end, notifier);
}

bool LocateMessageRecord(ByteWindow& data, int n,
                         const std::function<void(const ScannedRecord&)>& found) {
  if (n < 1) return false;
  int seen = 0;
  bool located = false;
  ScanMessageRecords(data, [&](const ScannedRecord& record) {
    if (++seen < n) return true;
    located = true;
    found(record);
    return false;
  });
  return located;
}

bool LocateMessageRecord(std::string_view data, int n, RecordSpan& span) {
  MemoryWindow window(data);
  return LocateMessageRecord(window, n, [&](const ScannedRecord& record) { span = record.span; });
}

namespace {

// A file read backwards and forwards in blocks, each read once while it is the current one.
class BlockReader {
 public:
  static constexpr long long kBlock = 64 * 1024;
  BlockReader(const File& file, long long size) : file_(file), size_(size) {}

  bool failed() const { return failed_; }

  // The last c in [from, before), or -1.
  long long LastOf(char c, long long from, long long before) {
    while (before > from) {
      const long long start = std::max(from, (before - 1) / kBlock * kBlock);
      if (!Load(start)) return -1;
      const char* base = block_.data() + (start - blockAt_);
      const void* hit = ::memrchr(base, c, static_cast<size_t>(before - start));
      if (hit) return start + (static_cast<const char*>(hit) - base);
      before = start;
    }
    return -1;
  }
  // The first c in [from, to), or -1.
  long long FirstOf(char c, long long from, long long to) {
    while (from < to) {
      const long long stop = std::min(to, (from / kBlock + 1) * kBlock);
      if (!Load(from)) return -1;
      const char* base = block_.data() + (from - blockAt_);
      const void* hit = std::memchr(base, c, static_cast<size_t>(stop - from));
      if (hit) return from + (static_cast<const char*>(hit) - base);
      from = stop;
    }
    return -1;
  }
  // The first byte in [from, to) that is not c, or -1.
  long long FirstNotOf(char c, long long from, long long to) {
    for (; from < to; ++from) {
      if (!Load(from)) return -1;
      if (block_[static_cast<size_t>(from - blockAt_)] != c) return from;
    }
    return -1;
  }
  // Where text first lies wholly inside [from, to), or -1.
  long long Find(std::string_view text, long long from, long long to) {
    std::string carry;
    long long carryAt = from;
    while (from < to) {
      const long long stop = std::min(to, (from / kBlock + 1) * kBlock);
      if (!Load(from)) return -1;
      carry.append(block_.data() + (from - blockAt_), static_cast<size_t>(stop - from));
      const size_t hit = carry.find(text);
      if (hit != std::string::npos) return carryAt + static_cast<long long>(hit);
      if (carry.size() >= text.size()) {
        const size_t drop = carry.size() - (text.size() - 1);
        carry.erase(0, drop);
        carryAt += static_cast<long long>(drop);
      }
      from = stop;
    }
    return -1;
  }
  // text lies wholly inside [from, to).
  bool Contains(long long from, long long to, std::string_view text) {
    return Find(text, from, to) >= 0;
  }

 private:
  // The block holding offset at is the current one.
  bool Load(long long at) {
    const long long start = at / kBlock * kBlock;
    if (failed_) return false;
    if (start == blockAt_ && !block_.empty()) return true;
    block_.resize(static_cast<size_t>(std::min(kBlock, size_ - start)));
    size_t done = 0;
    if (!file_.ReadAt(start, block_.data(), block_.size(), done) || done != block_.size()) {
      failed_ = true;
      block_.clear();
      return false;
    }
    blockAt_ = start;
    return true;
  }

  const File& file_;
  long long size_;
  std::string block_;
  long long blockAt_ = -1;
  bool failed_ = false;
};

// The whole forward pass, for a file whose end the look from the end could not vouch for
// (header texts that hold the byte 0x01, a damaged record): the scanner's own answer.
bool TailByScanning(const File& file, long long size, RecordTail& tail) {
  long long lastEnd = -1;
  {
    FileWindow window(file, 0);
    const ScanEnd end = ScanMessageRecords(window, [&](const ScannedRecord& record) {
      lastEnd = record.span.end;
      return true;
    });
    if (end == ScanEnd::Unreadable) return false;
    if (end == ScanEnd::Complete) {
      tail = {size, lastEnd == size};
      return true;
    }
  }
  // Damage after the last whole record. What follows is cut only when no record can be read
  // from any begin line in it; otherwise it is kept for whoever mends the file.
  BlockReader in(file, size);
  const long long from = std::max(lastEnd, 0LL);
  const std::string beginLine = std::string(kBeginMarker) + '\n';
  long long at = from;
  for (int tried = 0;; ++tried) {
    const long long begin = in.Find(beginLine, at, size);
    if (in.failed()) return false;
    if (begin < 0) break;
    at = begin + 1;
    if (begin > 0 && in.FirstOf('\n', begin - 1, begin) < 0) continue;  // not a line of its own
    bool readable = tried >= 16;  // past the bound: kept, as if a record were there
    if (!readable) {
      FileWindow window(file, begin);
      ScanMessageRecords(window, [&](const ScannedRecord&) {
        readable = true;
        return false;
      });
      if (window.failed()) return false;
    }
    if (readable) {
      char last = '\n';
      size_t done = 0;
      if (size > 0 && !file.ReadAt(size - 1, &last, 1, done)) return false;
      tail = {size, last != '\n'};
      return true;
    }
  }
  const long long other = in.FirstNotOf('\n', from, size);
  if (in.failed()) return false;
  tail = {other < 0 ? size : other, false};
  return true;
}

}  // namespace

bool FindRecordTail(const File& file, RecordTail& tail) {
  long long size = 0;
  if (!file.Size(size)) return false;
  BlockReader in(file, size);
  // The last end marker line: a line whose first 0x01 has "endofmessagewf" after it. Every
  // whole record ends on one, the last whole record on the last one.
  long long before = size;
  long long lineStart = -1;
  long long lineEnd = -1;
  while (true) {
    const long long mark = in.LastOf('\x01', 0, before);
    if (mark < 0) break;
    const long long start = in.LastOf('\n', 0, mark) + 1;
    const long long first = in.FirstOf('\x01', start, mark + 1);
    long long stop = in.FirstOf('\n', mark, size);
    if (in.failed()) return false;
    if (stop < 0) stop = size;
    if (in.Contains(first, stop, kEndMarkerText)) {
      lineStart = start;
      lineEnd = stop;
      break;
    }
    before = start;
  }
  if (in.failed()) return false;
  if (lineEnd < 0) {
    // No record was ever whole here: only line feeds stay, and only if nothing else is there.
    const long long other = in.FirstNotOf('\n', 0, size);
    if (in.failed()) return false;
    tail = {other < 0 ? size : 0, false};
    return true;
  }
  // That line ends the record the scanner reads from the line after the last 0x01 before it:
  // every earlier record's end line holds a 0x01. Headers that hold one themselves (or damage)
  // leave it unsure, and the scanner goes over the whole file instead.
  const long long previous = in.LastOf('\x01', 0, lineStart);
  const long long from = previous < 0 ? 0 : in.FirstOf('\n', previous, lineStart);
  if (in.failed()) return false;
  bool ends = false;
  {
    FileWindow window(file, std::max(from, 0LL));
    const ScanEnd end = ScanMessageRecords(window, [&](const ScannedRecord& record) {
      ends = record.span.end == lineEnd;
      return false;
    });
    if (end == ScanEnd::Unreadable) return false;
  }
  if (!ends) return TailByScanning(file, size, tail);
  if (lineEnd == size) {
    tail = {size, true};
    return true;
  }
  // After the end line: nothing but line feeds, or those and then a record cut short.
  const long long other = in.FirstNotOf('\n', lineEnd, size);
  if (in.failed()) return false;
  tail = {other < 0 ? size : other, false};
  return true;
}

namespace {

// Cuts the file back to its last whole record, and closes an end line left without its line
// feed, so that what is appended next begins a record of its own.
bool CutTornRecord(File& file) {
  RecordTail tail;
  long long size = 0;
  if (!FindRecordTail(file, tail) || !file.Size(size)) return false;
  // Cutting takes no room, so it goes on a full disk too; the line feed that closes an end
  // line left without one needs a byte, and is harmless if the record then fails.
  if (tail.keep < size && !file.Truncate(tail.keep)) return false;
  if (tail.closeLine && !(file.SeekEnd() && file.Write("\n"))) {
    file.Truncate(tail.keep);
    return false;
  }
  return true;
}

}  // namespace

bool AppendRecord(File& file, std::initializer_list<WritePiece> pieces, bool created) {
  if (!file.IsOpen()) return false;
  if (!created && !CutTornRecord(file)) return false;
  return AppendOrTakeBack(file, pieces, created);
}

AppendResult AppendRecordToFile(const std::string& path, std::string_view record,
                                int waitMilliseconds) {
  bool existed = false;
  File file = OpenToAppend(path, existed, waitMilliseconds);
  if (!file.IsOpen()) return existed ? AppendResult::OpenFailed : AppendResult::CreateFailed;
  return AppendRecord(file, {WritePiece(record)}, !existed) ? AppendResult::Ok
                                                            : AppendResult::WriteFailed;
}

AppendResult AppendRecordsToFile(const std::string& path,
                                 const std::vector<std::string_view>& records,
                                 std::vector<bool>& stayed, int waitMilliseconds) {
  stayed.assign(records.size(), false);
  bool existed = false;
  File file = OpenToAppend(path, existed, waitMilliseconds);
  if (!file.IsOpen()) return existed ? AppendResult::OpenFailed : AppendResult::CreateFailed;
  if (existed && !CutTornRecord(file)) return AppendResult::WriteFailed;
  AppendEachOrTakeBack(file, records, !existed, stayed);
  return std::find(stayed.begin(), stayed.end(), false) == stayed.end() ? AppendResult::Ok
                                                                        : AppendResult::WriteFailed;
}

namespace {

// The digest of a body, by the vector unit's stripes (kVector, where it has SSE2) or by plain
// arithmetic on every other machine; both give the same digest, since a send journal left by a
// crash names records by digests of their texts and must still match after an upgrade.
template <bool kVector>
uint64_t DigestOf(std::string_view body) {
  constexpr uint64_t k1 = 0x9E3779B185EBCA87ULL;
  constexpr uint64_t k2 = 0xC2B2AE3D27D4EB4FULL;
  constexpr uint64_t k3 = 0x165667B19E3779F9ULL;
  auto rotl = [](uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  // Little-endian on every machine, as the vector unit reads.
  auto load = [](const char* p) {
    uint64_t v;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, p, sizeof v);
    } else {
      v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
  };
  const char* p = body.data();
  const char* const end = p + body.size();
  uint64_t h = k3 ^ (body.size() * k1);
  // Eight 64-bit lanes over 64 bytes at a time: a lane's bytes, mixed with a key that moves on
  // with every stripe (so that stripes do not commute), add the product of their two halves to
  // it, and go as they are into the neighbouring lane. The multiplies are 32 by 32 bits, two at
  // a time in the vector unit, so that a body goes by at about the speed of memory. The key of
  // lane l is k2 (even lanes) or k1 (odd lanes), plus l / 2, plus k3 for each stripe before.
  uint64_t acc[8] = {k1, k2, k3, k1 ^ k2, k2 ^ k3, k3 ^ k1, k1 + k2, k2 + k3};
  if constexpr (kVector) {
#if defined(__SSE2__)
    __m128i sums[4];
    for (int i = 0; i < 4; ++i)
      sums[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + 2 * i));
    __m128i key = _mm_set_epi64x(static_cast<long long>(k1), static_cast<long long>(k2));
    const __m128i step = _mm_set1_epi64x(static_cast<long long>(k3));
    for (; end - p >= 64; p += 64) {
      for (int i = 0; i < 4; ++i) {
        const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const __m128i mixed = _mm_xor_si128(data, _mm_add_epi64(key, _mm_set1_epi64x(i)));
        const __m128i product = _mm_mul_epu32(mixed, _mm_srli_epi64(mixed, 32));
        sums[i] = _mm_add_epi64(sums[i], _mm_add_epi64(product, _mm_shuffle_epi32(data, 0x4E)));
      }
      key = _mm_add_epi64(key, step);
    }
    for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + 2 * i), sums[i]);
#endif
  } else {
    uint64_t stripe = 0;
    for (; end - p >= 64; p += 64) {
      uint64_t data[8];
      for (size_t lane = 0; lane < 8; ++lane) data[lane] = load(p + 8 * lane);
      for (size_t lane = 0; lane < 8; ++lane) {
        const uint64_t mixed = data[lane] ^ ((lane % 2 == 0 ? k2 : k1) + lane / 2 + stripe);
        acc[lane] += (mixed & 0xFFFFFFFFULL) * (mixed >> 32) + data[lane ^ 1];
      }
      stripe += k3;
    }
  }
  for (size_t lane = 0; lane < 8; ++lane) h = rotl(h ^ (acc[lane] * k1), 29) * k2 + lane;
  for (; end - p >= 8; p += 8) h = rotl(h ^ (load(p) * k2), 31) * k1 + k3;
  for (; p < end; ++p) h = rotl(h ^ (static_cast<unsigned char>(*p) * k3), 11) * k1;
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  h *= k3;
  return h ^ (h >> 32);
}

#if defined(__SSE2__)
constexpr bool kVectorDigest = true;
#else
constexpr bool kVectorDigest = false;
#endif

}  // namespace

uint64_t BodyHash(std::string_view body) { return DigestOf<kVectorDigest>(body); }

namespace testing {
uint64_t PortableBodyHash(std::string_view body) { return DigestOf<false>(body); }
}  // namespace testing

}  // namespace wf
