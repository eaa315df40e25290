/*
 * Ties attachment files in a box's Inbox folder to records through a 64-bit digest of a record's
 * lines, kept in a text list, and judges whether a file might be run. The writing and the parsing
 * of entries share the same name checks, so a line built here also parses here. Recording appends
 * one line, while lookup reads the whole list and searches it in memory. Forgetting first makes
 * sure that no folder still holds the key, then rewrites the list while holding it open, and
 * deletes the files last. Nothing is cached between calls: the list on disk is the only state.
 */
#include "store/AttachmentList.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/FileLayer.h"

#include "boxes/FolderTree.h"

#include "store/FolderFiles.h"

namespace wf {
namespace {

constexpr std::string_view kEndField = "end";
// More files than one message can bring (transfer's bound is 1000): a line past it is damage.
constexpr size_t kMaxFilesPerEntry = 10000;

// Folds the lines in one after another; the multiplication makes their order count, and adding the
// length mixes in where each line ends. The result is stored in lists on disk, so changing a
// constant or the order would orphan the entries already written.
uint64_t Digest(const std::array<std::string_view, kRecordLineCount>& lines) {
  uint64_t digest = 0x243F6A8885A308D3ULL;
  for (std::string_view line : lines)
    digest = (digest ^ BodyHash(line)) * 0x100000001B3ULL + line.size();
  return digest;
}

// A name the list may hold: something to show, and for a saved one a plain file of the folder
// that is none of the client's own.
bool SoundName(std::string_view name) {
  if (name.empty()) return false;
  // The cast matters: where char is signed, bytes of UTF-8 text from 0x80 up would be negative and
  // be refused as control characters.
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}
bool SoundSavedName(std::string_view name) {
  return SoundName(name) && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos && !IsOwnFileName(name);
}

// May leave the entry half filled when it returns false, so callers pass a fresh one for each
// line.
bool ParseLine(std::string_view line, AttachmentEntry& entry) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) break;
    // Stops a damaged line from growing the vector without end. A full entry has 1 + 3 * 10000 + 1
    // = 30002 fields, so no permitted line is cut off here.
    if (fields.size() > 3 * kMaxFilesPerEntry + 2) return false;
    start = tab + 1;
  }
  // Key and end mark take two fields and each file three: one file gives 5 fields, two give 8.
  // Fewer than 5 would be an entry without files.
  if (fields.size() < 5 || (fields.size() - 2) % 3 != 0 || fields.back() != kEndField) return false;
  const std::string_view key = fields[0];
  if (key.size() != 16) return false;
  const auto [keyEnd, keyError] =
      std::from_chars(key.data(), key.data() + key.size(), entry.key, 16);
  // from_chars stops quietly at the first character that is no hex digit, so the end position must
  // be checked too.
  if (keyError != std::errc() || keyEnd != key.data() + key.size()) return false;
  entry.files.clear();
  for (size_t i = 1; i + 1 < fields.size(); i += 3) {
    AttachmentFile file;
    const std::string_view size = fields[i];
    const auto [sizeEnd, sizeError] =
        std::from_chars(size.data(), size.data() + size.size(), file.size);
    if (size.empty() || sizeError != std::errc() || sizeEnd != size.data() + size.size())
      return false;
    if (!SoundSavedName(fields[i + 1]) || !SoundName(fields[i + 2])) return false;
    file.savedName = fields[i + 1];
    file.sentName = fields[i + 2];
    entry.files.push_back(std::move(file));
  }
  return true;
}

// Checks the size before reading, so an oversized list never reaches memory. With held given, the
// open file is handed to the caller, who thereby keeps others waiting; otherwise it closes on
// return.
bool ReadList(const std::string& path, std::string& data, File* held, int waitMilliseconds) {
  File file = File::Open(path, OpenMode::Read, waitMilliseconds);
  long long size = 0;
  if (!file.IsOpen() || !file.Size(size) || size > static_cast<long long>(kAttachmentListLimit))
    return false;
  if (!file.ReadAll(data)) return false;
  if (held) *held = std::move(file);
  return true;
}

// Whether a record of the key lies in the folder file; a file that cannot be read through, or
// is damaged before its end, may hold it.
bool MayHoldKey(const std::string& path, uint64_t key, int waitMilliseconds) {
  if (!FileExists(path)) return false;
  File file = File::Open(path, OpenMode::Read, waitMilliseconds);
  if (!file.IsOpen()) return true;
  FileWindow window(file, 0);
  bool found = false;
  const ScanEnd end = ScanMessageRecords(window, [&](const ScannedRecord& record) {
    // Overwritten for each record, so the scan has to stop at the first match or a later record
    // would reset it.
    found = RecordKey(record) == key;
    return !found;
  });
  return found || end == ScanEnd::Corrupted || end == ScanEnd::Unreadable;
}

}  // namespace

uint64_t RecordKey(const ScannedRecord& record) {
  std::array<std::string_view, kRecordLineCount> lines;
  for (size_t i = 0; i < kRecordLineCount; ++i) lines[i] = record.lines[i];
  return Digest(lines);
}

// Key 0x1f with one 12-byte file saved as a.pdf and sent as b.pdf gives 000000000000001f, 12,
// a.pdf, b.pdf and end, joined by tabs. One bad name refuses the whole entry, not just that file.
std::string AttachmentEntryLine(const AttachmentEntry& entry) {
  if (entry.files.empty() || entry.files.size() > kMaxFilesPerEntry) return {};
  // Sixteen digits and the terminating null.
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(entry.key));
  std::string line = "\n";
  line += key;
  for (const AttachmentFile& file : entry.files) {
    if (!SoundSavedName(file.savedName) || !SoundName(file.sentName)) return {};
    line.append("\t").append(std::to_string(file.size));
    line.append("\t").append(file.savedName).append("\t").append(file.sentName);
  }
  line.append("\t").append(kEndField).append("\n");
  return line;
}

std::vector<AttachmentEntry> ParseAttachmentList(std::string_view data) {
  std::vector<AttachmentEntry> entries;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    AttachmentEntry entry;
    // The line feeds around each entry leave blank lines between neighbours, which are skipped
    // here. A last line without a line feed is still tried.
    if (end > start && ParseLine(data.substr(start, end - start), entry))
      entries.push_back(std::move(entry));
    start = end + 1;
  }
  return entries;
}

std::vector<AttachmentFile> AttachmentsOf(const std::string& inboxFolder, uint64_t key) {
  std::string data;
  if (!ReadList(inboxFolder + kAttachmentListName, data, nullptr, 0)) return {};
  // The same message received twice has two entries: the last one's files are as good.
  std::vector<AttachmentEntry> entries = ParseAttachmentList(data);
  // A parsed entry has at least one file, so an empty result means that no entry was found.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->key == key) return std::move(it->files);
  return {};
}

bool RecordAttachments(const std::string& inboxFolder, const AttachmentEntry& entry,
                       int waitMilliseconds) {
  const std::string line = AttachmentEntryLine(entry);
  if (line.empty()) return false;
  return AppendToFile(inboxFolder + kAttachmentListName, line, waitMilliseconds) ==
         AppendResult::Ok;
}

void ForgetAttachments(const std::string& boxFolder, uint64_t key, int waitMilliseconds) {
  const std::string inbox = boxFolder + kFolderNames[0] + kPathSeparator;
  const std::string listPath = inbox + kAttachmentListName;
  // Most records brought no files: their deletion reads nothing but the list.
  if (AttachmentsOf(inbox, key).empty()) return;
  for (const char* folder : kFolderNames)
    if (MayHoldKey(boxFolder + folder + kPathSeparator + kMessageFileName, key, waitMilliseconds))
      return;
  // Held while it is rewritten, so that a receive's append waits and lands in the new file.
  File held;
  std::string data;
  // Read again, now under the hold: the list may have changed since the first look, which held
  // nothing.
  if (!ReadList(listPath, data, &held, waitMilliseconds)) return;
  std::string kept;
  std::vector<AttachmentFile> gone;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    const std::string_view line(data.data() + start, end - start);
    AttachmentEntry entry;
    // Collects the files of every entry with this key, duplicates included. Lines that do not
    // parse are kept as they are rather than dropped.
    if (ParseLine(line, entry) && entry.key == key)
      gone.insert(gone.end(), entry.files.begin(), entry.files.end());
    else if (!line.empty())
      kept.append("\n").append(line).append("\n");
    start = end + 1;
  }
  if (gone.empty()) return;
  // A list with nothing left is removed instead of being replaced by an empty file.
  const bool written = kept.empty() ? RemoveFile(listPath)
                                    : ReplaceFileAtomically(listPath, kept) == ReplaceResult::Ok;
  held.Close();
  // The old list still names the files, so they must stay.
  if (!written) return;
  // Each saved name passed SoundSavedName while parsing: it holds no separator and is none of the
  // client's own files, so the removal stays within the Inbox folder.
  for (const AttachmentFile& file : gone) RemoveFile(inbox + file.savedName);
}

// Goes from cheap to costly: both names, then file type and execute bits, then the first bytes.
// Any single sign is enough, and failure to inspect the file counts as one.
bool MightRunCode(const std::string& path, std::string_view sentName) {
  static constexpr std::string_view kRunnable[] = {
      "exe",     "com",     "bat",      "cmd",    "msi",         "msp",     "scr",     "pif",
      "cpl",     "ps1",     "psm1",     "vbs",    "vbe",         "js",      "jse",     "mjs",
      "wsf",     "wsh",     "hta",      "lnk",    "reg",         "jar",     "jnlp",    "sh",
      "bash",    "zsh",     "csh",      "ksh",    "fish",        "py",      "pyw",     "pl",
      "rb",      "php",     "lua",      "tcl",    "run",         "bin",     "out",     "elf",
      "so",      "dll",     "appimage", "deb",    "rpm",         "apk",     "flatpak", "snap",
      "desktop", "command", "app",      "action", "workflow",    "service", "xpi",     "crx",
      "msix",    "appx",    "ws",       "gadget", "application", "kdelnk",  "pyc",     "pyz",
      "class",   "inf",     "scf",      "chm",    "sct",         "wsc",     "msc",     "psd1",
      "ps1xml",  "xbap"};
  for (std::string_view name : {std::string_view(path), sentName}) {
    // Only the last path component counts, so a dot in a folder name is not taken for an
    // extension.
    const size_t slash = name.find_last_of('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) continue;
    // Only the text after the last dot is compared, in lower case: report.pdf.EXE gives exe and
    // matches.
    std::string extension(name.substr(dot + 1));
    for (char& c : extension)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view runnable : kRunnable)
      if (extension == runnable) return true;
  }
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link is not a regular file and counts as
  // runnable, whatever it points to.
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || status.type() != std::filesystem::file_type::regular) return true;
  using std::filesystem::perms;
  if ((status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
      perms::none)
    return true;
  File file = File::Open(path, OpenMode::Read);
  // Comments may stand before a desktop entry's group line: it is looked for further in.
  char head[4096];
  size_t read = 0;
  if (!file.IsOpen() || !file.ReadAt(0, head, sizeof head, read)) return true;
  std::string_view start(head, read);
  // A byte order mark before a desktop entry or a script does not make it text.
  if (start.substr(0, 3) == "\xEF\xBB\xBF") start.remove_prefix(3);
  // Leading blanks are dropped so that they cannot hide the marks tested below, which must stand
  // at the very start, except for the desktop entry's group line.
  while (!start.empty() && (start.front() == ' ' || start.front() == '\t' ||
                            start.front() == '\r' || start.front() == '\n'))
    start.remove_prefix(1);
  return start.starts_with("#!") ||
         start.starts_with(
             "\x7F"
             "ELF") ||
         start.starts_with("MZ") || start.find("[Desktop Entry]") != std::string_view::npos ||
         start.starts_with("\xCA\xFE\xBA\xBE") || start.starts_with("\xCF\xFA\xED\xFE") ||
         start.starts_with("\xCE\xFA\xED\xFE");
}

}  // namespace wf
