#include "transfer/Attachments.h"

#include <string>
#include <string_view>

#include <gmime/gmime.h>

#include "store/FolderFiles.h"

#include "transfer/MimeShared.h"

namespace wf {
namespace {

using mime::Cancelled;
using mime::NewSink;
using mime::Take;
using mime::Unref;

// What an attachment's bytes gather into before each write to its file.
constexpr size_t kAttachmentChunk = 64 * 1024;

// No hidden file, and no blank or dot at the end, which some systems drop.
void TrimNameEnds(std::string& name) {
  size_t lead = 0;
  while (lead < name.size() && (name[lead] == '.' || name[lead] == ' ')) ++lead;
  name.erase(0, lead);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
}

// Characters a name must not hold: control characters, and the invisible format characters
// (right-to-left override, isolates, zero-width marks and the like) that could make the name
// show an extension other than its own.
bool Invisible(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool AttachmentNames::Create(const std::string& folder, const std::string& name, File& file,
                             std::string& path) {
  auto tryName = [&](const std::string& candidate, bool& taken) {
    taken = true;
    if (IsOwnFileName(candidate)) return false;
    path = folder + candidate;
    file = File::Open(path, OpenMode::CreateNew);
    if (file.IsOpen()) return true;
    taken = PathTaken(path);
    return false;
  };
  bool taken = false;
  if (tryName(name, taken)) return true;
  if (!taken) return false;

  auto dot = name.rfind('.');
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? name.substr(0, dot) : name;
  const std::string extension = split ? name.substr(dot) : "";
  if (folder_ != folder || next_.size() >= kMemoLimit) {
    next_.clear();
    folder_ = folder;
  }
  unsigned long& number = next_.try_emplace(name, 1).first->second;
  while (true) {
    const std::string candidate = stem + "_" + std::to_string(number) + extension;
    ++number;
    if (tryName(candidate, taken)) return true;
    if (!taken) return false;
  }
}

namespace {

// Streams the part's decoded bytes into a new file; they are never all in memory at once.
Saved SaveAttachment(GMimeObject* part, const std::string& folder, AttachmentNames& names,
                     ReceivedMail& mail, const CancelToken& cancel) {
  std::string proposed;
  if (GMIME_IS_PART(part)) {
    const char* name = g_mime_part_get_filename(GMIME_PART(part));
    if (name) proposed = name;
  } else if (GMIME_IS_MESSAGE_PART(part)) {
    proposed = "message.eml";
  }
  File file;
  std::string path;
  const std::string sentName = SafeAttachmentName(proposed);
  if (!names.Create(folder, sentName, file, path)) return Saved::No;
  mail.attachmentFiles.push_back(path);
  mail.attachmentSentNames.push_back(sentName);
  mail.attachmentSizes.push_back(0);
  unsigned long long& size = mail.attachmentSizes.back();

  // GMime hands over a few KiB at a time; they are gathered into fewer, larger writes.
  std::string pending;
  pending.reserve(kAttachmentChunk);
  bool writeFailed = false;
  const Take take = [&](std::string_view bytes) {
    if (Cancelled(cancel)) return false;
    size += bytes.size();
    if (!pending.empty() && pending.size() + bytes.size() > kAttachmentChunk) {
      writeFailed = !file.Write(pending);
      pending.clear();
    }
    if (!writeFailed && bytes.size() >= kAttachmentChunk)
      writeFailed = !file.Write(bytes);
    else
      pending.append(bytes);
    return !writeFailed;
  };
  Unref<GMimeStream> sink{NewSink(take)};
  bool written = true;
  if (GMIME_IS_PART(part)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (content) written = g_mime_data_wrapper_write_to_stream(content, sink.object) >= 0;
  } else {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (inner)
      written = g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, sink.object) >= 0;
  }
  if (Cancelled(cancel)) return Saved::Cancelled;
  written = written && !writeFailed && file.Write(pending) && file.Flush();
  return file.Close() && written ? Saved::Yes : Saved::No;
}

}  // namespace

Saved SaveAttachments(const std::vector<GMimeObject*>& parts, const std::string& folder,
                      AttachmentNames& names, ReceivedMail& mail, const CancelToken& cancel) {
  size_t stored = 0;
  for (GMimeObject* part : parts) {
    if (Cancelled(cancel)) return Saved::Cancelled;
    if (stored == kMaxAttachments) {
      mail.attachmentsLeftOut = static_cast<int>(parts.size() - stored);
      break;
    }
    const Saved saved = SaveAttachment(part, folder, names, mail, cancel);
    if (saved == Saved::Cancelled) return Saved::Cancelled;
    if (saved == Saved::No) {
      mail.attachmentsSaved = false;
      return Saved::No;
    }
    ++stored;
  }
  return Saved::Yes;
}

std::string SafeAttachmentName(std::string_view proposed) {
  auto slash = proposed.find_last_of("/\\");
  if (slash != std::string_view::npos) proposed.remove_prefix(slash + 1);
  std::string clean;
  const char* p = proposed.data();
  const char* end = p + proposed.size();
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7f && c != ':') clean.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    // A UTF-8 character is kept or dropped whole; a byte that starts none is kept as it is.
    gunichar u = g_utf8_get_char_validated(p, end - p);
    if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) {
      clean.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    const char* next = g_utf8_next_char(p);
    if (!Invisible(u)) clean.append(p, next);
    p = next;
  }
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

}  // namespace wf
