#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace wf {

// The files the client writes itself, into a box's folders or the working folder.
inline constexpr const char* kMessageFileName = "message.wfmg";
inline constexpr const char* kHtmlPageName = "html.tmp";    // a body that is HTML, as it is
inline constexpr const char* kPlainPageName = "html1.tmp";  // the page made from a plain body
inline constexpr const char* kBlankPageName = "clear.tmp";
inline constexpr const char* kTreeFileName = "treeview.tmp";
inline constexpr const char* kReceivedFileName = "received.wfr";
// What a retrieved message is downloaded into, in the Inbox folder, before it is parsed.
inline constexpr const char* kRetrievedFileName = "retrieved.tmp";
// Beside the Outbox while a send runs: a line for each message handed to the server, so that a
// send cut short (killed) does not send it again.
inline constexpr const char* kSentJournalName = "sent.wfj";
// In the Inbox folder: which attachment files came with which record (store/AttachmentList.h).
inline constexpr const char* kAttachmentListName = "attachments.wfa";
// What an atomic replace writes beside a file before renaming it over the file.
inline constexpr std::string_view kShadowSuffix = ".tmp";

inline constexpr std::array<std::string_view, 9> kOwnFileNames = {
    kMessageFileName,  kHtmlPageName,      kPlainPageName,   kBlankPageName,     kTreeFileName,
    kReceivedFileName, kRetrievedFileName, kSentJournalName, kAttachmentListName};

// One of the client's own files, or the shadow of one, in any case of ASCII letters: a name that
// nothing from outside (an attachment) may take, since the client would overwrite or remove it.
constexpr bool IsOwnFileName(std::string_view name) {
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  for (std::string_view own : kOwnFileNames) {
    if (same(name, own)) return true;
    if (name.size() == own.size() + kShadowSuffix.size() && same(name.substr(0, own.size()), own) &&
        same(name.substr(own.size()), kShadowSuffix))
      return true;
  }
  return false;
}

}  // namespace wf
