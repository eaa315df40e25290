// Reading received mail, building outgoing mail, the received list and server names.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transfer/GetMessThread.h"
#include "transfer/MimeCompose.h"
#include "transfer/MimeRender.h"
#include "transfer/ReceivedList.h"

#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct RenderCase {
  const char* name;
  std::string raw;
  std::string from, to, subject, date, body;
};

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TWfMessage message = ReceivedMessage(RenderMail(c.raw, ""), "id");
    EXPECT_EQ(message.from, c.from);
    EXPECT_EQ(message.to, c.to);
    EXPECT_EQ(message.subject, c.subject);
    EXPECT_EQ(message.date, c.date);
    EXPECT_EQ(message.body, c.body);
    EXPECT_EQ(message.messageId, "id");
  }
}

TEST(RenderMail, HostileAttachmentNamesStayInsideTheFolder) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "box/Inbox");
  const std::string folder = dir / "box/Inbox/";
  test::WriteFileBytes(folder + "taken.txt", "old");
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
  };
  std::string raw =
      "Subject: a\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n"
      "--z\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
  for (const auto& [proposed, stored] : names)
    raw +=
        "--z\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=\"" +
        proposed + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=\r\n";
  raw += "--z--\r\n";
  ReceivedMail mail = RenderMail(raw, folder);
  EXPECT_TRUE(mail.attachmentsSaved);
  ASSERT_EQ(mail.attachmentFiles.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(mail.attachmentFiles[i], folder + names[i].second);
    EXPECT_EQ(test::ReadFileBytes(folder + names[i].second), "hi");
  }
  EXPECT_EQ(test::ReadFileBytes(folder + "taken.txt"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "x.sh"));
  EXPECT_FALSE(std::filesystem::exists(dir / "box/x.sh"));
  EXPECT_EQ(ReceivedMessage(mail, "i").body, "body\r\n");
}

// Names cut to length: what is left must still be a plain, visible name.
TEST(SafeAttachmentName, CutNamesStayPlain) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(250, '\x80') + ".txt", "txt"},
      {std::string(150, 'a') + std::string(60, ' ') + "b", std::string(150, 'a')},
      {std::string(300, 'n') + ".pdf", std::string(196, 'n') + ".pdf"},
  };
  for (const auto& [proposed, stored] : cases) EXPECT_EQ(SafeAttachmentName(proposed), stored);
}

TEST(ComposeMail, HeadersCharsetAndLineEnds) {
  OutgoingMail mail{"alice@example.test", "alice", "Hi\r\nBcc: eve@evil.test",
                    "bob@x.test; Carol <carol@x.test>", "one\nline two\r\n.dot\n"};
  std::string ascii = ComposeMail(mail);
  EXPECT_THAT(ascii, HasSubstr("From: alice <alice@example.test>\r\n"));
  EXPECT_THAT(ascii, HasSubstr("Subject: HiBcc: eve@evil.test\r\n"));
  EXPECT_THAT(ascii, Not(HasSubstr("\r\nBcc:")));
  EXPECT_THAT(ascii, HasSubstr("To: bob@x.test, Carol <carol@x.test>\r\n"));
  EXPECT_THAT(ascii, HasSubstr("charset=us-ascii"));
  EXPECT_THAT(ascii, HasSubstr("MIME-Version: 1.0\r\n"));
  EXPECT_THAT(ascii, HasSubstr("Message-Id: <"));
  EXPECT_THAT(ascii, HasSubstr("Date: "));
  EXPECT_THAT(ascii, HasSubstr("\r\n\r\none\r\nline two\r\n.dot\r\n"));
  for (size_t i = 0; i < ascii.size(); ++i) {
    if (ascii[i] == '\n') {
      ASSERT_TRUE(i > 0 && ascii[i - 1] == '\r') << "bare LF at " << i;
    }
  }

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
  list.Load("11\n\n<abc@x>\nplain@x\nlast");
  EXPECT_EQ(list.Entries(), (std::vector<std::string>{"11", "<abc@x>", "plain@x", "last"}));
  const std::vector<std::pair<std::string, bool>> cases = {
      {"11", true},      {"1", false},    {"abc@x", true}, {"<abc@x>", true}, {"<plain@x>", true},
      {"abc@x>", false}, {"bc@x", false}, {"", false},     {"last", true},    {"las", false},
  };
  for (const auto& [id, held] : cases) EXPECT_EQ(list.Holds(id), held) << id;
}

TEST(ReceivedList, PruneDropsOnlyWhatTheServerNoLongerLists) {
  ReceivedList list;
  list.Load("gone1\n<kept>\ngone2\nnew\n");
  EXPECT_EQ(list.Text(false, {}), "gone1\n<kept>\ngone2\nnew\n");
  EXPECT_EQ(list.Text(true, {"kept", "new", "other"}), "<kept>\nnew\n");
}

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
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fixtures)) {
    SCOPED_TRACE(entry.path().filename().string());
    ++seen;
    test::TempDir dir;
    std::filesystem::create_directories(dir / "box/Inbox");
    const std::string folder = dir / "box/Inbox/";
    ReceivedMail mail = RenderMail(test::ReadFileBytes(entry.path().string()), folder);
    TWfMessage message = ReceivedMessage(mail, "id");
    test::RecordingNotifier notifier;
    std::vector<TWfMessage> read;
    ParseMessageFile(RecordText(message.messageId, message.from, message.to, message.subject,
                                message.date, message.body),
                     notifier, [&](std::unique_ptr<TWfMessage> m) { read.push_back(*m); });
    EXPECT_TRUE(notifier.notices.empty());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].subject, message.subject);
    EXPECT_EQ(read[0].to, message.to);
    EXPECT_EQ(read[0].date, message.date);
    for (const auto& file : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (file.is_directory()) continue;
      EXPECT_EQ(file.path().parent_path().string() + "/", folder) << file.path();
      EXPECT_NE(file.path().filename().string()[0], '.') << file.path();
    }
  }
  EXPECT_GE(seen, 6);
}

}  // namespace
}  // namespace wf
