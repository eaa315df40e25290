#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/FolderFiles.h"
#include "store/WfMessage.h"

namespace wf {

// kAttachmentListName ("attachments.wfa") in a box's Inbox folder: which of the files there came
// with which record. One line per stored message that brought attachments, in the order they were
// stored:
//   the record's key (16 lower-case hex digits), then for each file its size in bytes, its name
//   in the folder and the name it was sent with, then "end"; fields separated by a tab.
// Each line is written with a line feed before and after it, so that one cut short by a crash
// stays a line of its own, which lacks its "end" and is passed over. No name holds a tab or a
// line feed: both are control characters, which no attachment name keeps.
// Past this the list is not read (a damaged or planted file): every message shows none.
inline constexpr size_t kAttachmentListLimit = 16 * 1024 * 1024;

struct AttachmentFile {
  std::string sentName;   // the last part of the name the part was sent with, made safe to show
  std::string savedName;  // the file's name in the Inbox folder
  unsigned long long size = 0;
  bool operator==(const AttachmentFile&) const = default;
};

struct AttachmentEntry {
  uint64_t key = 0;
  std::vector<AttachmentFile> files;
  bool operator==(const AttachmentEntry&) const = default;
};

// What a record is known by wherever it lies: a digest of its six texts, which a move or copy
// carries unchanged.
uint64_t RecordKey(const ScannedRecord& record);

// The line of one entry, its line feeds around it; empty when the entry names no file or a
// name would break the form.
std::string AttachmentEntryLine(const AttachmentEntry& entry);
// Every sound entry of the list's bytes; damaged lines are passed over.
std::vector<AttachmentEntry> ParseAttachmentList(std::string_view data);

// The files that came with the record of this key, from the list in inboxFolder (ending in the
// separator); none when the list is missing, unreadable, too large, or has no entry for it.
std::vector<AttachmentFile> AttachmentsOf(const std::string& inboxFolder, uint64_t key);

// Appends the entry to the list in inboxFolder, taking itself back on failure; waits up to
// waitMilliseconds while a deletion rewrites the list.
bool RecordAttachments(const std::string& inboxFolder, const AttachmentEntry& entry,
                       int waitMilliseconds = 0);

// After a record of this key was deleted from a folder of the box at boxFolder (ending in the
// separator): unless a record of the box's folders still has the key, its entries leave the
// list and their files leave the Inbox folder. Entries go first: a crash between leaves files
// that nothing names, never a name without its file.
void ForgetAttachments(const std::string& boxFolder, uint64_t key, int waitMilliseconds = 0);

// A file the desktop would run rather than show: by its name's extension, by its first bytes
// (a script's "#!", an executable's header, a desktop entry) or by an execute bit. Such a file
// can only be saved. A file that cannot be looked at counts as one.
bool MightRunCode(const std::string& path, std::string_view sentName);

}  // namespace wf
