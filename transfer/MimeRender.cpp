#include "transfer/MimeRender.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <gmime/gmime.h>

#include "platform/FileLayer.h"

#include "store/WfMessage.h"

#include "transfer/Attachments.h"
#include "transfer/MimeShared.h"

namespace wf {
namespace {

using mime::Cancelled;
using mime::GFree;
using mime::NewSink;
using mime::Take;
using mime::Trim;
using mime::Unref;

// What the pass over a downloaded file's headers reads at a time.
constexpr size_t kScanChunk = 64 * 1024;

bool ValidUtf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// Control bytes would break the one-line header texts of a record.
std::string OneLine(std::string text) {
  for (char& c : text)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = ' ';
  return text;
}

std::string Unfold(std::string_view raw) {
  if (raw.size() > kHeaderValueLimit) raw = raw.substr(0, kHeaderValueLimit);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

// ---- A GMime stream that reads an open file ----

// Every read goes through File::ReadAt at the stream's own position, so the parts the parser
// keeps as substreams share the one open file without a shared file position.
// The parser takes a failed read for the end of the bytes: failed tells it from the real end.
struct FileSource {
  File file;
  bool failed = false;
};

struct FileStream {
  GMimeStream parent;
  std::shared_ptr<FileSource>* source;
};

struct FileStreamClass {
  GMimeStreamClass parent;
};

FileSource& SourceOf(GMimeStream* stream) {
  return **reinterpret_cast<FileStream*>(stream)->source;
}

const File& FileOf(GMimeStream* stream) { return SourceOf(stream).file; }

gint64 FileEnd(GMimeStream* stream) {
  if (stream->bound_end != -1) return stream->bound_end;
  long long size = 0;
  return FileOf(stream).Size(size) ? size : -1;
}

ssize_t FileStreamRead(GMimeStream* stream, char* into, size_t size) {
  const gint64 end = FileEnd(stream);
  if (end < 0) return -1;
  if (stream->position >= end) return 0;
  size = std::min<size_t>(size, static_cast<size_t>(end - stream->position));
  size_t done = 0;
  if (!FileOf(stream).ReadAt(stream->position, into, size, done)) {
    SourceOf(stream).failed = true;
    return -1;
  }
  stream->position += static_cast<gint64>(done);
  return static_cast<ssize_t>(done);
}

ssize_t FileStreamWrite(GMimeStream*, const char*, size_t) { return -1; }
int FileStreamNothing(GMimeStream*) { return 0; }

gboolean FileStreamEos(GMimeStream* stream) {
  const gint64 end = FileEnd(stream);
  return end < 0 || stream->position >= end;
}

int FileStreamReset(GMimeStream* stream) {
  stream->position = stream->bound_start;
  return 0;
}

gint64 FileStreamSeek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  gint64 real = offset;
  if (whence == GMIME_STREAM_SEEK_CUR) real = stream->position + offset;
  if (whence == GMIME_STREAM_SEEK_END) {
    const gint64 end = FileEnd(stream);
    if (end < 0) return -1;
    real = end + offset;
  }
  if (real < stream->bound_start || (stream->bound_end != -1 && real > stream->bound_end))
    return -1;
  stream->position = real;
  return real;
}

gint64 FileStreamTell(GMimeStream* stream) { return stream->position; }

gint64 FileStreamLength(GMimeStream* stream) {
  const gint64 end = FileEnd(stream);
  return end < 0 ? -1 : end - stream->bound_start;
}

GMimeStream* NewFileStream(std::shared_ptr<FileSource> source, gint64 start, gint64 end);

GMimeStream* FileStreamSubstream(GMimeStream* stream, gint64 start, gint64 end) {
  return NewFileStream(*reinterpret_cast<FileStream*>(stream)->source, start, end);
}

void FileStreamFinalize(GObject* object) {
  auto* stream = reinterpret_cast<FileStream*>(object);
  delete stream->source;
  stream->source = nullptr;
  G_OBJECT_CLASS(g_type_class_peek(GMIME_TYPE_STREAM))->finalize(object);
}

void FileStreamClassInit(gpointer klass, gpointer) {
  G_OBJECT_CLASS(klass)->finalize = FileStreamFinalize;
  auto* stream = static_cast<GMimeStreamClass*>(klass);
  stream->read = FileStreamRead;
  stream->write = FileStreamWrite;
  stream->flush = FileStreamNothing;
  stream->close = FileStreamNothing;
  stream->eos = FileStreamEos;
  stream->reset = FileStreamReset;
  stream->seek = FileStreamSeek;
  stream->tell = FileStreamTell;
  stream->length = FileStreamLength;
  stream->substream = FileStreamSubstream;
}

GType FileStreamType() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(FileStreamClass);
    info.class_init = FileStreamClassInit;
    info.instance_size = sizeof(FileStream);
    return g_type_register_static(GMIME_TYPE_STREAM, "WfFileStream", &info, GTypeFlags(0));
  }();
  return type;
}

// Bytes start to end of the file (end -1: to its end).
GMimeStream* NewFileStream(std::shared_ptr<FileSource> source, gint64 start, gint64 end) {
  auto* stream = static_cast<FileStream*>(g_object_new(FileStreamType(), nullptr));
  stream->source = new std::shared_ptr<FileSource>(std::move(source));
  g_mime_stream_construct(&stream->parent, start, end);
  return &stream->parent;
}

// ---- Body text ----

// Whether bytes fed one by one are well-formed UTF-8 (a NUL byte counts as a character).
class Utf8Check {
 public:
  void Feed(unsigned char c) {
    if (need_ == 0) {
      if (c < 0x80) return;
      low_ = 0x80;
      high_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need_ = 2;
        if (c == 0xE0) low_ = 0xA0;
        if (c == 0xED) high_ = 0x9F;  // no surrogates
      } else if (c >= 0xF0 && c <= 0xF4) {
        need_ = 3;
        if (c == 0xF0) low_ = 0x90;
        if (c == 0xF4) high_ = 0x8F;  // nothing past U+10FFFF
      } else {
        ok_ = false;
      }
      return;
    }
    if (c < low_ || c > high_) ok_ = false;
    low_ = 0x80;
    high_ = 0xBF;
    --need_;
  }
  bool ok() const { return ok_; }
  bool Valid() const { return ok_ && need_ == 0; }

 private:
  int need_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xBF;
  bool ok_ = true;
};

// What a first pass over a text learns, so that the second writes it into memory of its exact
// size: one copy of the text, never a growing one.
struct TextShape {
  size_t bytes = 0;
  size_t highBytes = 0;  // 0x80 and above: two bytes each when read as ISO-8859-1
  size_t bareLineFeeds = 0;
  bool blank = true;  // nothing but blanks and line ends
  unsigned char last = 0;
  Utf8Check utf8;
};

// Takes decoded text: every line ended by CR LF, as the record's body holds it, and bytes that
// are no UTF-8 read as ISO-8859-1 when latin1 is set.
class TextWriter {
 public:
  TextWriter(std::string& out, bool latin1) : out_(out), latin1_(latin1) {}
  void Feed(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!latin1_) {
      // Runs between line feeds go over whole.
      size_t start = 0;
      for (size_t lf = bytes.find('\n'); lf != std::string_view::npos;
           lf = bytes.find('\n', start)) {
        out_.append(bytes.substr(start, lf - start));
        if ((lf > 0 ? static_cast<unsigned char>(bytes[lf - 1]) : last_) != '\r')
          out_.push_back('\r');
        out_.push_back('\n');
        start = lf + 1;
      }
      out_.append(bytes.substr(start));
      last_ = static_cast<unsigned char>(bytes.back());
      any_ = true;
      return;
    }
    for (unsigned char c : bytes) {
      if (c == '\n' && last_ != '\r') out_.push_back('\r');
      if (latin1_ && c >= 0x80) {
        out_.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        out_.push_back(static_cast<char>(c));
      }
      last_ = c;
      any_ = true;
    }
  }
  // The last line gets its line end too.
  void Finish() {
    if (!any_ || last_ == '\n') return;
    if (last_ != '\r') out_.push_back('\r');
    out_.push_back('\n');
  }

 private:
  std::string& out_;
  bool latin1_;
  unsigned char last_ = 0;
  bool any_ = false;
};

void Measure(TextShape& shape, std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c >= 0x80) ++shape.highBytes;
    if (c == '\n' && shape.last != '\r') ++shape.bareLineFeeds;
    if (shape.blank && c != ' ' && c != '\t' && c != '\r' && c != '\n') shape.blank = false;
    if (shape.utf8.ok()) shape.utf8.Feed(c);
    shape.last = c;
  }
  shape.bytes += bytes.size();
}

size_t WrittenSize(const TextShape& shape, bool latin1) {
  size_t size = shape.bytes + shape.bareLineFeeds + (latin1 ? shape.highBytes : 0);
  if (shape.bytes > 0 && shape.last != '\n') size += shape.last == '\r' ? 1 : 2;
  return size;
}

// Where a text comes from: writes it, whole, to the stream it is given. False on a failed write.
using TextSource = std::function<bool(GMimeStream*)>;

// A text part's content with the transfer encoding undone and its charset, when it names one
// GMime knows, converted to UTF-8.
TextSource PartText(GMimeObject* part) {
  return [part](GMimeStream* to) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (!content) return true;
    Unref<GMimeStream> filtered{g_mime_stream_filter_new(to)};
    GMimeContentType* type = g_mime_object_get_content_type(part);
    const char* charset = type ? g_mime_content_type_get_parameter(type, "charset") : nullptr;
    if (charset) {
      if (GMimeFilter* filter = g_mime_filter_charset_new(charset, "utf-8")) {
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.object), filter);
        g_object_unref(filter);
      }
    }
    return g_mime_data_wrapper_write_to_stream(content, filtered.object) >= 0 &&
           g_mime_stream_flush(filtered.object) == 0;
  };
}

// The whole stream's bytes as they are.
TextSource RawText(GMimeStream* stream) {
  return [stream](GMimeStream* to) {
    return g_mime_stream_reset(stream) == 0 && g_mime_stream_write_to_stream(stream, to) >= 0;
  };
}

// The first pass. False when cancelled.
bool MeasureText(const TextSource& source, TextShape& shape, const CancelToken& cancel) {
  const Take take = [&](std::string_view bytes) {
    if (Cancelled(cancel)) return false;
    Measure(shape, bytes);
    return true;
  };
  Unref<GMimeStream> sink{NewSink(take)};
  source(sink.object);
  return !Cancelled(cancel);
}

// The second pass. toUtf8: bytes that are no UTF-8 are read as ISO-8859-1. False when cancelled.
bool WriteText(const TextSource& source, const TextShape& shape, bool toUtf8, MessageBody& body,
               const CancelToken& cancel) {
  const bool latin1 = toUtf8 && !shape.utf8.Valid();
  std::string out;
  out.reserve(WrittenSize(shape, latin1));
  TextWriter writer(out, latin1);
  const Take take = [&](std::string_view bytes) {
    if (Cancelled(cancel)) return false;
    writer.Feed(bytes);
    return true;
  };
  Unref<GMimeStream> sink{NewSink(take)};
  source(sink.object);
  if (Cancelled(cancel)) return false;
  writer.Finish();
  body = MessageBody(std::move(out));
  return true;
}

// ---- The parts of a message ----

struct Walk {
  GMimeObject* html = nullptr;
  GMimeObject* plain = nullptr;
  std::vector<GMimeObject*> attachments;
};

void Visit(GMimeObject* part, Walk& walk) {
  if (GMIME_IS_MESSAGE_PART(part)) {
    walk.attachments.push_back(part);
    return;
  }
  if (!GMIME_IS_PART(part)) return;
  GMimePart* leaf = GMIME_PART(part);
  bool attachment = g_mime_part_is_attachment(leaf) || g_mime_part_get_filename(leaf);
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (!attachment && GMIME_IS_TEXT_PART(part) && type) {
    if (g_mime_content_type_is_type(type, "text", "html")) {
      if (!walk.html) {
        walk.html = part;
        return;
      }
    } else if (g_mime_content_type_is_type(type, "text", "plain")) {
      if (!walk.plain) {
        walk.plain = part;
        return;
      }
    }
  }
  walk.attachments.push_back(part);
}

// Every leaf in document order; a message inside the message is one leaf, not descended into.
// A stack of its own, so that deep nesting cannot exhaust the thread's.
void Collect(GMimeObject* root, Walk& walk) {
  std::vector<GMimeObject*> stack;
  if (root) stack.push_back(root);
  while (!stack.empty()) {
    GMimeObject* object = stack.back();
    stack.pop_back();
    if (!GMIME_IS_MULTIPART(object)) {
      Visit(object, walk);
      continue;
    }
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i)
      if (GMimeObject* child = g_mime_multipart_get_part(multipart, i)) stack.push_back(child);
  }
}

// ---- The whole message ----

void ReadHeaders(GMimeMessage* message, ReceivedMail& mail) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  int count = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_name(header);
    const char* value = g_mime_header_get_raw_value(header);
    std::string unfolded = Unfold(value ? value : "");
    GFree decoded{g_mime_utils_header_decode_text(nullptr, unfolded.c_str())};
    std::string text = OneLine(ToUtf8(decoded.text ? decoded.text : unfolded));
    std::string line = OneLine(ToUtf8(name ? name : ""));
    line += ':';
    line += text;
    std::string lowerName = name ? name : "";
    for (char& c : lowerName) c = static_cast<char>(g_ascii_tolower(c));
    if (lowerName == "from" && mail.from.empty()) mail.from = Trim(text);
    if (lowerName == "subject" && mail.subject.empty()) mail.subject = Trim(text);
    mail.headerLines.push_back(std::move(line));
  }
}

// The HTML part unless it holds nothing but blanks, then the plain-text part.
bool ReadBody(const Walk& walk, ReceivedMail& mail, const CancelToken& cancel) {
  TextShape shape;
  GMimeObject* chosen = nullptr;
  if (walk.html) {
    if (!MeasureText(PartText(walk.html), shape, cancel)) return false;
    if (!shape.blank || !walk.plain) chosen = walk.html;
  }
  if (!chosen && walk.plain) {
    shape = TextShape();
    chosen = walk.plain;
    if (!MeasureText(PartText(chosen), shape, cancel)) return false;
  }
  if (!chosen) return true;
  return WriteText(PartText(chosen), shape, true, mail.body, cancel);
}

[[noreturn]] void StopCancelled(ReceivedMail& mail) {
  // The message is not stored, so it is fetched again: its files would be doubles.
  for (const auto& file : mail.attachmentFiles) RemoveFile(file);
  throw TransferFailure(kCancelledText);
}

// Reads the message from stream, which stays readable while the message refers to it.
ReceivedMail Render(GMimeStream* stream, const std::string& attachFolder, const CancelToken& cancel,
                    AttachmentNames* names) {
  ReceivedMail mail;
  Unref<GMimeMessage> message{nullptr};
  {
    Unref<GMimeParser> parser{g_mime_parser_new_with_stream(stream)};
    // Part contents stay in the stream, read when needed, instead of being copied.
    g_mime_parser_set_persist_stream(parser.object, TRUE);
    message.object = g_mime_parser_construct_message(parser.object, nullptr);
  }
  if (Cancelled(cancel)) StopCancelled(mail);
  if (!message.object) {
    // Not a message: its raw text is the body.
    TextShape shape;
    if (!MeasureText(RawText(stream), shape, cancel) ||
        !WriteText(RawText(stream), shape, false, mail.body, cancel))
      StopCancelled(mail);
    return mail;
  }

  ReadHeaders(message.object, mail);
  Walk walk;
  Collect(g_mime_message_get_mime_part(message.object), walk);
  if (!ReadBody(walk, mail, cancel)) StopCancelled(mail);
  if (attachFolder.empty()) return mail;
  AttachmentNames own;
  if (SaveAttachments(walk.attachments, attachFolder, names ? *names : own, mail, cancel) ==
      Saved::Cancelled)
    StopCancelled(mail);
  return mail;
}

}  // namespace

// ---- Bounding headers before the parse ----

namespace {

// What a body line keeps: enough to tell a boundary of the largest length allowed.
constexpr size_t kBodyLineKeep = kMaxBoundaryBytes + 8;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view WithoutTrailingBlanks(std::string_view line) {
  while (!line.empty() && (IsBlank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  return true;
}

std::string SizeText(long long bytes) {
  if (bytes % (1LL << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes >> 10) + " KB";
}

}  // namespace

bool HeaderScan::Feed(std::string_view bytes) {
  while (!bytes.empty() && !Over()) {
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // A header line is kept whole up to the header's bound, a body line only as far as a
    // boundary may reach; past that only whether it is blank matters.
    const size_t keep = inHeader_ ? static_cast<size_t>(kMaxHeaderBytes) + 1 : kBodyLineKeep;
    const size_t room = keep > line_.size() ? keep - line_.size() : 0;
    const std::string_view kept = piece.substr(0, room);
    line_.append(kept);
    if (lineBlankTail_)
      for (char c : piece.substr(kept.size()))
        if (!IsBlank(c) && c != '\r') {
          lineBlankTail_ = false;
          break;
        }
    lineBytes_ += static_cast<long long>(piece.size());
    if (inHeader_ && lineBytes_ > kMaxHeaderBytes)
      Refuse("a header line of more than " + SizeText(kMaxHeaderBytes));
    if (end == std::string_view::npos) break;
    EndLine();
    bytes.remove_prefix(end + 1);
  }
  return !Over();
}

void HeaderScan::Refuse(std::string why) {
  if (why_.empty()) why_ = std::move(why);
}

void HeaderScan::EndLine() {
  std::string_view line(line_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (inHeader_)
    HeaderLine(line);
  else if (lineBlankTail_ && line.substr(0, 2) == "--")
    BodyLine(WithoutTrailingBlanks(line));
  line_.clear();
  lineBytes_ = 0;
  lineBlankTail_ = true;
}

void HeaderScan::StartBlock(bool whole, bool digestPart) {
  inHeader_ = true;
  countAll_ = whole;
  digestPart_ = digestPart;
  blockLines_ = 0;
  blockBytes_ = 0;
  inContentType_ = false;
  contentType_.clear();
  contentTypes_.clear();
}

void HeaderScan::HeaderLine(std::string_view line) {
  if (line.empty()) {
    EndBlock();
    return;
  }
  // A boundary before the blank line still starts the next part.
  if (!countAll_ && line.substr(0, 2) == "--") {
    const std::string_view bare = WithoutTrailingBlanks(line);
    auto found = boundaries_.find(std::string(bare));
    if (found != boundaries_.end()) {
      EndBlock();
      BodyLine(bare);
      return;
    }
  }
  const bool folded = IsBlank(line.front());
  if (!folded) EndField();
  // An inner header line without a colon is dropped by the parser, and so costs nothing.
  if (!countAll_ && !folded && line.find(':') == std::string_view::npos) return;
  ++blockLines_;
  ++allLines_;
  blockBytes_ += static_cast<long long>(line.size()) + 2;
  allBytes_ += static_cast<long long>(line.size()) + 2;
  if (blockLines_ > kMaxHeaderLines)
    return Refuse("a header of more than " + std::to_string(kMaxHeaderLines) + " lines");
  if (blockBytes_ > kMaxHeaderBytes)
    return Refuse("a header of more than " + SizeText(kMaxHeaderBytes));
  if (allLines_ > kMaxAllHeaderLines)
    return Refuse("headers of more than " + std::to_string(kMaxAllHeaderLines) + " lines in all");
  if (allBytes_ > kMaxAllHeaderBytes)
    return Refuse("headers of more than " + SizeText(kMaxAllHeaderBytes) + " in all");
  if (folded) {
    if (inContentType_) contentType_.append(line);
    return;
  }
  const size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  inContentType_ = SameName(name, "Content-Type");
  if (inContentType_) contentType_.assign(line.substr(colon + 1));
}

void HeaderScan::EndField() {
  if (inContentType_) contentTypes_.push_back(std::move(contentType_));
  inContentType_ = false;
  contentType_.clear();
}

void HeaderScan::EndBlock() {
  EndField();
  inHeader_ = false;
  bool inner = digestPart_ && contentTypes_.empty();  // a digest's parts are messages
  EnsureGMimeInit();
  for (const auto& text : contentTypes_) {
    Unref<GMimeContentType> type{g_mime_content_type_parse(nullptr, text.c_str())};
    if (!type.object) continue;
    const char* media = g_mime_content_type_get_media_type(type.object);
    // Every message type is taken for an inner message, whether the parser reads it as one
    // or not.
    if (media && g_ascii_strcasecmp(media, "message") == 0) inner = true;
    if (!g_mime_content_type_is_type(type.object, "multipart", "*")) continue;
    const char* boundary = g_mime_content_type_get_parameter(type.object, "boundary");
    if (!boundary || !*boundary) continue;
    if (strlen(boundary) > kMaxBoundaryBytes)
      return Refuse("a part boundary of more than " + std::to_string(kMaxBoundaryBytes) + " bytes");
    if (++containers_ > kMaxContainers) break;
    const char* subtype = g_mime_content_type_get_media_subtype(type.object);
    boundaries_["--" + std::string(boundary)] =
        subtype && g_ascii_strcasecmp(subtype, "digest") == 0;
  }
  if (inner) ++containers_;
  if (containers_ > kMaxContainers)
    return Refuse("more than " + std::to_string(kMaxContainers) + " multiparts and inner messages");
  contentTypes_.clear();
  if (inner) StartBlock(false, false);
}

void HeaderScan::BodyLine(std::string_view line) {
  auto found = boundaries_.find(std::string(line));
  if (found != boundaries_.end()) {
    if (++parts_ > kMaxParts) return Refuse("more than " + std::to_string(kMaxParts) + " parts");
    StartBlock(false, found->second);
  }
  // Anything else, a closing boundary too, is text of the part at hand.
}

namespace {

[[noreturn]] void RefuseHeaders(const HeaderScan& scan) {
  throw MessageTooLarge("The message has " + scan.Why() + ": it was not read");
}

}  // namespace

void EnsureGMimeInit() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string ToUtf8(std::string_view text) {
  if (ValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

ReceivedMail RenderMail(std::string_view raw, const std::string& attachFolder,
                        AttachmentNames* names, const CancelToken& cancel) {
  if (Cancelled(cancel)) throw TransferFailure(kCancelledText);
  EnsureGMimeInit();
  HeaderScan scan;
  if (!scan.Feed(raw)) RefuseHeaders(scan);
  Unref<GMimeStream> stream{g_mime_stream_mem_new_with_buffer(raw.data(), raw.size())};
  return Render(stream.object, attachFolder, cancel, names);
}

ReceivedMail RenderMailFile(const std::string& path, const std::string& attachFolder,
                            const CancelToken& cancel, AttachmentNames* names) {
  if (Cancelled(cancel)) throw TransferFailure(kCancelledText);
  EnsureGMimeInit();
  auto source = std::make_shared<FileSource>();
  source->file = File::OpenShared(path);
  if (!source->file.IsOpen()) throw TransferFailure("Unable to read the retrieved message");
  GMimeStream* opened = NewFileStream(source, 0, -1);
  // Outlives the message, whose parts read from it.
  Unref<GMimeStream> stream{opened};
  // A pass over the file first: its headers must be within bounds before the parser sees them.
  HeaderScan scan;
  std::string chunk(kScanChunk, '\0');
  while (true) {
    if (Cancelled(cancel)) throw TransferFailure(kCancelledText);
    const ssize_t got = g_mime_stream_read(opened, chunk.data(), chunk.size());
    if (got < 0) throw TransferFailure("Unable to read the retrieved message");
    if (got == 0) break;
    if (!scan.Feed(std::string_view(chunk.data(), static_cast<size_t>(got)))) RefuseHeaders(scan);
  }
  if (g_mime_stream_reset(opened) != 0)
    throw TransferFailure("Unable to read the retrieved message");
  ReceivedMail mail = Render(stream.object, attachFolder, cancel, names);
  if (source->failed) {
    // What the parser read up to the failure is not the message: nothing of it is kept.
    for (const auto& file : mail.attachmentFiles) RemoveFile(file);
    throw TransferFailure("Unable to read the retrieved message");
  }
  return mail;
}

bool HeaderValue(const std::vector<std::string>& lines, std::string_view name, std::string& value) {
  for (const auto& line : lines) {
    auto colon = line.find(':');
    if (colon != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < colon && same; ++i)
      same = g_ascii_tolower(line[i]) == g_ascii_tolower(name[i]);
    if (!same) continue;
    auto start = line.find_first_not_of(" \t", colon + 1);
    value = start == std::string::npos ? std::string() : line.substr(start);
    return true;
  }
  return false;
}

TWfMessage ReceivedMessage(const ReceivedMail& mail, const std::string& identifier) {
  std::string to = "the field is unavailable";
  std::string date = "date is unavailable";
  HeaderValue(mail.headerLines, "To", to);
  HeaderValue(mail.headerLines, "Date", date);
  TWfMessage message(std::array<std::string, 6>{identifier, mail.from, std::move(to), mail.subject,
                                                std::move(date), std::string()});
  message.body = mail.body;  // shares the text
  return message;
}

}  // namespace wf
