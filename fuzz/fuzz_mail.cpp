// The received-mail renderer on any bytes, from memory and from a downloaded file alike:
// attachments only inside their folder under plain names, no more than the limit, body lines
// ended by CR LF, and the record the result becomes reads back as one message holding the same
// texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <vector>

#include "store/WfMessage.h"

#include "transfer/GetMessThread.h"
#include "transfer/MimeRender.h"

namespace fs = std::filesystem;

namespace {

// One folder for the run: the attachment folder lies inside it, so anything written beside the
// attachment folder (a "../" name, a relative path) shows up in the run folder.
std::string g_runFolder;
std::string g_attachFolder;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "mail check failed: %s\n", what);
  std::abort();
}

void RemoveRunFolder() {
  std::error_code ignored;
  if (!g_runFolder.empty()) fs::remove_all(g_runFolder, ignored);
}

bool PlainName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

bool HasLineFeed(std::string_view text) { return text.find('\n') != std::string_view::npos; }

std::string WithoutMarkBytes(std::string_view body) {
  std::string out;
  for (char c : body) {
    if (c == '\x01')
      out += "\xEF\xBF\xBD";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wf::EnsureGMimeInit();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/wf-fuzz-mail-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  Check(::mkdtemp(buffer.data()) != nullptr, "temporary folder made");
  g_runFolder = buffer.data();
  g_attachFolder = g_runFolder + "/Inbox/";
  Check(::mkdir(g_attachFolder.c_str(), 0700) == 0, "attachment folder made");
  std::atexit(RemoveRunFolder);
  return 0;
}

namespace {

// Only the attachment folder in the run folder, holding exactly the files reported (and the
// downloaded message, when there is one); then the attachments are removed.
void CheckFiles(const wf::ReceivedMail& mail, const std::string& downloaded) {
  for (const auto& entry : fs::directory_iterator(g_runFolder))
    Check(entry.path().filename() == "Inbox", "nothing written beside the attachment folder");
  std::set<std::string> reported;
  if (!downloaded.empty()) reported.insert(downloaded);
  for (const auto& path : mail.attachmentFiles) {
    Check(path.compare(0, g_attachFolder.size(), g_attachFolder) == 0, "inside the folder");
    const std::string name = path.substr(g_attachFolder.size());
    Check(PlainName(name), "a plain last component as name");
    Check(reported.insert(name).second, "every attachment its own file");
  }
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(g_attachFolder)) {
    Check(entry.is_regular_file() && !entry.is_symlink(), "only plain files saved");
    present.insert(entry.path().filename().string());
  }
  Check(present == reported, "the files in the folder are the reported ones");
  for (const auto& path : mail.attachmentFiles) fs::remove(path);
}

// Every line of the body ends in CR LF, the last one too.
bool CrLfLines(std::string_view body) {
  for (size_t i = 0; i < body.size(); ++i)
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) return false;
  return body.empty() || body.substr(body.size() - std::min<size_t>(body.size(), 2)) == "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes), size);
  // The same bytes downloaded into the Inbox folder read the same from there.
  const std::string downloaded = g_attachFolder + wf::kRetrievedFileName;
  auto download = [&] {
    std::FILE* file = std::fopen(downloaded.c_str(), "wb");
    Check(file && std::fwrite(raw.data(), 1, raw.size(), file) == raw.size(), "download written");
    std::fclose(file);
  };
  wf::ReceivedMail mail;
  try {
    mail = wf::RenderMail(raw, g_attachFolder);
  } catch (const wf::MessageTooLarge&) {
    // Headers past their bounds: refused before the parse, with nothing written, from the
    // file alike.
    CheckFiles(mail, "");
    download();
    bool refused = false;
    try {
      wf::RenderMailFile(downloaded, g_attachFolder);
    } catch (const wf::MessageTooLarge&) {
      refused = true;
    }
    Check(refused, "the file is refused as the bytes are");
    CheckFiles(mail, wf::kRetrievedFileName);
    fs::remove(downloaded);
    return 0;
  }
  CheckFiles(mail, "");
  download();
  const wf::ReceivedMail fromFile = wf::RenderMailFile(downloaded, g_attachFolder);
  CheckFiles(fromFile, wf::kRetrievedFileName);
  fs::remove(downloaded);
  Check(fromFile.headerLines == mail.headerLines && fromFile.body == mail.body &&
            fromFile.from == mail.from && fromFile.subject == mail.subject &&
            fromFile.attachmentFiles.size() == mail.attachmentFiles.size() &&
            fromFile.attachmentsLeftOut == mail.attachmentsLeftOut,
        "the file reads as the bytes do");

  for (const auto& line : mail.headerLines)
    Check(line.find_first_of("\r\n") == std::string::npos, "header lines unfolded");
  Check(CrLfLines(mail.body), "body lines end in CR LF");
  Check(mail.attachmentFiles.size() <= wf::kMaxAttachments, "no more attachments than the limit");

  const wf::TWfMessage message = wf::ReceivedMessage(mail, "fuzz-1");
  Check(!HasLineFeed(message.from) && !HasLineFeed(message.to) && !HasLineFeed(message.subject) &&
            !HasLineFeed(message.date),
        "header texts are single lines");
  const std::string record = wf::RecordText(message);
  std::vector<std::unique_ptr<wf::TWfMessage>> read;
  wf::SilentNotifier notifier;
  const bool complete = wf::ParseMessageFile(
      record, notifier, [&](std::unique_ptr<wf::TWfMessage> m) { read.push_back(std::move(m)); });
  Check(complete && notifier.notices == 0 && read.size() == 1, "the record reads as one message");
  const auto& r = *read[0];
  Check(r.messageId == message.messageId && r.from == message.from && r.to == message.to &&
            r.subject == message.subject && r.date == message.date,
        "header texts read back the same");
  Check(r.body == WithoutMarkBytes(message.body), "the body reads back the same");
  return 0;
}
