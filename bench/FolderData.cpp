/*
 * Builds message folders whose bytes repeat from run to run, since one generator with a fixed seed
 * drives every choice. Generate first fills a pool of text lines, then for each record draws a
 * body length, a stretch of the pool and the header texts, and collects the records in a chunk
 * that goes out through WriteFd. On the way it notes in the Folder what a benchmark compares
 * later: the texts of sampled rows and the byte range of one record. The order of the draws shapes
 * the output, so a draw added or moved changes the bytes after it.
 */
#include "bench/FolderData.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace wf::bench {
namespace {

constexpr unsigned kSeed = 20261222;

constexpr std::array<const char*, 48> kWords{
    "the",     "of",      "and",      "to",       "in",       "is",      "that",     "for",
    "it",      "as",      "was",      "with",     "be",       "by",      "on",       "not",
    "this",    "are",     "at",       "from",     "but",      "have",    "an",       "which",
    "meeting", "report",  "budget",   "draft",    "attached", "please",  "review",   "quarter",
    "numbers", "project", "schedule", "tomorrow", "friday",   "update",  "question", "answer",
    "office",  "travel",  "invoice",  "shipment", "garden",   "weekend", "thanks",   "regards"};
constexpr std::array<const char*, 16> kFirst{"Ann",  "Bob",   "Carla", "David", "Edith", "Frank",
                                             "Gina", "Hugo",  "Irene", "Jonas", "Karin", "Lukas",
                                             "Mara", "Niels", "Olga",  "Peter"};
constexpr std::array<const char*, 16> kLast{
    "Andersen", "Brennan", "Castillo", "Dubois",    "Eriksson", "Fischer", "Gallagher", "Hoffmann",
    "Ivanova",  "Jensen",  "Kowalski", "Lindqvist", "Moreau",   "Novak",   "Okafor",    "Petersen"};
constexpr std::array<const char*, 6> kDomains{
    "example.test",       "mail.example.test",       "corp-example.test",
    "lists.example.test", "university.example.test", "shop.example.test"};
constexpr std::array<const char*, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Lines of words ended by CR LF, from which the bodies are cut.
struct TextPool {
  std::string text;
  std::vector<size_t> lineStarts;
  // The pool reaches at least 1 MiB, far above the longest body of 8192 bytes, so Generate can
  // find a fitting start. A line ends with the word that reaches its width of 40 to 76; with words
  // of up to 8 letters it holds at most 84 characters before the full stop and CR LF.
  explicit TextPool(std::mt19937_64& rng) {
    while (text.size() < (1u << 20)) {
      lineStarts.push_back(text.size());
      const size_t width = 40 + rng() % 37;
      size_t line = 0;
      while (line < width) {
        if (line > 0) {
          text += ' ';
          ++line;
        }
        const std::string_view word = kWords[rng() % kWords.size()];
        text += word;
        line += word.size();
      }
      if (rng() % 9 == 0) text += '.';
      text += "\r\n";
    }
  }
};

std::string Address(std::mt19937_64& rng) {
  const std::string first = kFirst[rng() % kFirst.size()];
  const std::string last = kLast[rng() % kLast.size()];
  std::string lower = first + "." + last;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return first + " " + last + " <" + lower + std::to_string(rng() % 10000) + "@" +
         kDomains[rng() % kDomains.size()] + ">";
}

Texts Headers(std::mt19937_64& rng, size_t n) {
  char id[96];
  // The longest id takes 78 characters, so the buffer holds it. The record's number n keeps the
  // ids of one folder distinct, and days stop at 28 so that every month has them.
  std::snprintf(id, sizeof id, "<2026%02u%02u%06u.%016llx.%zu@%s>", unsigned(1 + rng() % 12),
                unsigned(1 + rng() % 28), unsigned(rng() % 1000000),
                static_cast<unsigned long long>(rng()), n, kDomains[rng() % kDomains.size()]);
  std::string subject = rng() % 3 == 0 ? "Re: " : "";
  const size_t width = 40 + rng() % 31;
  while (subject.size() < width) {
    // "Re: " already ends in a space, so its first word gets no second one.
    if (!subject.empty() && subject.back() != ' ') subject += ' ';
    subject += kWords[rng() % kWords.size()];
  }
  char date[64];
  std::snprintf(date, sizeof date, "%s, %u %s 2026 %02u:%02u:%02u +0100", kDays[rng() % 7],
                unsigned(1 + rng() % 28), kMonths[rng() % 12], unsigned(rng() % 24),
                unsigned(rng() % 60), unsigned(rng() % 60));
  return {id, Address(rng), Address(rng), subject, date};
}

}  // namespace

// A short write goes on with the rest; a write that fails or takes nothing ends it with false, and
// part of the bytes may be in the file by then.
bool WriteFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The caller sets folder.path first. With fewer than kTakenRow records the taken range keeps the
// values it came with, and zero records give an empty file and a mean of 0.
bool Generate(Folder& folder, size_t records, double& meanBody) {
  std::mt19937_64 rng(kSeed);
  const TextPool pool(rng);
  // The median is e^7.44, about 1703 bytes, and the mean e^(7.44 + 0.62²/2), about 2064, before
  // the draws outside 200 to 8192 are thrown away.
  std::lognormal_distribution<double> bodySize(7.44, 0.62);
  const int fd = ::open(folder.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  folder.records = records;
  folder.samples.clear();
  std::string chunk;
  long long written = 0;
  double bodies = 0;
  bool ok = true;
  for (size_t n = 1; n <= records && ok; ++n) {
    double want = 0;
    do want = bodySize(rng);
    while (want < 200 || want > 8192);
    const size_t length = static_cast<size_t>(want);
    bodies += static_cast<double>(length);
    size_t from = 0;
    // A body starts at a line start but may end within a line; a start too near the pool's end is
    // drawn again.
    do from = pool.lineStarts[rng() % pool.lineStarts.size()];
    while (from + length > pool.text.size());
    const Texts texts = Headers(rng, n);
    // These line feeds come before begin is taken, so they belong to no record's range.
    if (rng() % 8 == 0) chunk.append(1 + rng() % 4, '\n');
    // The offset in the file: what is written plus what waits in the chunk. With 4,200,000 bytes
    // written and 1,000 waiting, the record begins at 4,201,000.
    const long long begin = written + static_cast<long long>(chunk.size());
    namespace RecordLine = wf::RecordLine;
    chunk +=
        wf::RecordText(texts[RecordLine::MessageId], texts[RecordLine::From], texts[RecordLine::To],
                       texts[RecordLine::Subject], texts[RecordLine::Date],
                       std::string_view(pool.text).substr(from, length));
    if (n == kTakenRow) {
      folder.takenBegin = begin;
      folder.takenEnd = written + static_cast<long long>(chunk.size()) - 3;  // before the 3 LF
    }
    // One condition for all three cases, so a row that meets two of them is kept once: 10,000
    // records give 11 samples.
    if (n == 1 || n == records || n % kSampleEvery == 0) folder.samples.emplace_back(n, texts);
    // The last record flushes whatever is left. Written grows as the chunk is emptied, which keeps
    // their sum the true offset.
    if (chunk.size() > (4u << 20) || n == records) {
      ok = WriteFd(fd, chunk);
      written += static_cast<long long>(chunk.size());
      chunk.clear();
    }
  }
  // Flushed now, so that no write-back of the data runs under a measurement.
  ok = ::fsync(fd) == 0 && ok;
  // The call comes before ok, so the descriptor is closed after an earlier failure too.
  ok = ::close(fd) == 0 && ok;
  folder.size = written;
  meanBody = records ? bodies / static_cast<double>(records) : 0;
  return ok;
}

std::string Thousands(long long n) {
  const std::string digits = std::to_string(n);
  std::string s;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: in 1234567 before the 2 (6 left)
    // and before the 5 (3 left).
    if (i > 0 && (digits.size() - i) % 3 == 0) s += ',';
    s += digits[i];
  }
  return s;
}

std::string LoadText() {
  char load[256] = {};
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (!file || !std::fgets(load, sizeof load, file)) std::snprintf(load, sizeof load, "unknown");
  if (file) std::fclose(file);
  // Without a line feed this only overwrites the ending zero with itself.
  load[std::strcspn(load, "\n")] = 0;
  return load;
}

}  // namespace wf::bench
