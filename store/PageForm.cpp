#include "store/PageForm.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace wf {
namespace {

// What an element is to the text document's reader: how it nests, and what it costs.
enum class Kind : uint8_t {
  Inline,   // every unknown name too
  Block,    // div, blockquote, center, h1 to h6, ol, ul
  P,        // closes a p it opens in
  Li,       // closes an li it opens in
  Pre,      // keeps its blanks
  Table,    // a table of its own: all inside it is laid out twice
  Section,  // thead, tbody, tfoot, caption: only ever inside a table
  Row,      // tr: a table is made around one found outside a table
  Cell,     // td, th: a row and a table are made around one found outside a row
  Dl,
  Dt,
  Dd,
  Body,
  Hidden,  // head, title, style, script: nothing of it is shown
  Break,   // br
  Void,    // img, hr, meta: never holds anything (a link does, as any unknown name)
};
constexpr size_t kKinds = 16;

Kind KindOf(std::string_view name) {
  static const std::unordered_map<std::string_view, Kind> kinds{
      {"div", Kind::Block},       {"blockquote", Kind::Block},
      {"center", Kind::Block},    {"h1", Kind::Block},
      {"h2", Kind::Block},        {"h3", Kind::Block},
      {"h4", Kind::Block},        {"h5", Kind::Block},
      {"h6", Kind::Block},        {"ol", Kind::Block},
      {"ul", Kind::Block},        {"p", Kind::P},
      {"li", Kind::Li},           {"pre", Kind::Pre},
      {"table", Kind::Table},     {"thead", Kind::Section},
      {"tbody", Kind::Section},   {"tfoot", Kind::Section},
      {"caption", Kind::Section}, {"tr", Kind::Row},
      {"td", Kind::Cell},         {"th", Kind::Cell},
      {"dl", Kind::Dl},           {"dt", Kind::Dt},
      {"dd", Kind::Dd},           {"body", Kind::Body},
      {"qt", Kind::Body},         {"head", Kind::Hidden},
      {"title", Kind::Hidden},    {"style", Kind::Hidden},
      {"script", Kind::Hidden},   {"br", Kind::Break},
      {"img", Kind::Void},        {"hr", Kind::Void},
      {"meta", Kind::Void},
  };
  const auto found = kinds.find(name);
  return found == kinds.end() ? Kind::Inline : found->second;
}

bool StartsLine(Kind kind) {
  switch (kind) {
    case Kind::Inline:
    case Kind::Hidden:
    case Kind::Break:
    case Kind::Cell:
      return false;
    default:
      return true;
  }
}

// The length of a blank at i as the document's reader takes blanks (any Unicode space, here
// spelt in UTF-8), or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  const auto at = [&](size_t k) -> uint8_t {
    return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0;
  };
  const uint8_t c = at(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The entity's character, the way the reader resolves it: a name of its list (the common ones
// here; others stay as written) or a number, where 128 to 159 stand for the Windows letters.
bool ResolveEntity(std::string_view entity, uint32_t& code) {
  static const std::unordered_map<std::string_view, uint32_t> named{
      {"amp", '&'},      {"AMP", '&'},       {"lt", '<'},        {"LT", '<'},
      {"gt", '>'},       {"GT", '>'},        {"quot", '"'},      {"QUOT", '"'},
      {"apos", '\''},    {"nbsp", 0xA0},     {"shy", 0xAD},      {"copy", 0xA9},
      {"reg", 0xAE},     {"trade", 0x2122},  {"euro", 0x20AC},   {"pound", 0xA3},
      {"deg", 0xB0},     {"middot", 0xB7},   {"times", 0xD7},    {"laquo", 0xAB},
      {"raquo", 0xBB},   {"bull", 0x2022},   {"hellip", 0x2026}, {"ndash", 0x2013},
      {"mdash", 0x2014}, {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"ldquo", 0x201C},
      {"rdquo", 0x201D}, {"zwnj", 0x200C},   {"zwj", 0x200D},    {"ensp", 0x2002},
      {"emsp", 0x2003},  {"thinsp", 0x2009},
  };
  if (const auto found = named.find(entity); found != named.end()) {
    code = found->second;
    return true;
  }
  if (entity.size() < 2 || entity[0] != '#') return false;
  entity.remove_prefix(1);
  unsigned base = 10;
  if (entity[0] == 'x' || entity[0] == 'X') {
    entity.remove_prefix(1);
    base = 16;
  }
  if (entity.empty()) return false;
  uint64_t value = 0;
  for (char c : entity) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * base + digit;
  }
  static constexpr std::array<uint16_t, 32> kWindows{
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  if (value >= 0x80 && value < 0xA0) value = kWindows[value - 0x80];
  code = value > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(value);
  return true;
}

// The entity after the '&' at i: its character and the length of "&...;", or false when the
// '&' stands for itself (no ';' within nine characters, a blank first, or no such entity).
bool EntityAt(std::string_view s, size_t i, uint32_t& code, size_t& length) {
  // At most eight characters and the ';'.
  size_t end = i + 1;
  for (;; ++end) {
    if (end >= s.size() || end - i > 9 || SpaceAt(s, end) > 0) return false;
    if (s[end] == ';') break;
  }
  if (end == i + 1) return false;
  if (!ResolveEntity(s.substr(i + 1, end - i - 1), code)) return false;
  length = end - i + 1;
  return true;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads a page's tags as the text document's reader does, so that what is measured is what it
// will build: any '<' opens a tag; a name may be quoted or spelt with entities; a tag ends at the
// first '>' after its name and attributes, whose quoted values may hold a '>'.
class TagReader {
 public:
  explicit TagReader(std::string_view page) : s_(page) {}

  enum class Token { Text, Start, End, Other, Done };
  struct Tag {
    Token token = Token::Done;
    std::string name;       // Start, End: lower case
    bool closed = false;    // Start: written as "<name ... />"
    bool spelt = false;     // Start: the name holds an '&', which the reader may take for more
    double span = 1;        // Start: the columns times the rows a cell spans
    std::string_view text;  // Text: the bytes, entities undone by the caller
    size_t bytes = 0;       // of the page the token took
  };

  Tag Next() {
    const size_t start = i_;
    Tag tag = Read();
    tag.bytes = i_ - start;
    return tag;
  }

 private:
  Tag Read() {
    Tag tag;
    if (i_ >= s_.size()) return tag;
    if (s_[i_] != '<') {
      const size_t next = s_.find('<', i_);
      const size_t end = next == std::string_view::npos ? s_.size() : next;
      tag.token = Token::Text;
      tag.text = s_.substr(i_, end - i_);
      i_ = end;
      return tag;
    }
    ++i_;
    EatSpace();
    if (At('!')) {
      ++i_;
      if (At('-') && i_ + 1 < s_.size() && s_[i_ + 1] == '-') {
        const size_t end = s_.find("-->", i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end + 3;
      } else {
        SkipPast('>');
      }
      tag.token = Token::Other;
      return tag;
    }
    if (At('/')) {
      ++i_;
      tag.token = Token::End;
      tag.name = Trimmed(Word());
      SkipPast('>');
      return tag;
    }
    tag.token = Token::Start;
    spelt_ = false;
    tag.name = Word();
    tag.spelt = spelt_;
    if (i_ < s_.size() && SpaceAt(s_, i_) > 0) tag.span = Attributes();
    while (i_ < s_.size() && s_[i_] != '>') {
      if (s_[i_] == '/') tag.closed = true;
      ++i_;
    }
    if (i_ < s_.size()) ++i_;
    return tag;
  }

  bool At(char c) const { return i_ < s_.size() && s_[i_] == c; }

  void EatSpace() {
    while (i_ < s_.size()) {
      const size_t n = SpaceAt(s_, i_);
      // The paragraph separator ends a run of blanks without being eaten.
      if (n == 0 || (n == 3 && s_[i_ + 2] == '\xA9' && s_[i_ + 1] == '\x80')) return;
      i_ += n;
    }
  }

  void SkipPast(char c) {
    const size_t end = s_.find(c, i_);
    i_ = end == std::string_view::npos ? s_.size() : end + 1;
  }

  void AppendEntityOrAmp(std::string& word) {
    spelt_ = true;
    uint32_t code = 0;
    size_t length = 0;
    if (EntityAt(s_, i_, code, length)) {
      AppendUtf8(word, code);
      i_ += length;
    } else {
      word.push_back('&');
      ++i_;
    }
  }

  // One word: quoted, or up to a blank, '<', '>', '=' or "/>". Letters in lower case.
  std::string Word() {
    std::string word;
    if (At('"')) {
      ++i_;
      while (i_ < s_.size() && s_[i_] != '"') {
        if (s_[i_] == '&') {
          AppendEntityOrAmp(word);
        } else {
          word.push_back(Lower(s_[i_++]));
        }
      }
      if (i_ < s_.size()) ++i_;
    } else if (At('\'')) {
      ++i_;
      // A quote after a backslash is part of the word.
      while (i_ < s_.size() && !(s_[i_] == '\'' && s_[i_ - 1] != '\\'))
        word.push_back(Lower(s_[i_++]));
      if (i_ < s_.size()) ++i_;
    } else {
      while (i_ < s_.size()) {
        const char c = s_[i_];
        if (c == '>' || c == '<' || c == '=' || SpaceAt(s_, i_) > 0 ||
            (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '>')) {
          break;
        }
        if (c == '&') {
          AppendEntityOrAmp(word);
        } else {
          word.push_back(Lower(c));
          ++i_;
        }
      }
    }
    for (char& c : word) c = Lower(c);  // letters an entity spelt
    return word;
  }

  std::string Trimmed(std::string word) const {
    size_t start = 0;
    while (start < word.size() && SpaceAt(word, start) > 0) start += SpaceAt(word, start);
    size_t end = word.size();
    while (end > start &&
           (word[end - 1] == ' ' || (word[end - 1] >= 0x09 && word[end - 1] <= 0x0D)))
      --end;
    return word.substr(start, end - start);
  }

  // Reads the attributes, and gives the product of the spans they name (the digits a value
  // opens with, at least 1 and at most a million each).
  double Attributes() {
    double span = 1;
    while (i_ < s_.size()) {
      EatSpace();
      if (At('>') || At('/')) break;
      const std::string key = Word();
      if (key.empty()) break;
      EatSpace();
      if (!At('=')) continue;
      ++i_;
      EatSpace();
      const std::string value = Word();
      if (key != "colspan" && key != "rowspan") continue;
      double number = 0;
      for (size_t k = 0; k < value.size() && value[k] >= '0' && value[k] <= '9'; ++k)
        number = std::min(1e6, number * 10 + (value[k] - '0'));
      span *= std::max(1.0, number);
    }
    return span;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool spelt_ = false;
};

// The elements open at a point of the page, as the reader nests them: a tag closes the nearest
// open element of its name and all inside it, and is nothing when none is open; a cell, row or
// table part goes into the nearest element it may stand in.
class OpenElements {
 public:
  // At most this many are kept; deeper ones are only counted, and closed in turn.
  explicit OpenElements(size_t most) : most_(most) {}

  size_t depth() const { return stack_.size() + beyond_; }
  size_t count(Kind kind) const { return kinds_[static_cast<size_t>(kind)]; }

  // Opens the element (or only takes what its start closes, when it holds nothing).
  void Start(const std::string& name, Kind kind, bool holdsNothing) {
    if (name.empty()) return;  // the reader takes it for text
    if (beyond_ == 0) {
      switch (kind) {
        case Kind::Cell:
          if (count(Kind::Row) == 0) {
            Push("table", Kind::Table);
            Push("tr", Kind::Row);
          }
          PopTo([](Kind k) { return k == Kind::Row; });
          break;
        case Kind::Row:
          if (count(Kind::Table) == 0) Push("table", Kind::Table);
          PopTo([](Kind k) { return k == Kind::Table || k == Kind::Section; });
          break;
        case Kind::Section:
          PopTo([](Kind k) { return k == Kind::Table; });
          break;
        case Kind::Dd:
          PopTo([](Kind k) { return k == Kind::Dt || k == Kind::Dl; });
          break;
        case Kind::Dt:
          PopTo([](Kind k) { return k == Kind::Dl; });
          break;
        case Kind::P:
        case Kind::Li:
          if (!stack_.empty() && stack_.back().kind == kind) Pop();
          break;
        case Kind::Body:
          if (!stack_.empty() && stack_.back().name == "head") Pop();
          break;
        default:
          break;
      }
    }
    if (holdsNothing || kind == Kind::Break || kind == Kind::Void) return;
    Push(name, kind);
  }

  void End(const std::string& name) {
    if (name.empty()) return;
    if (beyond_ > 0) {
      --beyond_;
      return;
    }
    const auto open = names_.find(name);
    if (open == names_.end() || open->second == 0) return;
    while (!stack_.empty()) {
      const bool found = stack_.back().name == name;
      Pop();
      if (found) return;
    }
  }

 private:
  struct Open {
    std::string name;
    Kind kind;
  };

  void Push(const std::string& name, Kind kind) {
    if (stack_.size() >= most_ || beyond_ > 0) {
      ++beyond_;
      return;
    }
    stack_.push_back({name, kind});
    ++kinds_[static_cast<size_t>(kind)];
    ++names_[name];
  }

  void Pop() {
    const Open& top = stack_.back();
    --kinds_[static_cast<size_t>(top.kind)];
    --names_[top.name];
    stack_.pop_back();
  }

  // Closes elements down to the nearest one that passes, or all when none does.
  template <class Passes>
  void PopTo(Passes passes) {
    while (!stack_.empty() && !passes(stack_.back().kind)) Pop();
  }

  size_t most_;
  std::vector<Open> stack_;
  size_t beyond_ = 0;
  std::array<size_t, kKinds> kinds_{};
  std::unordered_map<std::string, size_t> names_;
};

// Work in units of about half a microsecond of layout, measured on pages of each shape.
constexpr double kTextByteWork = 1.2;
constexpr double kLineFeedWork = 20;
// A line is broken only at a blank: each byte of a run without one costs more, the longer the
// run (a run of 100 KB took the layout near a second); a picture counts as this many bytes.
constexpr double kRunByteWork = 1.0 / 2500;
constexpr double kPictureRunBytes = 20;
// Pictures in one paragraph cost more the more it holds (a thousand took a third of a second).
constexpr double kPictureInParagraphWork = 2;
constexpr double kMarkupByteWork = 0.4;  // attributes and style sheets are read once
constexpr double kDepthWork = 0.1;       // an element's format is worked out along its ancestors

// The layout work of one element's start, before the weight of the tables around it.
double StartCost(Kind kind) {
  switch (kind) {
    case Kind::Inline:
    case Kind::Hidden:
      return 20;
    case Kind::Cell:
      return 70;
    case Kind::Table:
      return 60;
    case Kind::Break:
      return 50;
    default:
      return 30;
  }
}

// Writes the text of a page line by line, within the bounds of a line's length and of the lines.
class TextWriter {
 public:
  explicit TextWriter(PageText& out) : out_(out) {}

  bool full() const { return out_.cut; }
  bool lineEmpty() const { return lineBytes_ == 0; }

  void Byte(char c) {
    if (out_.cut) return;
    if (c == '\n') {
      EndLine();
      return;
    }
    // A long line goes on in the next, never inside a character's bytes.
    if (lineBytes_ >= kTextMostLineBytes && (static_cast<uint8_t>(c) & 0xC0) != 0x80) {
      EndLine();
      if (out_.cut) return;
    }
    out_.text.push_back(c);
    ++lineBytes_;
  }

  // Bytes without a line feed.
  void Run(std::string_view bytes) {
    while (!bytes.empty() && !out_.cut) {
      if (lineBytes_ >= kTextMostLineBytes) {
        Byte(bytes.front());
        bytes.remove_prefix(1);
        continue;
      }
      const size_t room = std::min(bytes.size(), kTextMostLineBytes - lineBytes_);
      out_.text.append(bytes.substr(0, room));
      lineBytes_ += room;
      bytes.remove_prefix(room);
    }
  }

  void EndLine() {
    if (out_.cut) return;
    if (++lines_ >= kTextMostLines) {
      out_.text.push_back('\n');
      out_.text.append(TextCutNote());
      out_.cut = true;
      return;
    }
    out_.text.push_back('\n');
    lineBytes_ = 0;
  }

 private:
  PageText& out_;
  size_t lines_ = 0;
  size_t lineBytes_ = 0;
};

// Where the next byte of the set lies from i on, or the end.
template <size_t N>
size_t FindAny(std::string_view s, size_t i, const char (&set)[N]) {
  std::array<bool, 256> in{};
  for (size_t k = 0; k + 1 < N; ++k) in[static_cast<uint8_t>(set[k])] = true;
  while (i < s.size() && !in[static_cast<uint8_t>(s[i])]) ++i;
  return i;
}

constexpr std::string_view kPlainHead = "<html><body>";
constexpr std::string_view kPlainTail = "</body></html>";

// The body a plain page was made from, when the page is one: nothing but text, "<br>" and the
// three entities between the frame.
bool PlainBodyText(std::string_view page, PageText& out) {
  if (!IsPlainTextPage(page)) return false;
  const std::string_view inner =
      page.substr(kPlainHead.size(), page.size() - kPlainHead.size() - kPlainTail.size());
  out.text.reserve(inner.size());
  TextWriter writer(out);
  for (size_t i = 0; i < inner.size() && !writer.full();) {
    const size_t special = FindAny(inner, i, "<&\r");
    if (special > i) {
      writer.Run(inner.substr(i, special - i));
      i = special;
      continue;
    }
    const char c = inner[i];
    if (c == '<') {
      writer.Byte('\n');
      i += 4;
    } else if (c == '&') {
      const bool amp = inner[i + 1] == 'a';
      writer.Byte(amp ? '&' : inner[i + 1] == 'l' ? '<' : '>');
      i += amp ? 5 : 4;
    } else if (c == '\r' && inner.substr(i + 1).starts_with("<br>")) {
      ++i;  // CR LF ends one line
    } else {
      writer.Byte(c);
      ++i;
    }
  }
  out.plainBody = true;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

bool IsPlainTextPage(std::string_view page) {
  if (page.size() < kPlainHead.size() + kPlainTail.size() || !page.starts_with(kPlainHead) ||
      !page.ends_with(kPlainTail)) {
    return false;
  }
  const std::string_view inner =
      page.substr(kPlainHead.size(), page.size() - kPlainHead.size() - kPlainTail.size());
  for (size_t i = FindAny(inner, 0, "<>&"); i < inner.size();) {
    size_t length = 0;
    for (std::string_view made : {"<br>", "&amp;", "&lt;", "&gt;"}) {
      if (inner.substr(i).starts_with(made)) length = made.size();
    }
    if (length == 0) return false;
    i = FindAny(inner, i + length, "<>&");
  }
  return true;
}

bool PageLayoutFits(std::string_view page) {
  TagReader reader(page);
  OpenElements open(kLayoutMostDepth + 1);
  double work = 0;
  double run = 0;       // bytes since the last blank or block
  size_t pictures = 0;  // in the paragraph
  const auto weight = [&] { return static_cast<double>(uint64_t{1} << open.count(Kind::Table)); };
  for (TagReader::Tag tag = reader.Next(); tag.token != TagReader::Token::Done;
       tag = reader.Next()) {
    // The reader goes through markup once; text is laid out, twice over in each table.
    if (tag.token == TagReader::Token::Text) {
      // A line feed may be a line of its own, where blanks are kept.
      const auto feeds = std::count(tag.text.begin(), tag.text.end(), '\n');
      work += (static_cast<double>(tag.bytes) * kTextByteWork +
               static_cast<double>(feeds) * kLineFeedWork) *
              weight();
      double runWork = 0;
      for (char c : tag.text) {
        if (IsBlank(c)) {
          run = 0;
        } else {
          runWork += ++run * kRunByteWork;
        }
      }
      work += runWork * weight();
    } else {
      work += static_cast<double>(tag.bytes) * kMarkupByteWork;
    }
    if (tag.token == TagReader::Token::Start) {
      Kind kind = KindOf(tag.name);
      // A name spelt with entities this reading does not know might be a table's.
      if (tag.spelt && kind == Kind::Inline) kind = Kind::Table;
      open.Start(tag.name, kind, tag.closed);
      if (open.depth() > kLayoutMostDepth || open.count(Kind::Table) > kLayoutMostTables) {
        return false;
      }
      if (kind == Kind::Void) {
        run += kPictureRunBytes;
        work += (kPictureRunBytes * run * kRunByteWork +
                 static_cast<double>(++pictures) * kPictureInParagraphWork) *
                weight();
      } else if (kind == Kind::Break) {
        run = 0;
      } else if (StartsLine(kind) || kind == Kind::Cell) {
        run = 0;
        pictures = 0;
      }
      // A cell takes its place in every row and column it spans.
      work += StartCost(kind) * weight() * (kind == Kind::Cell ? tag.span : 1) +
              kDepthWork * static_cast<double>(open.depth());
    } else if (tag.token == TagReader::Token::End) {
      open.End(tag.name);
      if (StartsLine(KindOf(tag.name))) {
        run = 0;
        pictures = 0;
      }
    }
    if (work > kLayoutBudget) return false;
  }
  return true;
}

std::string TextCutNote() {
  return "This message is cut here: it has more than " + std::to_string(kTextMostLines) + " lines.";
}

PageText TextOfPage(std::string_view page) {
  PageText out;
  if (PlainBodyText(page, out)) return out;
  out.text.reserve(page.size() / 2);
  out.text.append(kTextFormNote);
  out.text.append("\n\n");
  TextWriter writer(out);
  TagReader reader(page);
  OpenElements open(kTextMostDepth);
  bool blank = false;  // a blank waits to be written before the next word
  for (TagReader::Tag tag = reader.Next(); tag.token != TagReader::Token::Done && !writer.full();
       tag = reader.Next()) {
    if (tag.token == TagReader::Token::Text) {
      if (open.count(Kind::Hidden) > 0) continue;
      const bool keep = open.count(Kind::Pre) > 0;
      const std::string_view text = tag.text;
      for (size_t i = 0; i < text.size() && !writer.full();) {
        const char c = text[i];
        if (keep && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
          ++i;
        } else if (!keep && IsBlank(c)) {
          blank = !writer.lineEmpty();
          ++i;
        } else {
          if (blank) writer.Byte(' ');
          blank = false;
          uint32_t code = 0;
          size_t length = 0;
          if (c == '&' && EntityAt(text, i, code, length)) {
            std::string decoded;
            AppendUtf8(decoded, code);
            writer.Run(decoded);
            i += length;
          } else {
            writer.Byte(c);
            ++i;
          }
        }
      }
      continue;
    }
    if (tag.token != TagReader::Token::Start && tag.token != TagReader::Token::End) continue;
    const bool start = tag.token == TagReader::Token::Start;
    const Kind kind = KindOf(tag.name);
    if (start) {
      open.Start(tag.name, kind, tag.closed);
    } else {
      open.End(tag.name);
    }
    if (kind == Kind::Break && start) {
      writer.EndLine();
      blank = false;
    } else if (StartsLine(kind) && !writer.lineEmpty()) {
      writer.EndLine();
      blank = false;
    } else if (kind == Kind::Cell && start && !writer.lineEmpty()) {
      writer.Byte('\t');
      blank = false;
    }
  }
  return out;
}

}  // namespace wf
