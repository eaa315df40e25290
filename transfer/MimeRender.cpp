#include "transfer/MimeRender.h"

#include <array>
#include <mutex>

#include <gmime/gmime.h>

#include "platform/FileLayer.h"

#include "store/WfMessage.h"

#include "transfer/MimeShared.h"

namespace wf {
namespace {

using mime::GFree;
using mime::Trim;
using mime::Unref;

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
  std::string out;
  out.reserve(raw.size());
  for (char c : raw)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool IsReservedName(const std::string& name) {
  static const std::array<const char*, 8> kOwn = {
      "message.wfmg", "received.wfr",     "html.tmp",         "html1.tmp",
      "clear.tmp",    "message.wfmg.tmp", "received.wfr.tmp", kRetrievedFileName};
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  for (const char* own : kOwn)
    if (lower == own) return true;
  return false;
}

// No hidden file, and no blank or dot at the end, which some systems drop.
void TrimNameEnds(std::string& name) {
  size_t lead = 0;
  while (lead < name.size() && (name[lead] == '.' || name[lead] == ' ')) ++lead;
  name.erase(0, lead);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
}

bool NameTaken(const std::string& folder, const std::string& name) {
  std::string path = folder + name;
  return IsReservedName(name) || FileExists(path) || DirectoryExists(path);
}

std::string FreeName(const std::string& folder, const std::string& name) {
  if (!NameTaken(folder, name)) return name;
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int number = 1;; ++number) {
    std::string candidate = stem + "_" + std::to_string(number) + extension;
    if (!NameTaken(folder, candidate)) return candidate;
  }
}

std::string BytesOf(GMimeStream* stream) {
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

struct Walk {
  GMimeObject* html = nullptr;
  GMimeObject* plain = nullptr;
  std::vector<GMimeObject*> attachments;
};

void Visit(GMimeObject* parent, GMimeObject* part, gpointer data) {
  (void)parent;
  auto* walk = static_cast<Walk*>(data);
  if (GMIME_IS_MESSAGE_PART(part)) {
    walk->attachments.push_back(part);
    return;
  }
  if (!GMIME_IS_PART(part)) return;  // multiparts: their children are visited
  GMimePart* leaf = GMIME_PART(part);
  bool attachment = g_mime_part_is_attachment(leaf) || g_mime_part_get_filename(leaf);
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (!attachment && GMIME_IS_TEXT_PART(part) && type) {
    if (g_mime_content_type_is_type(type, "text", "html")) {
      if (!walk->html) {
        walk->html = part;
        return;
      }
    } else if (g_mime_content_type_is_type(type, "text", "plain")) {
      if (!walk->plain) {
        walk->plain = part;
        return;
      }
    }
  }
  walk->attachments.push_back(part);
}

// A message part inside a message is visited as a whole, not descended into.
void Collect(GMimeObject* object, Walk& walk) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) Collect(g_mime_multipart_get_part(multipart, i), walk);
  } else if (object) {
    Visit(nullptr, object, &walk);
  }
}

bool SaveAttachment(GMimeObject* part, const std::string& folder, ReceivedMail& mail) {
  std::string proposed;
  if (GMIME_IS_PART(part)) {
    const char* name = g_mime_part_get_filename(GMIME_PART(part));
    if (name) proposed = name;
  } else if (GMIME_IS_MESSAGE_PART(part)) {
    proposed = "message.eml";
  }
  Unref<GMimeStream> stream{g_mime_stream_mem_new()};
  if (GMIME_IS_PART(part)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (content && g_mime_data_wrapper_write_to_stream(content, stream.object) < 0) return false;
  } else {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (inner && g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream.object) < 0)
      return false;
  }
  std::string name = FreeName(folder, SafeAttachmentName(proposed));
  std::string path = folder + name;
  File file = File::Open(path, OpenMode::CreateNew);
  if (!file.IsOpen()) return false;
  mail.attachmentFiles.push_back(path);
  bool written = file.Write(BytesOf(stream.object)) && file.Flush();
  return file.Close() && written;
}

std::string TextOf(GMimeObject* part) {
  GFree text{g_mime_text_part_get_text(GMIME_TEXT_PART(part))};
  return text.text ? ToUtf8(text.text) : std::string();
}

ReceivedMail RawMail(std::string_view raw) {
  ReceivedMail mail;
  mail.bodyLines = SplitLines(raw);
  return mail;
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

std::string SafeAttachmentName(std::string_view proposed) {
  std::string name(proposed);
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string clean;
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7f && c != ':') clean.push_back(static_cast<char>(c));
  TrimNameEnds(clean);
  if (clean.size() > 200) {
    // Keep a short extension; cut at a character boundary.
    auto dot = clean.rfind('.');
    std::string extension =
        dot != std::string::npos && clean.size() - dot <= 16 ? clean.substr(dot) : "";
    size_t keep = 200 - extension.size();
    while (keep > 0 && (static_cast<unsigned char>(clean[keep]) & 0xC0) == 0x80) --keep;
    clean = clean.substr(0, keep) + extension;
    // The cut may leave blanks at the end, or only the extension when the bytes before it are
    // no UTF-8 at all.
    TrimNameEnds(clean);
  }
  return clean.empty() ? "attachment" : clean;
}

ReceivedMail RenderMail(std::string_view raw, const std::string& attachFolder) {
  EnsureGMimeInit();
  Unref<GMimeStream> stream{g_mime_stream_mem_new_with_buffer(raw.data(), raw.size())};
  Unref<GMimeParser> parser{g_mime_parser_new_with_stream(stream.object)};
  Unref<GMimeMessage> message{g_mime_parser_construct_message(parser.object, nullptr)};
  if (!message.object) return RawMail(raw);

  ReceivedMail mail;
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.object));
  int count = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_name(header);
    const char* value = g_mime_header_get_raw_value(header);
    std::string unfolded = Unfold(value ? value : "");
    GFree decoded{g_mime_utils_header_decode_text(nullptr, unfolded.c_str())};
    std::string text = OneLine(ToUtf8(decoded.text ? decoded.text : unfolded));
    std::string line = OneLine(ToUtf8(name ? name : "")) + ":" + text;
    std::string lowerName = name ? name : "";
    for (char& c : lowerName) c = static_cast<char>(g_ascii_tolower(c));
    if (lowerName == "from" && mail.from.empty()) mail.from = Trim(text);
    if (lowerName == "subject" && mail.subject.empty()) mail.subject = Trim(text);
    mail.headerLines.push_back(std::move(line));
  }

  Walk walk;
  Collect(g_mime_message_get_mime_part(message.object), walk);
  GMimeObject* body = walk.html ? walk.html : walk.plain;
  if (body) mail.bodyLines = SplitLines(TextOf(body));
  if (!attachFolder.empty()) {
    for (GMimeObject* part : walk.attachments) {
      if (!SaveAttachment(part, attachFolder, mail)) {
        mail.attachmentsSaved = false;
        break;
      }
    }
  }
  return mail;
}

ReceivedMail RenderMailFile(const std::string& path, const std::string& attachFolder,
                            const CancelToken& cancel) {
  if (cancel && cancel->load()) throw TransferFailure(kCancelledText);
  std::string raw;
  if (!ReadWholeFile(path, raw)) throw TransferFailure("Unable to read the retrieved message");
  return RenderMail(raw, attachFolder);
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
  std::string body;
  for (const auto& line : mail.bodyLines) {
    body += line;
    body += "\r\n";
  }
  return TWfMessage({identifier, mail.from, to, mail.subject, date, body});
}

}  // namespace wf
