/*
 * Checks the settings format in both directions: bytes parsed into records, records turned into
 * boxes, and boxes written back as text with a sealed password. A table of odd inputs fixes the
 * parsing rules, and the same table checks that the record spans agree with the parser. Other
 * tests cover how a file that is absent, a folder, or held by another open is told apart from one
 * that was read. The last test loads large and random files to show that reading neither fails on
 * them nor touches them.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "boxes/MailBox.h"
#include "boxes/PasswordProtection.h"

#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ReadFileBytes;
using test::ScopedCwd;
using test::TempDir;
using test::WriteFileBytes;
using namespace std::string_literals;

// One input with its expected result; records and flags run in parallel, so both lists need the
// same length.
struct ParseCase {
  const char* name;
  std::string bytes;
  std::vector<SettingsRecord> records;
  std::vector<bool> flags;
};

TEST(ParseSettings, ReadsRecordsAsTheRulesSay) {
  // Runs of line feeds count as one break, so a record is simply the next seven non-empty lines.
  // With CR LF the blank lines after a record hold a carriage return and aren't empty: the two of
  // them become the first two fields of a second record. The flag there reads "y\r", which isn't
  // exactly y, and so is false.
  const std::vector<ParseCase> cases = {
      {"empty file", "", {}, {}},
      {"only line feeds", "\n\n\n\n", {}, {}},
      {"writer layout",
       "Work\nu@e.org\npw\npop.e\nsmtp.e\ny\n/mail/\n\n\n",
       {{"Work", "u@e.org", "pw", "pop.e", "smtp.e", "y", "/mail/"}},
       {true}},
      {"leading and doubled line feeds read as the writer's layout",
       "\n\n\nA\n\n\nb@e\npw\n\n\np\ns\nn\n/m/\n\n\n\n\n\nB\nc@e\nq\np2\ns2\ny\n/n/",
       {{"A", "b@e", "pw", "p", "s", "n", "/m/"}, {"B", "c@e", "q", "p2", "s2", "y", "/n/"}},
       {false, true}},
      {"CR LF lines keep the carriage return in every field",
       "A\r\nb@e\r\npw\r\np\r\ns\r\ny\r\n/m\r\n\r\n\r\n",
       {{"A\r", "b@e\r", "pw\r", "p\r", "s\r", "y\r", "/m\r"}, {"\r", "\r", "", "", "", "", ""}},
       {false, false}},
      {"the flag is exactly y",
       "A\ne\np\nh\nh\nY\n/\n\n\nB\ne\np\nh\nh\nyes\n/\n\n\nC\ne\np\nh\nh\nn\n/\n\n\n",
       {{"A", "e", "p", "h", "h", "Y", "/"},
        {"B", "e", "p", "h", "h", "yes", "/"},
        {"C", "e", "p", "h", "h", "n", "/"}},
       {false, false, false}},
      {"a record cut short is completed with empty fields",
       "A\ne\np\nh\nh\ny\n/\n\n\nB\nf@e\nsecret",
       {{"A", "e", "p", "h", "h", "y", "/"}, {"B", "f@e", "secret", "", "", "", ""}},
       {true, false}},
      {"no path field", "A\ne\np\nh\nh\ny\n", {{"A", "e", "p", "h", "h", "y", ""}}, {true}},
      {"NUL bytes are ordinary bytes",
       "A\0B\ne\np\0\nh\nh\ny\0\n/\0/\n"s,
       {{"A\0B"s, "e", "p\0"s, "h", "h", "y\0"s, "/\0/"s}},
       {false}},
      {"bytes without a line feed are one name",
       "\x01\xff\x80garbage\r",
       {{"\x01\xff\x80garbage\r", "", "", "", "", "", ""}},
       {false}},
      {"a damaged protected password gives an empty one",
       "A\ne\nwfsec1:@@not base64@@\nh\nh\ny\n/\n",
       {{"A", "e", "", "h", "h", "y", "/"}},
       {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = ParseSettings(c.bytes);
    // Has to stop the case here, because the loop below indexes both lists by the number of
    // entries.
    ASSERT_EQ(entries.size(), c.records.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].record, c.records[i]) << "record " << i;
      EXPECT_EQ(entries[i].flag, c.flags[i]) << "record " << i;
    }
    // The spans cut the same records: one after the other to the end, each reading alone as
    // its record, with only line feeds before the first.
    const auto spans = SettingsRecordSpans(c.bytes);
    ASSERT_EQ(spans.size(), entries.size());
    size_t at = c.bytes.find_first_not_of('\n');
    // Without a record the search finds nothing. For four line feeds the position then becomes 4,
    // the loop below does nothing, and the last check still holds.
    if (at == std::string::npos) at = c.bytes.size();
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].begin, at) << "record " << i;
      at = spans[i].end;
      const auto alone =
          ParseSettings(std::string_view(c.bytes).substr(spans[i].begin, at - spans[i].begin));
      ASSERT_EQ(alone.size(), 1u) << "record " << i;
      EXPECT_EQ(alone[0].record, entries[i].record) << "record " << i;
    }
    // The last span has to reach the end of the input, trailing line feeds included. In the writer
    // layout the seven lines' text takes 37 bytes and the three line feeds after it bring the
    // single span to 0 up to 40.
    EXPECT_EQ(at, c.bytes.size());
  }
}

TEST(MailBox, PathGetsOneSeparatorAndEmptyPathIsTheWorkingFolder) {
  TempDir dir;
  // Entered before the table is built, since the row with the empty path asks for the current
  // folder at that moment.
  ScopedCwd cwd(dir.path());
  struct Case {
    std::string path;
    std::string expected;
  };
  // A carriage return is an ordinary character in a path, so the separator is added after it. The
  // box's own folder is then this path with the name and one more separator.
  const std::vector<Case> cases = {
      {"/mail", "/mail/"},     {"/mail/", "/mail/"},        {"Boxes", "Boxes/"},
      {"/mail\r", "/mail\r/"}, {"", GetCurrentDir() + "/"},
  };
  for (const auto& c : cases) {
    TMailBox box({"Work", "e", "p", "h", "h", "y", c.path}, false);
    EXPECT_EQ(box.GetPath(), c.expected) << c.path;
    EXPECT_EQ(box.GetBoxFolder(), c.expected + "Work/") << c.path;
  }
}

TEST(MailBox, FlagComesFromTheArgumentNotTheFlagText) {
  // The text says n and the argument says true; the argument wins.
  TMailBox box({"A", "e", "p", "h", "s", "n", "/"}, true);
  EXPECT_TRUE(box.GetDeleteFromServer());
}

TEST(SettingsFile, ThreeBoxesRoundTripWithoutAPasswordInTheClear) {
  TempDir dir;
  // The values are chosen to be easy to lose: a space at the end of a password, carriage returns
  // at the end of a name and a password, bytes that aren't text, a port in the server, and a
  // relative path. Each password also holds a character outside base64, so it can't turn up in a
  // sealed field by chance.
  const std::vector<TMailBox> boxes = {
      TMailBox({"Work", "me@work.example", "s3cret-one", "pop.work", "smtp.work", "y", "/m/"},
               true),
      TMailBox({"Home", "me@home.example", "an other pass ", "pop.home:11110", "smtp.home", "n",
                "/data/boxes"},
               false),
      TMailBox({"Old\r", "x@y", "\x01\xfepw\r", "p", "s", "n", "rel/"}, false),
  };
  std::string bytes;
  for (const auto& box : boxes) bytes += SettingsRecordText(box);
  const std::string path = dir / "config.wfcf";
  WriteFileBytes(path, bytes);

  for (const auto& box : boxes) {
    EXPECT_EQ(bytes.find(box.GetPassword()), std::string::npos) << box.GetName();
  }
  std::vector<SettingsEntry> entries;
  ASSERT_EQ(ReadSettingsFile(entries, path), SettingsReadResult::Read);
  ASSERT_EQ(entries.size(), boxes.size());
  for (size_t i = 0; i < boxes.size(); ++i) {
    // Goes through a box again instead of comparing raw records, so that the path's added
    // separator and the separate flag are covered too.
    TMailBox loaded(entries[i].record, entries[i].flag);
    EXPECT_EQ(loaded.GetName(), boxes[i].GetName());
    EXPECT_EQ(loaded.GetEmail(), boxes[i].GetEmail());
    EXPECT_EQ(loaded.GetPassword(), boxes[i].GetPassword());
    EXPECT_EQ(loaded.GetPopServer(), boxes[i].GetPopServer());
    EXPECT_EQ(loaded.GetSmtpServer(), boxes[i].GetSmtpServer());
    EXPECT_EQ(loaded.GetPath(), boxes[i].GetPath());
    EXPECT_EQ(loaded.GetDeleteFromServer(), boxes[i].GetDeleteFromServer());
  }
}

TEST(SettingsFile, RecordLayoutIsSevenLinesAndTwoMore) {
  TMailBox box({"Work", "me@e", "pw", "pop", "smtp", "n", "/m"}, true);
  const std::string text = SettingsRecordText(box);
  // The password field begins at 10, after "Work\n" and "me@e\n" with 5 bytes each, and runs to
  // the next line feed. It is taken from the text because sealing again would give another value.
  auto field3 = text.substr(10, text.find('\n', 10) - 10);
  EXPECT_EQ(field3.rfind("wfsec1:", 0), 0u);
  // The flag line is y although the record said n, as the writer uses the box's bool. The path
  // line carries the separator that the box added.
  EXPECT_EQ(text, "Work\nme@e\n" + field3 + "\npop\nsmtp\ny\n/m/\n\n\n");
  EXPECT_EQ(UnprotectPassword(field3), "pw");
}

TEST(SettingsFile, MissingAndUnreadableFiles) {
  TempDir dir;
  std::vector<SettingsEntry> entries;
  // An absent file has its own result, so a caller can tell a first start from a file that is
  // there but can't be read.
  EXPECT_EQ(ReadSettingsFile(entries, dir / "config.wfcf"), SettingsReadResult::Missing);

  // Something exists under the name but can't be read as a file, which must not pass for an absent
  // one.
  std::filesystem::create_directory(dir / "config.wfcf");
  EXPECT_EQ(ReadSettingsFile(entries, dir / "config.wfcf"), SettingsReadResult::Unreadable);

  const std::string locked = dir / "locked.wfcf";
  WriteFileBytes(locked, "A\ne\np\nh\nh\ny\n/\n\n\n");
  {
    File holder = File::Open(locked, OpenMode::Read);  // another open of the client holds it
    ASSERT_TRUE(holder.IsOpen());
    EXPECT_EQ(ReadSettingsFile(entries, locked), SettingsReadResult::Unreadable);
    EXPECT_TRUE(entries.empty());
  }
  // The holder was closed at the end of its block, so the same file can now be read; being held is
  // a passing state.
  EXPECT_EQ(ReadSettingsFile(entries, locked), SettingsReadResult::Read);
  EXPECT_EQ(entries.size(), 1u);
}

TEST(SettingsFile, ReadsTheCurrentFolderByDefault) {
  TempDir dir;
  // Both the relative name in the write and the reader's default path depend on this folder.
  ScopedCwd cwd(dir.path());
  WriteFileBytes("config.wfcf", "A\ne\np\nh\nh\ny\n/\n\n\n");
  std::vector<SettingsEntry> entries;
  EXPECT_EQ(ReadSettingsFile(entries), SettingsReadResult::Read);
  EXPECT_EQ(entries.size(), 1u);
}

// The environment variable takes precedence. Without it the folder is found from the source path,
// two levels up from this file and then data, which works only while the sources are still at the
// place where they were compiled.
std::string TestData() {
  if (const char* data = std::getenv("WF_TEST_DATA")) return data;
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "data").string();
}

// Garbage must not crash: every fixture, and large files made here, load without a fault and
// stay byte for byte as they were.
TEST(SettingsFile, AnyBytesLoadAndTheFileStaysUnchanged) {
  TempDir dir;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(TestData() + "/settings")) {
    files.push_back(entry.path().string());
  }
  // With no fixtures the loop would have nothing of theirs to check and would still pass.
  ASSERT_FALSE(files.empty());

  std::string noise(6 << 20, '\0');
  // A fixed start value gives the same noise on each run, so a failure can be repeated. Unsigned
  // arithmetic wraps without trouble, and the byte comes from bits 23 to 30 because the low bits
  // of such a generator repeat after a short cycle.
  unsigned state = 12345;
  for (char& byte : noise) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 23);
  }
  WriteFileBytes(dir / "noise.wfcf", noise);
  // One field of 8 MiB, and below it 30000 small records, to strain the length of a line and the
  // number of records separately.
  WriteFileBytes(dir / "long-field.wfcf",
                 std::string("A\n").append(8 << 20, 'x') + "\np\nh\nh\ny\n/");
  WriteFileBytes(dir / "many-records.wfcf", [] {
    std::string many;
    for (int i = 0; i < 30000; ++i)
      many.append("B").append(std::to_string(i)).append("\ne\np\nh\nh\nn\n/m/\n\n\n");
    return many;
  }());
  files.push_back(dir / "noise.wfcf");
  files.push_back(dir / "long-field.wfcf");
  files.push_back(dir / "many-records.wfcf");

  for (const auto& file : files) {
    SCOPED_TRACE(file);
    const std::string before = ReadFileBytes(file);
    // The time stamp shows a rewrite that leaves the same bytes, which comparing the contents
    // would miss.
    const auto stamp = std::filesystem::last_write_time(file);
    std::vector<SettingsEntry> entries;
    ASSERT_EQ(ReadSettingsFile(entries, file), SettingsReadResult::Read);
    // Building a box from whatever was parsed has to work as well, since that is the next step
    // when settings are loaded.
    for (const auto& entry : entries) TMailBox box(entry.record, entry.flag);
    EXPECT_EQ(ReadFileBytes(file), before);
    EXPECT_EQ(std::filesystem::last_write_time(file), stamp);
  }
}

}  // namespace
}  // namespace wf
