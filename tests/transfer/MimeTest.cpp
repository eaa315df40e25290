// Reading received mail, building outgoing mail, the received list and server names.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transfer/GetMessThread.h"
#include "transfer/MimeCompose.h"
#include "transfer/MimeRender.h"
#include "transfer/ReceivedList.h"

#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro of its own, Clang through __has_feature. Both
// end in WF_TEST_ASAN, which decides how PeakMeter measures. The inner #if stands on a line of its
// own because a preprocessor without __has_feature could not parse the call.
#define WF_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WF_TEST_ASAN 1
#endif
#endif
#ifdef WF_TEST_ASAN
extern "C" {
// Entry points of the sanitizer's runtime, declared by hand so that no sanitizer header is needed.
// They exist at link time only in a sanitized build, hence the guard.
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_current_allocated_bytes();
}
#endif

namespace wf {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One message and the record fields expected from it. raw and body are std::string, not const
// char*, so that a case can carry a NUL byte in the middle.
struct RenderCase {
  const char* name;
  std::string raw;
  std::string from, to, subject, date, body;
};

// Runs each message through rendering and then ReceivedMessage, and compares the finished record.
// The table fixes what missing fields become: To and Date get a placeholder text, From and Subject
// stay empty. A body that is not empty ends in CR LF even where the message did not, so "garbage"
// becomes "garbage\r\n".
TEST(RenderMail, RecordFieldsFromHeadersAndBody) {
  const std::vector<RenderCase> cases = {
      {"plain",
       "From: Bob <bob@x.test>\r\nTo: alice@x.test\r\nSubject: Hello\r\n"
       "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nline one\r\nline two\r\n",
       "Bob <bob@x.test>", "alice@x.test", "Hello", "Mon, 1 Jan 2024 10:00:00 +0000",
       "line one\r\nline two\r\n"},
      {"encoded words and folding",
       "From: =?utf-8?q?J=C3=BCrgen?= <j@x.test>\r\nTo: =?iso-8859-1?q?Ren=E9?=\r\n <r@x.test>\r\n"
       "Subject: =?utf-8?b?w6nDqQ==?=\r\n  more\r\nDate: x\r\n\r\nb\r\n",
       "J\xC3\xBCrgen <j@x.test>", "Ren\xC3\xA9 <r@x.test>", "\xC3\xA9\xC3\xA9  more", "x",
       "b\r\n"},
      {"no To; Date without blank keeps its whole value", "Subject: s\r\nDate:Mon\r\n\r\nb", "",
       "the field is unavailable", "s", "Mon", "b\r\n"},
      {"a header is known by its whole name, in any case",
       "Topic: t\r\nDate-Received: d\r\nto:  low@x.test\r\nDATE: Tue\r\nSubject: s\r\n\r\nb", "",
       "low@x.test", "s", "Tue", "b\r\n"},
      {"none at all", "Subject: s\r\n\r\n", "", "the field is unavailable", "s",
       "date is unavailable", ""},
      {"HTML part wins over plain text, base64 ISO-8859-1 to UTF-8",
       "Subject: m\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
       "--b\r\nContent-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
       "base64\r\n\r\n"
       "PGI+6TwvYj4=\r\n--b--\r\n",
       "", "the field is unavailable", "m", "date is unavailable", "<b>\xC3\xA9</b>\r\n"},
      {"quoted-printable UTF-8 text",
       "Subject: q\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nna=C3=AFve=\r\n soft\r\n",
       "", "the field is unavailable", "q", "date is unavailable", "na\xC3\xAFve soft\r\n"},
      {"unknown charset keeps every byte, read as ISO-8859-1",
       "Subject: c\r\nContent-Type: text/plain; charset=no-such-set\r\n\r\nb\xE9\r\n", "",
       "the field is unavailable", "c", "date is unavailable", "b\xC3\xA9\r\n"},
      {"encoded line break and control bytes cannot leave the header line",
       "Subject: =?utf-8?q?a=0D=0Abeginofmessagewf=01?=\r\n\r\nx", "", "the field is unavailable",
       "a  beginofmessagewf", "date is unavailable", "x\r\n"},
      {"not a message at all: raw text is the body", "garbage", "", "the field is unavailable", "",
       "date is unavailable", "garbage\r\n"},
      {"an empty HTML part of an alternative shows the plain part",
       "Subject: e\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
       "--b\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n\r\n"
       "--b--\r\n",
       "", "the field is unavailable", "e", "date is unavailable", "plain\r\n"},
      {"so does one of blanks and line ends only, whichever comes first",
       "Subject: e\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: text/html\r\n\r\n \t\r\n\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n--b--\r\n",
       "", "the field is unavailable", "e", "date is unavailable", "plain\r\n"},
      {"an empty HTML part and no plain one: an empty body",
       "Subject: e\r\nContent-Type: text/html\r\n\r\n", "", "the field is unavailable", "e",
       "date is unavailable", ""},
      {"every line ends in CR LF, the last one too; a lone CR inside a line stays",
       "Subject: l\r\n\r\na\nb\r\n\nc\rd\r\r\ne\r", "", "the field is unavailable", "l",
       "date is unavailable", "a\r\nb\r\n\r\nc\rd\r\r\ne\r\n"},
      {"a NUL byte does not end the text", std::string("Subject: n\r\n\r\na\0b\r\n", 18), "",
       "the field is unavailable", "n", "date is unavailable", std::string("a\0b\r\n", 5)},
  };
  test::TempDir dir;
  const std::string path = dir / kRetrievedFileName;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The write truncates, so one path serves all cases and a short message keeps no tail of a
    // longer one before it.
    test::WriteFileBytes(path, c.raw);
    // From memory and from the downloaded file alike.
    for (const ReceivedMail& mail : {RenderMail(c.raw, ""), RenderMailFile(path, "")}) {
      // The identifier is handed in by the caller, not read from the message, which is why "id" is
      // expected back in every case.
      TWfMessage message = ReceivedMessage(mail, "id");
      EXPECT_EQ(message.from, c.from);
      EXPECT_EQ(message.to, c.to);
      EXPECT_EQ(message.subject, c.subject);
      EXPECT_EQ(message.date, c.date);
      EXPECT_EQ(message.body, c.body);
      EXPECT_EQ(message.messageId, "id");
    }
  }
}

// Sends all the names through one message as attachments, so they are made harmless and also made
// unique against the same folder. The file names that come back are compared with the table by
// position.
TEST(RenderMail, HostileAttachmentNamesStayInsideTheFolder) {
  test::TempDir dir;
  // Two levels deep on purpose: "../../x.sh" taken literally from box/Inbox would land in the
  // temporary folder itself, where the checks at the end look for it.
  std::filesystem::create_directories(dir / "box/Inbox");
  const std::string folder = dir / "box/Inbox/";
  test::WriteFileBytes(folder + "taken.txt", "old");
  // Proposed name first, stored name second. taken.txt gets a number because the file is there
  // already; received.wfr, message.wfmg and retrieved.tmp get one although the folder holds no
  // such file, so these names are kept back. The literal with \x01 is split because a hex escape
  // would swallow the "b" after it as another digit.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"../../x.sh", "x.sh"},
      {"..\\..\\evil.bat", "evil.bat"},
      {".hidden", "hidden"},
      {"a\x01"
       "b\tc.txt",
       "abc.txt"},
      {"/", "attachment"},
      {"taken.txt", "taken_1.txt"},
      {"received.wfr", "received_1.wfr"},
      {"message.wfmg", "message_1.wfmg"},
      {"retrieved.tmp", "retrieved_1.tmp"},
      {"invoice\xE2\x80\xAEtxt.exe", "invoicetxt.exe"},
      {"\xE2\x81\xA6x.pdf\xE2\x81\xA9\xE2\x80\x8F", "x.pdf"},
  };
  std::string raw =
      "Subject: a\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n"
      "--z\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
  // The stored name is not used here; the message carries just the proposed one. Every part has
  // the same small base64 content, which must read back as "hi" below.
  for (const auto& [proposed, stored] : names)
    raw +=
        "--z\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=\"" +
        proposed + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=\r\n";
  raw += "--z--\r\n";
  ReceivedMail mail = RenderMail(raw, folder);
  EXPECT_TRUE(mail.attachmentsSaved);
  // An ASSERT, since the loop after it indexes attachmentFiles by the positions of names.
  ASSERT_EQ(mail.attachmentFiles.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(mail.attachmentFiles[i], folder + names[i].second);
    EXPECT_EQ(test::ReadFileBytes(folder + names[i].second), "hi");
  }
  // The older file must keep its content: the attachment of the same name went to taken_1.txt.
  EXPECT_EQ(test::ReadFileBytes(folder + "taken.txt"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "x.sh"));
  EXPECT_FALSE(std::filesystem::exists(dir / "box/x.sh"));
  EXPECT_EQ(ReceivedMessage(mail, "i").body, "body\r\n");
}

// Names cut to length: what is left must still be a plain, visible name.
TEST(SafeAttachmentName, CutNamesStayPlain) {
  // The third case shows the bound and that the extension survives the cut: 196 + 4 = 200 bytes.
  // In the second, 150 letters and 60 blanks pass that bound, and the blanks left at the end go
  // too. In the first, the stray continuation bytes disappear, and the dot then left in front is
  // dropped so that the file is not hidden.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(250, '\x80') + ".txt", "txt"},
      {std::string(150, 'a') + std::string(60, ' ') + "b", std::string(150, 'a')},
      {std::string(300, 'n') + ".pdf", std::string(196, 'n') + ".pdf"},
  };
  for (const auto& [proposed, stored] : cases) EXPECT_EQ(SafeAttachmentName(proposed), stored);
}

// A name must show its real extension: no character that turns the text around or hides.
TEST(SafeAttachmentName, FormatCharactersRemoved) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"invoice\u202Etxt.exe", "invoicetxt.exe"},
      {"a\u200E\u200Fb\u202A\u202B\u202C\u202D.txt", "ab.txt"},
      {"\u2066\u2067\u2068x\u2069.doc", "x.doc"},
      {"zero\u200Bwidth\u2060\uFEFF\u00AD.pdf", "zerowidth.pdf"},
      {"c1\u0085line\u2028para\u2029.txt", "c1linepara.txt"},
      {"\u202E.exe", "exe"},
      {"\u202E\u202E", "attachment"},
      {"Gr\u00FC\u00DFe \u65E5\u672C.pdf", "Gr\u00FC\u00DFe \u65E5\u672C.pdf"},
      {"bad\xE2\x80.txt", "bad\xE2\x80.txt"},  // no character at all: kept byte for byte
  };
  for (const auto& [proposed, stored] : cases) EXPECT_EQ(SafeAttachmentName(proposed), stored);
}

// The same rule for names that arrive encoded in the headers: the characters appear only after
// decoding, so the removal must work on the decoded name.
TEST(RenderMail, FormatCharactersLeaveEncodedAttachmentNames) {
  test::TempDir dir;
  const std::string folder = dir.path() + "/";
  // Two parent_path steps lead from tests/transfer/MimeTest.cpp to tests. The path comes from
  // __FILE__, so the source tree must be reachable when the test runs.
  const auto fixture = std::filesystem::path(__FILE__).parent_path().parent_path() / "data" /
                       "mail" / "right-to-left-override-disguised-an-extension.eml";
  ReceivedMail mail = RenderMailFile(fixture.string(), folder);
  EXPECT_TRUE(mail.attachmentsSaved);
  EXPECT_EQ(mail.attachmentFiles,
            (std::vector<std::string>{folder + "invoicetxt.exe", folder + "photogpj.scr",
                                      folder + "report.pdf"}));
}

// Composes one plain ASCII mail and then the same mail with a subject and body beyond ASCII, to
// show that the charset and the transfer encoding follow the content.
TEST(ComposeMail, HeadersCharsetAndLineEnds) {
  OutgoingMail mail{"alice@example.test", "alice", "Hi\r\nBcc: eve@evil.test",
                    "bob@x.test; Carol <carol@x.test>", "one\nline two\r\n.dot\n"};
  std::string ascii = ComposeMail(mail);
  EXPECT_THAT(ascii, HasSubstr("From: alice <alice@example.test>\r\n"));
  EXPECT_THAT(ascii, HasSubstr("Subject: HiBcc: eve@evil.test\r\n"));
  EXPECT_THAT(ascii, Not(HasSubstr("\r\nBcc:")));
  // The semicolon the user may type between recipients becomes the comma that mail headers
  // require.
  EXPECT_THAT(ascii, HasSubstr("To: bob@x.test, Carol <carol@x.test>\r\n"));
  EXPECT_THAT(ascii, HasSubstr("charset=us-ascii"));
  EXPECT_THAT(ascii, HasSubstr("MIME-Version: 1.0\r\n"));
  EXPECT_THAT(ascii, HasSubstr("Message-Id: <"));
  EXPECT_THAT(ascii, HasSubstr("Date: "));
  // A bare LF becomes CR LF and an existing CR LF is not doubled. The line that begins with a dot
  // keeps its single dot, so composing does no SMTP dot doubling.
  EXPECT_THAT(ascii, HasSubstr("\r\n\r\none\r\nline two\r\n.dot\r\n"));
  // Looks at the whole message, headers included. The test for i > 0 keeps the index from wrapping
  // when the first byte is a line feed.
  for (size_t i = 0; i < ascii.size(); ++i) {
    if (ascii[i] == '\n') {
      ASSERT_TRUE(i > 0 && ascii[i - 1] == '\r') << "bare LF at " << i;
    }
  }

  // Split before the "e" because that letter is a hex digit: joined, "\x9Fe" would be read as one
  // escape that does not fit a char.
  mail.subject =
      "Gr\xC3\xBC\xC3\x9F"
      "e";
  mail.body = "na\xC3\xAFve\n";
  std::string utf8 = ComposeMail(mail);
  EXPECT_THAT(utf8, HasSubstr("charset=utf-8"));
  EXPECT_THAT(utf8, HasSubstr("Content-Transfer-Encoding: quoted-printable"));
  EXPECT_THAT(utf8, HasSubstr("na=C3=AFve"));
  EXPECT_THAT(utf8, HasSubstr("Subject: =?UTF-8?"));
}

// Addresses for the envelope are bare, without display name or angle brackets. A comma inside
// quotes does not separate, so "Doe, John" stays one recipient. A line break is removed and is no
// separator either, which joins the two addresses of the fourth case, and empty entries between
// separators are skipped.
TEST(EnvelopeRecipients, CommasSemicolonsAndNames) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"bob@x.test", {"bob@x.test"}},
      {" a@x.test , b@x.test;c@x.test ", {"a@x.test", "b@x.test", "c@x.test"}},
      {"\"Doe, John\" <john@x.test>; <k@x.test>", {"john@x.test", "k@x.test"}},
      {"a@x.test\r\nb@x.test", {"a@x.testb@x.test"}},
      {" ; , ", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(EnvelopeRecipients(text), expected) << text;
}

TEST(ReceivedList, MatchesWholeIdentifiersOnly) {
  ReceivedList list;
  // The blank line is skipped, a last line without a line feed counts, and "<>" is an entry like
  // the others. Add puts its identifier at the end, so order is that of arrival.
  list.Load("11\n\n<abc@x>\nplain@x\n<>\nlast");
  list.Add("<new@x>");
  EXPECT_EQ(list.Entries(),
            (std::vector<std::string_view>{"11", "<abc@x>", "plain@x", "<>", "last", "<new@x>"}));
  // Equal, one pair of brackets added or taken away either side, and near misses.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"11", true},           {"1", false},      {"111", false},    {" 11", false},
      {"11>", false},         {"abc@x", true},   {"<abc@x>", true}, {"<<abc@x>>", true},
      {"abc@x>", false},      {"<abc@x", false}, {"bc@x", false},   {"<plain@x>", true},
      {"<<plain@x>>", false}, {"<>", true},      {"<<>>", true},    {"", false},
      {"last", true},         {"las", false},    {"LAST", false},   {"new@x", true},
  };
  // Traced: "<<abc@x>>" less one pair is the entry "<abc@x>", so it is held; "<<plain@x>>" less
  // one pair is "<plain@x>", still a pair away from "plain@x", so it is not. A lone bracket is no
  // pair, and the empty identifier is not held even though "<>" is an entry.
  for (const auto& [id, held] : cases) EXPECT_EQ(list.Holds(id), held) << id;
}

// Text without an argument writes all entries, one to a line; with a second list it writes those
// that list holds. The match allows for brackets, so "<kept>" survives through the server's "kept"
// and keeps its own spelling. "other" is known to the server alone and is not added.
TEST(ReceivedList, PruneDropsOnlyWhatTheServerNoLongerLists) {
  ReceivedList list;
  list.Load("gone1\n<kept>\ngone2\nnew\n");
  EXPECT_EQ(list.Text(), "gone1\n<kept>\ngone2\nnew\n");
  ReceivedList server;
  server.Load("kept\nnew\nother\n");
  EXPECT_EQ(list.Text(&server), "<kept>\nnew\n");
}

// A missing port becomes the default passed in. Several colons without brackets are an IPv6
// address as a whole, so "fe80::1" is a host with port 110, and a port after such an address needs
// the form "[::1]:995". Ports 0 and 99999 lie outside 1 to 65535.
TEST(ParseServerAddress, PortsAndRefusedNames) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {"mail.example.test", true, "mail.example.test", 110},
      {"127.0.0.1:11110", true, "127.0.0.1", 11110},
      {"[::1]:995", true, "::1", 995},
      {"[::1]", true, "::1", 110},
      {"fe80::1", true, "fe80::1", 110},
      {"host:0", false, "", 0},
      {"host:99999", false, "", 0},
      {"host:12x", false, "", 0},
      {"host\r\nUSER x", false, "", 0},
      {"user@host", false, "", 0},
      {"host/path", false, "", 0},
      {"host?q", false, "", 0},
      {"a b", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    ServerAddress address;
    std::string error;
    EXPECT_EQ(ParseServerAddress(c.text, kPop3Port, address, error), c.ok) << c.text;
    // Host and port are compared for accepted texts alone; the values in the refused rows are mere
    // fillers.
    if (c.ok) {
      EXPECT_EQ(address.host, c.host);
      EXPECT_EQ(address.port, c.port);
    }
  }
}

}  // namespace
}  // namespace wf

namespace wf {
namespace {

// Every fixture in tests/data/mail: read without a crash, stored as exactly one record, and no
// file written anywhere but the attachment folder.
TEST(RenderMail, GarbageMustNotCrash) {
  const auto fixtures =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "mail";
  // Counts the fixtures because an empty folder would run the loop zero times and pass without
  // having tested a thing.
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fixtures)) {
    SCOPED_TRACE(entry.path().filename().string());
    ++seen;
    test::TempDir dir;
    std::filesystem::create_directories(dir / "box/Inbox");
    const std::string folder = dir / "box/Inbox/";
    ReceivedMail mail = RenderMail(test::ReadFileBytes(entry.path().string()), folder);
    // Clears the first render's attachments, so that the second starts from the same empty folder.
    // What the second one stores stays for the sweep at the end.
    for (const auto& file : mail.attachmentFiles) std::filesystem::remove(file);
    // Read from the file, the same message comes out.
    ReceivedMail fromFile = RenderMailFile(entry.path().string(), folder);
    EXPECT_EQ(fromFile.headerLines, mail.headerLines);
    EXPECT_EQ(fromFile.body, mail.body);
    EXPECT_EQ(fromFile.attachmentFiles.size(), mail.attachmentFiles.size());
    for (const auto& file : fromFile.attachmentFiles)
      EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
    TWfMessage message = ReceivedMessage(mail, "id");
    test::RecordingNotifier notifier;
    std::vector<TWfMessage> read;
    // Writes the record as text and parses it back. A message whose content looked like record
    // markers would give more than one record, or a notice, and fail the checks below.
    ParseMessageFile(RecordText(message), notifier,
                     [&](std::unique_ptr<TWfMessage> m) { read.push_back(*m); });
    EXPECT_TRUE(notifier.notices.empty());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].subject, message.subject);
    EXPECT_EQ(read[0].to, message.to);
    EXPECT_EQ(read[0].date, message.date);
    // Sweeps the whole temporary folder, not just the attachment folder, so that a file which
    // escaped upwards is found. The parent path has no trailing separator, hence the "/" added
    // before comparing with folder. A name that starts with a dot would be hidden from the user.
    for (const auto& file : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (file.is_directory()) continue;
      EXPECT_EQ(file.path().parent_path().string() + "/", folder) << file.path();
      EXPECT_NE(file.path().filename().string()[0], '.') << file.path();
    }
  }
  EXPECT_GE(seen, 6);
}

// A multipart message with one text part and the given attachments, each a (name, content) pair.
std::string MixedMail(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string raw =
      "Subject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n"
      "--z\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
  for (const auto& [name, content] : parts) {
    // No transfer encoding is given, so the content is stored as it stands. The CR LF after it
    // belongs to the next boundary and is not part of the attachment. Name and content are not
    // escaped: a quote in the name or a line "--z" in the content would break the message.
    raw += "--z\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; ";
    raw += "filename=\"" + name + "\"\r\n\r\n" + content + "\r\n";
  }
  raw += "--z--\r\n";
  return raw;
}

// Sorted because a directory iterator promises no order, so results can be compared with a fixed
// list. It does not descend into subfolders.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Thousands of parts with one name: each gets the next free number, none is overwritten, and
// only the first kMaxAttachments are stored. (Linear: the numbers are not probed from 1 again
// for each part.)
TEST(RenderMailFile, ManyPartsOfOneNameStopAtTheLimit) {
  test::TempDir dir;
  const std::string folder = dir.path() + "/";
  const std::string retrieved = folder + kRetrievedFileName;
  std::vector<std::pair<std::string, std::string>> parts;
  // The number in the content tells the parts apart when their names are all the same.
  for (int i = 0; i < 4000; ++i) parts.emplace_back("a.txt", "part " + std::to_string(i));
  test::WriteFileBytes(retrieved, MixedMail(parts));
  // An older file in the middle of the numbers, so that the numbering must step over it.
  test::WriteFileBytes(folder + "a_5.txt", "old");

  AttachmentNames names;  // one receive's, as the POP3 client keeps it
  ReceivedMail mail = RenderMailFile(retrieved, folder, {}, &names);
  EXPECT_TRUE(mail.attachmentsSaved);
  EXPECT_EQ(mail.attachmentsLeftOut, 4000 - static_cast<int>(kMaxAttachments));
  ASSERT_EQ(mail.attachmentFiles.size(), kMaxAttachments);
  EXPECT_EQ(ReceivedMessage(mail, "i").body, "body\r\n");
  for (size_t i = 0; i < kMaxAttachments; ++i) {
    // Part 0 is a.txt, part 4 is a_4.txt, part 5 moves on to a_6.txt, and part 999 is a_1000.txt.
    // ASSERT is used below so that one slip does not print a failure for every later part.
    const size_t number = i < 5 ? i : i + 1;  // a_5.txt was taken
    const std::string name = i == 0 ? "a.txt" : "a_" + std::to_string(number) + ".txt";
    ASSERT_EQ(mail.attachmentFiles[i], folder + name);
    ASSERT_EQ(test::ReadFileBytes(folder + name), "part " + std::to_string(i));
  }
  EXPECT_EQ(test::ReadFileBytes(folder + "a_5.txt"), "old");
  // The two files beyond the attachments are the downloaded one and the old a_5.txt.
  EXPECT_EQ(FolderNames(folder).size(), kMaxAttachments + 2);

  // The same names again, as the next message of a receive brings them: new files only.
  ReceivedMail again = RenderMailFile(retrieved, folder, {}, &names);
  ASSERT_EQ(again.attachmentFiles.size(), kMaxAttachments);
  // The memo in names carries the last number over from the first call. The total shows that
  // nothing was replaced, since an overwritten file would leave the count short.
  EXPECT_EQ(FolderNames(folder).size(), 2 * kMaxAttachments + 2);
  EXPECT_EQ(test::ReadFileBytes(folder + "a.txt"), "part 0");
  EXPECT_EQ(test::ReadFileBytes(folder + "a_1000.txt"), "part 999");

  // A new receive starts with a memo of its own, and still makes new files only.
  ReceivedMail next = RenderMailFile(retrieved, folder);
  // Without a memo passed in, the free numbers have to be found from what lies in the folder, now
  // with two rounds of files in it.
  ASSERT_EQ(next.attachmentFiles.size(), kMaxAttachments);
  EXPECT_EQ(FolderNames(folder).size(), 3 * kMaxAttachments + 2);
  EXPECT_EQ(test::ReadFileBytes(folder + "a_1000.txt"), "part 999");
}

// Cancel ends the render between parts or while a part is copied; nothing of the message stays
// on disk but the downloaded file, which the receive removes.
TEST(RenderMailFile, CancelLeavesNoAttachment) {
  struct Case {
    const char* name;
    // Cancel is set from inside a file operation, which hits an exact moment without a second
    // thread or a delay.
    testing::FileOp op;  // the operation on an attachment file that sets cancel
    int nth;             // 0: cancel set before the render
  };
  const std::vector<Case> cases = {
      {"set before", testing::FileOp::Create, 0},
      {"between parts: as the third file is made", testing::FileOp::Create, 3},
      {"while a big part is copied", testing::FileOp::Write, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string folder = dir.path() + "/";
    const std::string retrieved = folder + kRetrievedFileName;
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"big.bin", std::string(1 << 20, 'b')},
        {"two.bin", "2"},
        {"three.bin", "3"},
        {"four.bin", "4"}};
    test::WriteFileBytes(retrieved, MixedMail(parts));
    // Shared with RenderMailFile, which has to look at it while it works. With nth 0 it is true
    // from the start.
    auto cancel = std::make_shared<std::atomic<bool>>(c.nth == 0);
    int seen = 0;
    // Only watches: it returns false, so no operation is made to fail. The downloaded file is left
    // out of the count. With nth 0 the comparison cannot succeed, as seen is at least 1 once
    // counted.
    testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
      if (op == c.op && path != retrieved && ++seen == c.nth) cancel->store(true);
      return false;
    });
    try {
      RenderMailFile(retrieved, folder, cancel);
      ADD_FAILURE() << "not cancelled";
    } catch (const TransferFailure& failure) {
      EXPECT_STREQ(failure.what(), kCancelledText);
    }
    // Taken out before the checks, because it refers to local variables of this round.
    testing::SetFileFault(nullptr);
    // Equal counts mean that no further operation of that kind followed the cancel. In the second
    // case big.bin, two.bin and three.bin are begun and four.bin is not; the folder check then
    // shows that the first ones were removed again.
    EXPECT_EQ(seen, c.nth) << "went on after cancel";
    EXPECT_EQ(FolderNames(folder), std::vector<std::string>{kRetrievedFileName});
  }
}

// The header bounds, where a line counts and where it does not: line ends of either kind, a
// header without end, a body or an epilogue of header-like lines, what starts a part (a boundary
// with blanks after it, one before the blank line, a digest's part that is a message), and the
// nesting.
TEST(RenderMail, HeaderBoundsCountWhatTheParserKeeps) {
  auto repeat = [](const std::string& text, long long times) {
    std::string out;
    for (long long i = 0; i < times; ++i) out += text;
    return out;
  };
  // One more than a header may have, so these lines pass the bound by themselves, whatever stands
  // before them.
  const long long many = kMaxHeaderLines + 1;
  const std::string lines = "a header of more than 10000 lines";
  const std::string multipart =
      "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  // why is the middle of the error text, which the catch below completes. An empty one means that
  // the message must be accepted.
  struct Case {
    const char* name;
    std::string raw;
    std::string why;  // empty: read
  };
  // The first two cases pin the edge: the subject and 9999 fields make 10000 lines and are read,
  // one more is refused. A folded line counts like a field. In the digest case the lines follow a
  // blank line, yet they count, because a digest's part is a message by default and these lines
  // are its header.
  const std::vector<Case> cases{
      {"a header of exactly the bound",
       "Subject: s\r\n" + repeat("X: y\r\n", kMaxHeaderLines - 1) + "\r\nbody\r\n", ""},
      {"one line more", "Subject: s\r\n" + repeat("X: y\r\n", kMaxHeaderLines) + "\r\nbody\r\n",
       lines},
      {"bare line feeds", "Subject: s\n" + repeat("X: y\n", many) + "\nbody\n", lines},
      {"a folded field", "Subject: s\r\n" + repeat(" y\r\n", many) + "\r\nbody\r\n", lines},
      {"a header without end", "Subject: s\r\n" + repeat("X: y\r\n", many), lines},
      {"a body of header lines", "Subject: s\r\n\r\n" + repeat("X: y\r\n", 3 * many), ""},
      {"a part's header", multipart + "--b\r\n" + repeat("X: y\r\n", many) + "\r\nz\r\n--b--\r\n",
       lines},
      {"a boundary with blanks after it",
       multipart + "--b \t\r\n" + repeat("X: y\r\n", many) + "\r\nz\r\n--b--\r\n", lines},
      {"a line that only begins like a boundary",
       multipart + "--b\r\n\r\n--bx\r\n" + repeat("X: y\r\n", many) + "\r\n--b--\r\n", ""},
      {"the epilogue", multipart + "--b\r\n\r\nz\r\n--b--\r\n" + repeat("X: y\r\n", many), ""},
      {"boundaries before the blank line", multipart + repeat("--b\r\nX: y\r\n", kMaxParts + 1),
       "more than 10000 parts"},
      {"a digest's part is a message",
       "Subject: s\r\nContent-Type: multipart/digest; boundary=b\r\n\r\n--b\r\n\r\n" +
           repeat("X: y\r\n", many) + "\r\nz\r\n--b--\r\n",
       lines},
      {"an inner message in base64",
       multipart +
           "--b\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           repeat("U3ViamVjdDogaW5uZXIKCmJvZHkK\r\n", 3 * many) + "--b--\r\n",
       ""},
      {"multiparts nested past the bound",
       [&] {
         // Puts each multipart in the first part of the one before it. Each level has a boundary
         // of its own, b0, b1 and so on, so a line ends no outer level by mistake. Counting from 0
         // up to and including kMaxContainers gives one level too many.
         std::string raw = "Subject: s\r\n";
         for (long long i = 0; i <= kMaxContainers; ++i)
           raw += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
                  std::to_string(i) + "\r\n";
         return raw + "\r\nz\r\n";
       }(),
       "more than 1000 multiparts and inner messages"},
      {"a boundary past its bound",
       "Subject: s\r\nContent-Type: multipart/mixed; boundary=" + std::string(1001, 'b') +
           "\r\n\r\n",
       "a part boundary of more than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      RenderMail(c.raw, "");
      // Reached only when nothing was thrown, so a case that should have been refused fails here.
      EXPECT_EQ(c.why, "");
    } catch (const MessageTooLarge& refused) {
      EXPECT_EQ(refused.what(), "The message has " + c.why + ": it was not read");
    }
  }
}

// A file whose headers pass the bounds is refused before anything of it is written.
TEST(RenderMailFile, HeadersPastTheBoundsWriteNoAttachment) {
  test::TempDir dir;
  const std::string folder = dir.path() + "/";
  const std::string retrieved = folder + kRetrievedFileName;
  std::vector<std::pair<std::string, std::string>> parts;
  for (int i = 0; i < 5; ++i) parts.emplace_back("a.txt", "part");
  std::string raw = MixedMail(parts);
  const std::string end = "--z--";
  ASSERT_NE(raw.rfind(end), std::string::npos) << raw;
  std::string huge = "--z\r\n";
  for (long long i = 0; i <= kMaxHeaderLines; ++i) huge += "X: y\r\n";
  // The oversized header goes into a last part, just before the closing boundary, with five good
  // attachments ahead of it. Code that stored parts while still counting lines would leave those
  // five behind; an untouched folder shows that the bounds are checked first.
  raw.insert(raw.rfind(end), huge + "\r\nz\r\n");
  test::WriteFileBytes(retrieved, raw);
  EXPECT_THROW(RenderMailFile(retrieved, folder), MessageTooLarge);
  EXPECT_EQ(FolderNames(folder), std::vector<std::string>{kRetrievedFileName});
}

TEST(RenderMailFile, UnreadableFileIsAFailure) {
  test::TempDir dir;
  // The second path is the folder itself, which exists but cannot be read as a file.
  for (const std::string& path : {dir / "missing.tmp", dir.path()}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(RenderMailFile(path, dir.path() + "/"), TransferFailure);
  }
  // A file whose open or read fails, on the first pass over its headers or in the parse, is a
  // failure too (never a message cut where the read failed), and no attachment of it stays.
  const std::string folder = dir.path() + "/";
  const std::string retrieved = folder + kRetrievedFileName;
  test::WriteFileBytes(retrieved, MixedMail({{"one.bin", std::string(300000, '1')},
                                             {"two.bin", std::string(300000, '2')}}));
  // A run in which nothing fails counts the reads of the downloaded file, so that the cases below
  // can place a failure early, in the middle and at the very last read.
  int reads = 0;
  testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
    if (op == testing::FileOp::Read && path == retrieved) ++reads;
    return false;
  });
  EXPECT_EQ(RenderMailFile(retrieved, folder).attachmentFiles.size(), 2u);
  testing::SetFileFault(nullptr);
  // Removes what the counting run stored, so that the folder holds the downloaded file alone
  // before the failures begin.
  for (const auto& name : {"one.bin", "two.bin"}) RemoveFile(folder + name);
  // The file is a little over 600000 bytes, about 9.2 blocks of 64 KiB. More than 12 reads
  // therefore include some of the parse, and the later failures do not all fall into the first
  // pass.
  ASSERT_GT(reads, 12);  // the header pass reads 64 KiB at a time, the parse after it
  struct Case {
    testing::FileOp failing;
    int after;  // reads (or opens) that succeed first
  };
  for (const Case c :
       {Case{testing::FileOp::Open, 0}, Case{testing::FileOp::Read, 0},
        Case{testing::FileOp::Read, reads / 2}, Case{testing::FileOp::Read, reads - 1}}) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.failing) << " after " << c.after);
    int seen = 0;
    testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
      // Fails a single operation, the one after c.after good ones: with 0 the first, with reads -
      // 1 the last. Later ones would succeed again, so the failure has to be noticed when it
      // happens. seen goes up only for a matching operation on this file.
      return op == c.failing && path == retrieved && seen++ == c.after;
    });
    EXPECT_THROW(RenderMailFile(retrieved, folder), TransferFailure);
    testing::SetFileFault(nullptr);
    EXPECT_EQ(FolderNames(folder), std::vector<std::string>{kRetrievedFileName});
  }
}

// How much memory a step takes beyond what was in use before it. Under the address sanitizer,
// whose quarantine keeps freed memory resident, the live heap is read at every allocation;
// otherwise the kernel's peak resident set size, reset before the step, is read after it.
class PeakMeter {
 public:
  PeakMeter() {
#ifdef WF_TEST_ASAN
    // The hooks are plain function pointers without a place for an object, which is why peak_ is
    // static and shared by all meters.
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
#endif
  }
  void Start() {
#ifdef WF_TEST_ASAN
    // The peak starts again at the present live heap, so that an earlier, higher peak does not
    // count for this step.
    base_ = __sanitizer_get_current_allocated_bytes();
    peak_ = base_;
#else
    // Writing 5 makes Linux set the peak, VmHWM, back to the present resident size. The stream is
    // a temporary, so it is closed and its text written before the next line reads the base.
    std::ofstream("/proc/self/clear_refs") << "5";
    base_ = StatusKiB("VmRSS:") * 1024;
#endif
  }
  long long Peak() const {
#ifdef WF_TEST_ASAN
    // Both values become signed before the subtraction, so a peak below the base gives a negative
    // figure and not a huge one.
    return static_cast<long long>(peak_.load()) - static_cast<long long>(base_);
#else
    return static_cast<long long>(StatusKiB("VmHWM:") * 1024) - static_cast<long long>(base_);
#endif
  }

 private:
#ifdef WF_TEST_ASAN
  // Runs inside every allocation, on whichever thread makes it, so it must not allocate itself. A
  // failed exchange loads the newer peak into seen, and the loop ends once another thread has
  // stored a value at least as high.
  static void OnMalloc(const volatile void*, size_t) {
    const size_t now = __sanitizer_get_current_allocated_bytes();
    size_t seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  static void OnFree(const volatile void*) {}
  static inline std::atomic<size_t> peak_{0};
#else
  // Finds the line that starts with the field name. stoull skips the blanks after it and stops at
  // the unit. A field that is not there gives 0.
  static size_t StatusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.compare(0, field.size(), field) == 0) return std::stoull(line.substr(field.size()));
    return 0;
  }
#endif
  // In bytes in both builds, like the result of Peak.
  size_t base_ = 0;
};

// Runs measure in a child process, so that nothing it allocates stays in this one, and gives
// back the figures it returned.
std::vector<long long> MeasureInChild(const std::function<std::vector<long long>()>& measure) {
  int pipeEnds[2];
  // Without a pipe the result is empty, which a caller has to catch by checking the number of
  // figures.
  if (::pipe(pipeEnds) != 0) return {};
  const pid_t child = ::fork();
  // The child leaves by _exit, so it does not run the exit handlers and static destructors it
  // inherited from the test program.
  if (child == 0) {
    ::close(pipeEnds[0]);
    // Only the figures cross to the parent. A failed expectation inside measure would be lost with
    // the child, so measure has to report trouble as a figure.
    std::vector<long long> figures = measure();
    const auto bytes = static_cast<ssize_t>(figures.size() * sizeof(long long));
    const bool sent = ::write(pipeEnds[1], figures.data(), static_cast<size_t>(bytes)) == bytes;
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  // The parent has closed its own write end by now. If it were still open, the read loop would not
  // see the end of the pipe after the child is gone and would wait for ever.
  std::vector<long long> figures;
  long long figure = 0;
  while (::read(pipeEnds[0], &figure, sizeof figure) == sizeof figure) figures.push_back(figure);
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the measuring child failed";
  return figures;
}

// A big message is held once while it is read from its file: the body is its one copy in
// memory, the record made from it a second, and an attachment none at all.
TEST(RenderMailFile, BigMessageHeldOnce) {
  constexpr long long kSize = 16LL << 20;
  constexpr long long kSlack = 4LL << 20;  // GMime's buffers and objects, the headers
  test::TempDir dir;
  const std::string folder = dir.path() + "/";
  const std::string textPath = dir / "text.eml";
  const std::string attachedPath = dir / "attached.eml";
  {
    // The inner block closes both streams at its end, so that the files are complete before they
    // are read.
    std::ofstream text(textPath, std::ios::binary);
    text << "Subject: big\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    // 78 characters and the line end make the 80 bytes the loop counts by, so the body comes to at
    // least kSize.
    const std::string line = std::string(78, 'x') + "\r\n";
    for (long long written = 0; written < kSize; written += 80) text << line;
    std::ofstream attached(attachedPath, std::ios::binary);
    attached << "Subject: big\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n"
             << "--z\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
             << "--z\r\nContent-Type: application/octet-stream\r\n"
             << "Content-Disposition: attachment; filename=big.bin\r\n"
             << "Content-Transfer-Encoding: base64\r\n\r\n";
    // 76 base64 characters hold 57 bytes; with the line end a line takes 78 bytes of the file.
    const std::string encoded = std::string(76, 'A') + "\r\n";
    for (long long written = 0; written < kSize; written += 78) attached << encoded;
    attached << "--z--\r\n";
  }
  // Done before the fork, so that the library's set-up is in place in the child before a base is
  // taken.
  EnsureGMimeInit();
  const std::vector<long long> peaks = MeasureInChild([&] {
    PeakMeter meter;
    std::vector<long long> figures;
    meter.Start();
    ReceivedMail mail = RenderMailFile(textPath, "");
    figures.push_back(meter.Peak());
    {
      // mail is still alive here and the meter was not started again, so this figure covers the
      // text and its record together.
      const TWfMessage message = ReceivedMessage(mail, "id");
      const std::string record = RecordText(message);
      // -1 stands for a record that lost the text. The parent checks for it separately, as a
      // negative figure would pass the upper bound.
      figures.push_back(record.size() > static_cast<size_t>(kSize) ? meter.Peak() : -1);
    }
    // Lets go of the first body, so that the new base does not include it as live memory.
    mail = ReceivedMail();
    meter.Start();
    ReceivedMail withFile = RenderMailFile(attachedPath, folder);
    figures.push_back(withFile.attachmentFiles.size() == 1 ? meter.Peak() : -1);
    return figures;
  });
  // The figures are indexed next, and a failed pipe would have given none.
  ASSERT_EQ(peaks.size(), 3u);
  EXPECT_LT(peaks[0], kSize + kSlack) << "the text read";
  EXPECT_GE(peaks[1], 0) << "the record holds the text";
  EXPECT_LT(peaks[1], 2 * kSize + kSlack) << "the text and its record";
  EXPECT_GE(peaks[2], 0) << "the attachment stored";
  // The decoded attachment is about 11.7 MiB, well above the 4 MiB allowed here, so holding it
  // whole in memory would fail the check.
  EXPECT_LT(peaks[2], kSlack) << "the attachment written";
  // Rounds up as the writing loop does: 16777216 / 78 gives 215093 lines, and 57 bytes from each
  // make a file of 12260301 bytes.
  const long long lines = (kSize + 77) / 78;
  EXPECT_EQ(std::filesystem::file_size(folder + "big.bin"), static_cast<uintmax_t>(lines * 57));
}

}  // namespace
}  // namespace wf
