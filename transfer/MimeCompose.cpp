/*
 * Builds the full text of an outgoing mail with GMime and, separately, picks the envelope
 * recipients out of a To text. ComposeMail cleans the header values, sets them on a GMime message,
 * attaches the body as one text part and writes the whole to a string. EnvelopeRecipients splits
 * its text by hand, without GMime, so a change to the accepted separators has to be made in both.
 * Nothing is kept between calls.
 */
#include "transfer/MimeCompose.h"

#include <gmime/gmime.h>

#include "transfer/MimeRender.h"
#include "transfer/MimeShared.h"

namespace wf {
namespace {

using mime::Trim;
using mime::Unref;

bool IsAscii(const std::string& text) {
  // Unsigned, because where char is signed a byte such as 0xE9 would be negative and pass as
  // ASCII.
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// The domain of the sender's address when it is a plain host name, for the Message-ID.
std::string IdDomain(const std::string& address) {
  auto at = address.rfind('@');
  std::string domain = at == std::string::npos ? "" : address.substr(at + 1);
  // One other character, such as a space or a closing angle bracket, gives up the whole domain.
  for (unsigned char c : domain)
    if (!g_ascii_isalnum(c) && c != '.' && c != '-') return "localhost";
  return domain.empty() ? "localhost" : domain;
}

// Every line ends with LF only; the writer turns them into CR LF.
std::string LfLines(const std::string& body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      out.push_back('\n');
      // CR LF counts as one line end, so "a\r\nb\rc" becomes three lines and not four.
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      out.push_back(body[i]);
    }
  }
  return out;
}

}  // namespace

std::string WithoutLineBreaks(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

// Scans once, tracking quotes and angle brackets, so that a separator inside either stays in its
// entry: "Doe, A" <x>; y gives x and y.
std::vector<std::string> EnvelopeRecipients(const std::string& to) {
  std::vector<std::string> recipients;
  std::string current;
  bool quoted = false;
  int angle = 0;
  auto finish = [&] {
    std::string entry = Trim(WithoutLineBreaks(current));
    current.clear();
    // The last brackets are taken, so one inside a quoted name before the address does not
    // mislead. An empty pair leaves nothing, and the entry is dropped.
    auto open = entry.rfind('<');
    auto close = entry.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open)
      entry = Trim(entry.substr(open + 1, close - open - 1));
    if (!entry.empty()) recipients.push_back(entry);
  };
  for (char c : to) {
    if (c == '"' && angle == 0) quoted = !quoted;
    if (!quoted && c == '<') ++angle;
    // A stray > must not take the depth below zero, or the separators after it would stop
    // splitting.
    if (!quoted && c == '>' && angle > 0) --angle;
    if (!quoted && angle == 0 && (c == ',' || c == ';')) {
      finish();
      continue;
    }
    current.push_back(c);
  }
  // The last entry has no separator after it to close it.
  finish();
  return recipients;
}

std::string ComposeMail(const OutgoingMail& mail) {
  EnsureGMimeInit();
  // A line break left in a header value would end the field, and the rest would be read as another
  // header.
  const std::string address = WithoutLineBreaks(mail.senderAddress);
  const std::string name = WithoutLineBreaks(mail.senderName);
  const std::string subject = WithoutLineBreaks(mail.subject);
  const std::string to = WithoutLineBreaks(mail.recipients);

  Unref<GMimeMessage> message{g_mime_message_new(TRUE)};
  const std::string senderName = ToUtf8(name);
  InternetAddress* sender = internet_address_mailbox_new(
      senderName.empty() ? nullptr : senderName.c_str(), address.c_str());
  internet_address_list_add(g_mime_message_get_from(message.object), sender);
  // The list holds its own reference; this drops ours.
  g_object_unref(sender);

  // The typed list, with semicolons read as commas; kept as typed when it does not parse.
  std::string listText = to;
  for (char& c : listText)
    if (c == ';') c = ',';
  Unref<InternetAddressList> parsed{internet_address_list_parse(nullptr, ToUtf8(listText).c_str())};
  if (parsed.object && internet_address_list_length(parsed.object) > 0) {
    internet_address_list_append(
        g_mime_message_get_addresses(message.object, GMIME_ADDRESS_TYPE_TO), parsed.object);
  } else if (!to.empty()) {
    g_mime_object_set_header(GMIME_OBJECT(message.object), "To", ToUtf8(to).c_str(), "utf-8");
  }

  g_mime_message_set_subject(message.object, ToUtf8(subject).c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(message.object, now);
  g_date_time_unref(now);
  char* id = g_mime_utils_generate_message_id(IdDomain(address).c_str());
  g_mime_message_set_message_id(message.object, id);
  g_free(id);
  g_mime_object_set_header(GMIME_OBJECT(message.object), "MIME-Version", "1.0", nullptr);

  const std::string text = LfLines(mail.body);
  const bool ascii = IsAscii(text);
  // Bytes that are not UTF-8 are read as ISO-8859-1, so that every byte reaches the reader.
  const std::string content = ascii ? text : ToUtf8(text);
  Unref<GMimeTextPart> part{g_mime_text_part_new_with_subtype("plain")};
  Unref<GMimeStream> stream{g_mime_stream_mem_new_with_buffer(content.data(), content.size())};
  Unref<GMimeDataWrapper> wrapper{
      g_mime_data_wrapper_new_with_stream(stream.object, GMIME_CONTENT_ENCODING_DEFAULT)};
  // The content has to be in place before the encoding is chosen, since that choice scans it.
  g_mime_part_set_content(GMIME_PART(part.object), wrapper.object);
  g_mime_text_part_set_charset(part.object, ascii ? "us-ascii" : "utf-8");
  GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
  if (ascii) {
    // Lines longer than SMTP allows go quoted-printable too.
    encoding = g_mime_part_get_best_content_encoding(GMIME_PART(part.object),
                                                     GMIME_ENCODING_CONSTRAINT_7BIT);
  }
  g_mime_part_set_content_encoding(GMIME_PART(part.object), encoding);
  g_mime_message_set_mime_part(message.object, GMIME_OBJECT(part.object));

  GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  char* bytes = g_mime_object_to_string(GMIME_OBJECT(message.object), options);
  g_mime_format_options_free(options);
  // A std::string must not be built from a null pointer, so a null result becomes an empty mail.
  std::string out = bytes ? bytes : "";
  g_free(bytes);
  return out;
}

}  // namespace wf
