#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/FileLayer.h"

#include "transfer/Clients.h"
#include "transfer/Limits.h"

typedef struct _GMimeObject GMimeObject;

namespace wf {

// The name an attachment is stored under: the last path component of what the message
// proposes, without control characters, invisible format characters (such as the right-to-left
// override that would show "invoice\u202Etxt.exe" as "invoiceexe.txt") or leading dots;
// "attachment" when nothing is left.
std::string SafeAttachmentName(std::string_view proposed);

// The new files of attachments, made for one receive: the next number to try for each name in
// the folder last written to. Numbers below it were taken when last looked at, so a run of parts
// with the same name probes each number once. It only says where to start: the disk is asked
// every time, and a file is only ever made new, never one of the store's own names.
class AttachmentNames {
 public:
  // Makes a new file for name in folder (ending in the separator), or for name with "_1",
  // "_2"... before its extension when that is taken. False, with nothing made, when a file
  // cannot be made at all.
  bool Create(const std::string& folder, const std::string& name, File& file, std::string& path);

 private:
  std::string folder_;
  std::unordered_map<std::string, unsigned long> next_;
};

enum class Saved { Yes, No, Cancelled };

// Streams each part's decoded bytes (an inner message's whole text) into a new file in folder,
// named from what the part proposes, at most kMaxAttachments of them, and lists the files in
// mail. No: a file could not be made or written, and the parts after it are not tried
// (mail.attachmentsSaved is false). Cancelled: cancel was set, between parts or while one was
// copied; the files listed by then stay for the caller to remove.
Saved SaveAttachments(const std::vector<GMimeObject*>& parts, const std::string& folder,
                      AttachmentNames& names, ReceivedMail& mail, const CancelToken& cancel);

}  // namespace wf
