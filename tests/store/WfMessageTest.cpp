/*
 * Tests how message records are written, read, scanned and appended, and how message bodies are
 * hashed. Records are mostly built with RecordText, read with ParseMessageFile and looked up by
 * row with LocateMessageRecord; the two readers must agree on how many records there are and where
 * each lies. ReadCases is one table that drives both the parser test and the windowed scan, so a
 * new row is checked by both. The append tests compare the bytes on disk before reading them back.
 */
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "store/WfMessage.h"

#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ErrorBox;
using test::RecordingNotifier;

// The end marker is 16 bytes: 14 letters between two 0x01 bytes. The literal is in pieces because
// a \x escape takes in all hex digits after it, and the e that follows would be one.
const std::string kEnd = std::string("\x01") + "endofmessagewf" + "\x01";

std::string Rec(const std::string& id, const std::string& from, const std::string& to,
                const std::string& subject, const std::string& date, const std::string& body) {
  return RecordText(id, from, to, subject, date, body);
}

// A record as both readers should report it. The span's borders lie outside the record: start is
// the offset of the LF before the begin line, or -1 at the start of the data, and end is the
// offset just past the end line's text. A lone record of na bytes has {-1, na - 3}, as its last
// three bytes are LF.
struct Expected {
  RecordLines lines;
  RecordSpan span;
};

struct Read {
  std::vector<TWfMessage> messages;
  bool complete = false;
  std::vector<test::Notice> notices;
};

// Copies each message out of the pointer the parser hands over, so the result outlives the parse.
// A damaged file still yields the messages delivered before the damage, with complete false.
Read ReadAll(std::string_view data) {
  Read read;
  RecordingNotifier notifier;
  read.complete = ParseMessageFile(data, notifier, [&](std::unique_ptr<TWfMessage> message) {
    read.messages.push_back(*message);
  });
  read.notices = notifier.notices;
  return read;
}

// Both readers must see the same records with spans inside the data that hold their texts.
void ExpectReadersAgree(std::string_view data) {
  Read read = ReadAll(data);
  for (size_t i = 0; i < read.messages.size(); ++i) {
    RecordSpan span;
    ASSERT_TRUE(LocateMessageRecord(data, static_cast<int>(i) + 1, span)) << "record " << i + 1;
    ASSERT_GE(span.start, -1);
    ASSERT_LT(span.start, span.end);
    ASSERT_LE(span.end, static_cast<long long>(data.size()));
    // Both borders are left out, so the record is the end - start - 1 bytes from start + 1; with
    // start -1 it begins at offset 0.
    std::string_view inside = data.substr(span.start + 1, span.end - span.start - 1);
    EXPECT_NE(inside.find(read.messages[i].body), std::string_view::npos);
    EXPECT_EQ(inside.substr(0, 17), "beginofmessagewf\n");
  }
  // One row past the last message must not be found, or the locator would see a record that the
  // parser did not.
  RecordSpan span;
  EXPECT_FALSE(LocateMessageRecord(data, static_cast<int>(read.messages.size()) + 1, span));
}

// Each of the five headers ends in one LF, the body follows as it is, and the end marker comes
// straight after its last byte. An all-empty record therefore has six LF in a row, one from the
// begin line and five from the headers.
TEST(RecordText, LayoutByteForByte) {
  EXPECT_EQ(Rec("message id", "ann@example.test", "bob@example.test", "Hi", "22.12.2026",
                "line 1\r\nline 2"),
            "beginofmessagewf\nmessage id\nann@example.test\nbob@example.test\nHi\n22.12.2026\n"
            "line 1\r\nline 2" +
                kEnd + "\n\n\n");
  EXPECT_EQ(Rec("", "", "", "", "", ""), "beginofmessagewf\n\n\n\n\n\n" + kEnd + "\n\n\n");
}

TEST(RecordText, KeepsTheFormatSoundWhateverTheTextsHold) {
  // An LF in a header becomes a blank; a 0x01 in the body becomes U+FFFD; nothing else changes.
  EXPECT_EQ(Rec("i\nd", "a\nb", "c\r\nd", "\n", "x", std::string("p\x01q\0r", 5)),
            "beginofmessagewf\ni d\na b\nc\r d\n \nx\np\xEF\xBF\xBDq" + std::string(1, '\0') + "r" +
                kEnd + "\n\n\n");
  // This body would end its own record and begin a second one. Its 0x01 bytes are replaced on
  // writing, so no end marker is left inside and the reader finds one message, not two.
  const std::string forged = "x\n" + kEnd + "\n\n\nbeginofmessagewf\nid\nf\nt\ns\nd\nforged";
  Read read = ReadAll(Rec("id", "f", "t", "s", "d", forged));
  ASSERT_TRUE(read.complete);
  ASSERT_EQ(read.messages.size(), 1u);
  EXPECT_EQ(read.messages[0].body,
            "x\n\xEF\xBF\xBD"
            "endofmessagewf\xEF\xBF\xBD\n\n\nbeginofmessagewf\nid\nf\nt\ns\nd\n"
            "forged");
}

// One file content and the records to be found in it; when complete is false, these are the
// records ahead of the damage.
struct ReadCase {
  const char* name;
  std::string data;
  std::vector<Expected> records;
  bool complete;
};

std::vector<ReadCase> ReadCases() {
  const std::string a = Rec("id1", "ann", "bob", "first", "01.02.2026", "hello");
  const std::string b = Rec("id2", "cy", "dee", "second", "02.02.2026", "two\r\nlines\nhere");
  const long long na = static_cast<long long>(a.size());
  const long long nb = static_cast<long long>(b.size());
  const RecordLines la{"id1", "ann", "bob", "first", "01.02.2026", "hello"};
  const RecordLines lb{"id2", "cy", "dee", "second", "02.02.2026", "two\r\nlines\nhere"};
  // A move or copy appends the framed span of a record and three LF.
  const std::string copied = a + "\n" + a.substr(0, na - 2) + "\n\n\n";
  const std::string marked = "\nbeginofmessagewf\ni\nf\nt\ns\nd\nendofmessagewf\n";
  const long long nm = 17 + 10 + static_cast<long long>(marked.size()) + 16 + 3;
  const std::string cut = "beginofmessagewf\nid3\nx\ny\nz\nw\nbody cut here";
  // Spans follow from the sizes. In LineFeedRunsAround the first record starts at offset 2, so its
  // span is 1 to 2 + na - 3. In EndLineWithTextAfterMarker the end is 17 + 10 + 1 + 16 + 4 = 48,
  // as the four letters after the marker still belong to the end line. Reading stops at the first
  // damage: the whole record behind the stray 0x01 in OneByteAheadOfTheEndMarker is not listed.
  return {
      {"Empty", "", {}, true},
      {"OnlyLineFeeds", "\n\n\n\n", {}, true},
      {"OneRecord", a, {{la, {-1, na - 3}}}, true},
      {"EndsRightAfterEndMarker", a.substr(0, na - 3), {{la, {-1, na - 3}}}, true},
      {"LineFeedRunsAround",
       "\n\n" + a + "\n\n\n\n" + b + "\n",
       {{la, {1, 2 + na - 3}}, {lb, {2 + na + 4 - 1, 2 + na + 4 + nb - 3}}},
       true},
      {"AppendedByCopy", copied, {{la, {-1, na - 3}}, {la, {na, na + na - 2}}}, true},
      {"EmptyHeaders",
       Rec("", "", "", "", "", "body") + Rec("", "x", "", "", "", ""),
       {{{"", "", "", "", "", "body"}, {-1, 17 + 5 + 4 + 16}},
        {{"", "x", "", "", "", ""}, {17 + 5 + 4 + 16 + 2, 2 * (17 + 5 + 16) + 4 + 1 + 3}}},
       true},
      {"BodyKeepsLeadingLineFeedsAndBytes",
       Rec("i", "f", "t", "s", "d", std::string("\n\n\r\nx\0\xff", 7)),
       {{{"i", "f", "t", "s", "d", std::string("\n\n\r\nx\0\xff", 7)}, {-1, 17 + 10 + 7 + 16}}},
       true},
      {"BodyHoldsMarkerTexts",
       Rec("i", "f", "t", "s", "d", marked) + a,
       {{{"i", "f", "t", "s", "d", marked}, {-1, nm - 3}}, {la, {nm - 1, nm + na - 3}}},
       true},
      {"EndLineWithTextAfterMarker",
       "beginofmessagewf\ni\nf\nt\ns\nd\nb" + kEnd + "tail\n",
       {{{"i", "f", "t", "s", "d", "b"}, {-1, 17 + 10 + 1 + 16 + 4}}},
       true},
      {"CutInsideBody", a + cut, {{la, {-1, na - 3}}}, false},
      {"CutInsideHeaders", a + "beginofmessagewf\nid\nfrom", {{la, {-1, na - 3}}}, false},
      {"CutAfterBeginLine", a + "beginofmessagewf", {{la, {-1, na - 3}}}, false},
      {"TextAfterLastRecord", a + "garbage", {{la, {-1, na - 3}}}, false},
      {"BeginLineNotTheMarker", "somethingelse\ni\nf\nt\ns\nd\nb" + kEnd, {}, false},
      {"BeginLineWithCarriageReturn", "beginofmessagewf\r\ni\nf\nt\ns\nd\nb" + kEnd, {}, false},
      {"OneByteAheadOfTheEndMarker",
       "beginofmessagewf\ni\nf\nt\ns\nd\nab\x01"
       "cd\nef" +
           kEnd + "\n" + a,
       {},
       false},
      {"RecordWithoutEndMarker", a + a.substr(0, na - 19) + "\n", {{la, {-1, na - 3}}}, false},
  };
}

TEST(ParseMessageFile, ReadsRecordsAndSpansAsTheTableSays) {
  for (const auto& c : ReadCases()) {
    SCOPED_TRACE(c.name);
    Read read = ReadAll(c.data);
    EXPECT_EQ(read.complete, c.complete);
    // Whatever the damage, exactly one error box is raised; a complete file raises none.
    EXPECT_EQ(read.notices,
              c.complete ? std::vector<test::Notice>{}
                         : std::vector<test::Notice>{ErrorBox("The message file is corrupted  ")});
    ASSERT_EQ(read.messages.size(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
      const auto& m = read.messages[i];
      const auto& want = c.records[i].lines;
      EXPECT_EQ((RecordLines{m.messageId, m.from, m.to, m.subject, m.date, m.body.str()}), want)
          << "record " << i + 1;
      EXPECT_FALSE(m.sent);
      RecordSpan span;
      ASSERT_TRUE(LocateMessageRecord(c.data, static_cast<int>(i) + 1, span));
      EXPECT_EQ(span.start, c.records[i].span.start) << "record " << i + 1;
      EXPECT_EQ(span.end, c.records[i].span.end) << "record " << i + 1;
    }
    ExpectReadersAgree(c.data);
  }
}

struct Scanned {
  std::vector<RecordLines> lines;
  std::vector<RecordSpan> spans;
  ScanEnd end = ScanEnd::Complete;
};

// Gathers what one scan reports. The lines are copied into strings of their own, so the result
// does not depend on the window once the scan is over.
Scanned Scan(ByteWindow& bytes) {
  Scanned scanned;
  scanned.end = ScanMessageRecords(bytes, [&](const ScannedRecord& record) {
    RecordLines lines;
    for (size_t i = 0; i < kRecordLineCount; ++i) lines[i].assign(record.lines[i]);
    scanned.lines.push_back(lines);
    scanned.spans.push_back(record.span);
    return true;
  });
  return scanned;
}

// The listing's reader: a file read through a window of any size, down to one byte, gives what
// the bytes in memory give, also where a record straddles many refills or outgrows the window.
TEST(ScanMessageRecords, AFileThroughAWindowOfAnySizeReadsAsInMemory) {
  test::TempDir dir;
  const std::string path = dir / kMessageFileName;
  auto cases = ReadCases();
  // The expected records stay empty, as this test takes its reference from the scan in memory and
  // not from the table. The body of 300000 bytes cannot fit into a window of 4096.
  cases.push_back({"RecordFarLargerThanTheWindow",
                   Rec("1", "f", "t", "s", "d", std::string(300000, 'b')) + "\n" +
                       Rec("2", "f", "t", "s", "d", "x"),
                   {},
                   true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryWindow memory(c.data);
    const Scanned want = Scan(memory);
    test::WriteFileBytes(path, c.data);
    File file = File::Open(path, OpenMode::Read);
    ASSERT_TRUE(file.IsOpen());
    for (size_t capacity :
         {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{4096}, FileWindow::kCapacity}) {
      SCOPED_TRACE(capacity);
      FileWindow window(file, 0, capacity);
      const Scanned got = Scan(window);
      EXPECT_EQ(got.end, want.end);
      EXPECT_EQ(got.lines, want.lines);
      ASSERT_EQ(got.spans.size(), want.spans.size());
      for (size_t i = 0; i < got.spans.size(); ++i) {
        EXPECT_EQ(got.spans[i].start, want.spans[i].start) << "record " << i + 1;
        EXPECT_EQ(got.spans[i].end, want.spans[i].end) << "record " << i + 1;
      }
    }
  }
}

// A body changed in one byte anywhere, moved by whole stripes, or cut keeps no digest of
// another: the listing knows a body again by it alone.
TEST(BodyHash, OneChangedByteOrMovedStripeGivesAnotherDigest) {
  // Each body added differs from the rest, so the set stays as large as the count unless two
  // digests collide. The eight sizes add up to 408 bytes and each byte is changed in three ways,
  // which gives 8 + 3 * 408 = 1232 bodies; the three stripe orders make 1235.
  std::set<uint64_t> seen;
  size_t made = 0;
  auto add = [&](const std::string& body) {
    seen.insert(BodyHash(body));
    ++made;
  };
  for (size_t size : {0u, 1u, 7u, 8u, 63u, 64u, 65u, 200u}) {
    const std::string body(size, 'a');
    add(body);
    for (size_t at = 0; at < size; ++at) {
      // None of these may equal 'a', or the unchanged body would be added again and the counts
      // would differ.
      for (char c : {'b', '\0', '\x80'}) {
        std::string changed = body;
        changed[at] = c;
        add(changed);
      }
    }
  }
  std::string stripes;
  // Four stripes of 64 bytes: p, q, r, s. The variants below hold the same stripes as q p r s and
  // p q s r, so only the order can tell them apart.
  for (int i = 0; i < 4; ++i) stripes += std::string(64, static_cast<char>('p' + i));
  add(stripes);
  add(stripes.substr(64, 64) + stripes.substr(0, 64) + stripes.substr(128));
  add(stripes.substr(0, 128) + stripes.substr(192) + stripes.substr(128, 64));
  EXPECT_EQ(seen.size(), made);
  EXPECT_EQ(BodyHash("same"), BodyHash(std::string("same")));
}

// The send journal names records by digests over BodyHash across runs: the digests stay the
// ones this client has always written, and a machine without SSE2 computes the same ones.
TEST(BodyHash, SameDigestsOnEveryMachineAndAcrossVersions) {
  uint64_t state = 0x123456789ULL;
  // All calls share the generator state, which moves one step per byte, so a body depends on the
  // sizes asked for before it. The 7-byte body starts from the state the 1-byte body left;
  // inserting or reordering rows changes the bodies after them, and their stored digests no longer
  // fit.
  auto bytes = [&state](size_t size) {
    std::string body(size, '\0');
    for (char& c : body) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top byte is taken because the low bits of a generator of this kind repeat after a
      // short period.
      c = static_cast<char>(state >> 56);
    }
    return body;
  };
  const std::vector<std::pair<size_t, uint64_t>> kept{
      {0, 0x4dfd1f3b64e2506dULL},    {1, 0xd3a7725fbe197c44ULL},    {7, 0xa70c9f987533fb56ULL},
      {8, 0x11120cbc1d6bd478ULL},    {9, 0x99dcf1e3463b2080ULL},    {63, 0x3bcb2c98209d2d13ULL},
      {64, 0x4510a115f45535aeULL},   {65, 0x629b58d614c1e5d0ULL},   {127, 0x5262046268033ee6ULL},
      {128, 0x8b5fb5de0d5a6fdeULL},  {129, 0xdd8ed2096ef071f9ULL},  {200, 0xaa2d28155411c02dULL},
      {1000, 0x5df3bcc7950ca458ULL}, {4096, 0x3dcbea77e07f0e47ULL}, {65537, 0xfcff43b60cb76b90ULL},
  };
  for (const auto& [size, digest] : kept) {
    // Made once per row, as a second call would move the state on and give the two checks
    // different bytes.
    const std::string body = bytes(size);
    EXPECT_EQ(BodyHash(body), digest) << size;
    EXPECT_EQ(testing::PortableBodyHash(body), digest) << size;
  }
  EXPECT_EQ(BodyHash("abc"), 0x6e4b0189b30bf862ULL);
  EXPECT_EQ(BodyHash(std::string(300, 'a')), 0x555f2caecc9f64e8ULL);
  // No stored digests here: the two implementations are held against each other at each length
  // from 0 to 1199, so every remainder after whole 64-byte stripes occurs.
  for (size_t size = 0; size < 1200; ++size) {
    const std::string body = bytes(size);
    ASSERT_EQ(testing::PortableBodyHash(body), BodyHash(body)) << size;
  }
  // Every byte value in every lane of a stripe, and a lane's halves at their extremes.
  for (int value = 0; value < 256; ++value) {
    // Steps of 5 give 13 positions, 0 to 60, with at least one in each 8-byte group of the stripe.
    for (size_t at = 0; at < 64; at += 5) {
      std::string body(192, '\xFF');
      body[at] = static_cast<char>(value);
      ASSERT_EQ(testing::PortableBodyHash(body), BodyHash(body)) << value << " at " << at;
    }
  }
}

TEST(MessageBody, CopiesShareTheTextAndAssigningReplacesIt) {
  MessageBody body;
  EXPECT_TRUE(body.empty());
  body = std::string("first");
  MessageBody copy = body;
  // The original must get a new text and leave the shared one alone, or the copy would change with
  // it.
  body = "second";
  EXPECT_EQ(copy, "first");
  EXPECT_EQ(body, "second");
  EXPECT_FALSE(copy == body);
  copy = body;
  EXPECT_EQ(copy, body);
  EXPECT_EQ(copy.str(), "second");
}

TEST(LocateMessageRecord, FindsNoRecordOutsideTheListedOnes) {
  const std::string a = Rec("1", "f", "t", "s", "d", "b");
  RecordSpan span;
  EXPECT_FALSE(LocateMessageRecord(a, 0, span));
  EXPECT_FALSE(LocateMessageRecord(a, -1, span));
  EXPECT_FALSE(LocateMessageRecord(a, 2, span));
  // The damaged record is never listed, so it has no row to be found by.
  EXPECT_FALSE(LocateMessageRecord(a + "beginofmessagewf\n1\nf\nt\ns\nd\nb", 2, span));
  EXPECT_FALSE(LocateMessageRecord("", 1, span));
}

TEST(ParseMessageFile, WrittenMessagesReadBackWhateverTheyHold) {
  // These put the format's own texts where they could be confused: a subject that reads as a begin
  // line, a body that opens with LF and a begin line, and a body that is exactly an end marker.
  // Only the LF in a header and the 0x01 bytes come back changed.
  const std::vector<RecordLines> messages{
      {"message id", "", "", "", "22.12.2026", ""},
      {"", "a\nb", "c", "beginofmessagewf", "d", "\n\nbeginofmessagewf\n"},
      {"x", "y", "z", "w", "v", std::string(1, '\x01') + "endofmessagewf" + "\x01"},
  };
  std::string file;
  for (const auto& m : messages) {
    // This LF adds to the three that close the record before, so the readers also meet runs of
    // four.
    file += '\n';
    file += Rec(m[RecordLine::MessageId], m[RecordLine::From], m[RecordLine::To],
                m[RecordLine::Subject], m[RecordLine::Date], m[RecordLine::Body]);
  }
  Read read = ReadAll(file);
  ASSERT_TRUE(read.complete);
  ASSERT_EQ(read.messages.size(), messages.size());
  EXPECT_EQ(read.messages[1].from, "a b");
  EXPECT_EQ(read.messages[1].body, "\n\nbeginofmessagewf\n");
  EXPECT_EQ(read.messages[2].body,
            "\xEF\xBF\xBD"
            "endofmessagewf\xEF\xBF\xBD");
  EXPECT_EQ(read.messages[0].date, "22.12.2026");
  ExpectReadersAgree(file);
}

// A record appended to a folder file stands on its own whatever the file's end holds: a record
// torn while it was written is cut away, everything whole stays byte for byte.
TEST(AppendRecord, CutsATornTailBackToTheLastWholeRecord) {
  const std::string first = Rec("1", "f1", "t1", "s1", "d1", "body 1\r\nline two");
  const std::string last = Rec("2", "f2", "t2", "s2", "d2", "body 2");
  const std::string lastCore = last.substr(0, last.size() - 3);
  const std::string headers = "beginofmessagewf\nid3\nf3\nt3\ns3\nd3\n";
  // A whole record whose end marker straddles the reader's 64 KiB blocks.
  const std::string prefix = first + "beginofmessagewf\nb\nf\nt\nh\nd\n";
  // The prefix counts the first record too, so the marker starts at 65536 - 6 = 65530 in the file:
  // 6 of its 16 bytes lie before the block edge and 10 after it.
  const std::string straddling =
      prefix.substr(first.size()) + std::string(65536 - 6 - prefix.size(), 'x') + kEnd + "\n\n\n";
  struct Case {
    const char* name;
    std::string before;
    std::string kept;  // what stays before the new record
    std::vector<std::string> subjects;
  };
  // A whole last record stays, and if no LF follows its marker, one is added so that the new begin
  // line starts a line of its own. A torn record is cut from its begin line on, while LF ahead of
  // it stay. A marker missing only its last 0x01 still counts as whole. An end marker in a header
  // ends nothing, and a begin line in a body begins nothing: the five header lines have to be
  // counted first.
  const std::vector<Case> cases{
      {"empty file", "", "", {}},
      {"only line feeds", "\n\n\n", "\n\n\n", {}},
      {"ending in a whole record", first + last, first + last, {"s1", "s2"}},
      {"ending in line feeds", first + last + "\n\n\n\n", first + last + "\n\n\n\n", {"s1", "s2"}},
      {"ending at the end marker", first + lastCore, first + lastCore + "\n", {"s1", "s2"}},
      {"ending inside the trailer", first + lastCore + "\n", first + lastCore + "\n", {"s1", "s2"}},
      {"ending before the marker's last byte",
       first + lastCore.substr(0, lastCore.size() - 1),
       first + lastCore.substr(0, lastCore.size() - 1) + "\n",
       {"s1", "s2"}},
      {"torn in its begin line", first + "beginofmes", first, {"s1"}},
      {"torn in its header lines", first + "beginofmessagewf\nid3\nf3\nt", first, {"s1"}},
      {"torn in its body", first + headers + "half of the bo", first, {"s1"}},
      {"torn in its body after line feeds",
       first + "\n\n" + headers + "part\r\n\n",
       first + "\n\n",
       {"s1"}},
      {"torn inside the end line",
       first + headers +
           "body\x01"
           "endofmes",
       first,
       {"s1"}},
      {"torn with a body line like a begin line",
       first + headers + "a\nbeginofmessagewf\nb\n",
       first,
       {"s1"}},
      {"only a torn record", headers + "body", "", {}},
      {"torn behind a header that holds an end marker",
       first + "beginofmessagewf\nid3\nf3\n" + kEnd + "\ns3\nd3\nhalf",
       first,
       {"s1"}},
      {"whole, with a header that holds an end marker",
       first + Rec("3", "f3", kEnd, "s3", "d3", "body 3"),
       first + Rec("3", "f3", kEnd, "s3", "d3", "body 3"),
       {"s1", "s3"}},
      {"whole, with a body of begin lines",
       first + Rec("3", "f3", "t3", "s3", "d3", "beginofmessagewf\na\nb\nc\nd\ne\nf"),
       first + Rec("3", "f3", "t3", "s3", "d3", "beginofmessagewf\na\nb\nc\nd\ne\nf"),
       {"s1", "s3"}},
      {"whole, its marker across a block edge",
       first + straddling,
       first + straddling,
       {"s1", "h"}},
      {"torn, larger than a block", first + headers + std::string(300000, 'b'), first, {"s1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir / "message.wfmg";
    test::WriteFileBytes(path, c.before);
    const std::string added = Rec("n", "fn", "tn", "new", "dn", "new body");
    ASSERT_EQ(AppendRecordToFile(path, added), AppendResult::Ok);
    // The bytes are compared as well as the messages, because the readers skip runs of LF and
    // would not show extra ones.
    EXPECT_EQ(test::ReadFileBytes(path), c.kept + added);
    Read read = ReadAll(test::ReadFileBytes(path));
    EXPECT_TRUE(read.complete);
    std::vector<std::string> subjects;
    for (const auto& message : read.messages) subjects.push_back(message.subject);
    std::vector<std::string> expected = c.subjects;
    expected.push_back("new");
    EXPECT_EQ(subjects, expected);
    ASSERT_FALSE(read.messages.empty());
    EXPECT_EQ(read.messages.back().body, "new body");
  }
}

// A file damaged before its end keeps what lies behind the damage: only the end is a torn write.
TEST(AppendRecord, KeepsWhatFollowsDamageBeforeTheEnd) {
  const std::string first = Rec("1", "f1", "t1", "s1", "d1", "b1");
  const std::string damaged =
      first + "a line that begins no record\n" + Rec("2", "", "", "", "", "");
  test::TempDir dir;
  const std::string path = dir / "message.wfmg";
  test::WriteFileBytes(path, damaged + "beginofmessagewf\nhalf");
  const std::string added = Rec("n", "fn", "tn", "new", "dn", "new body");
  ASSERT_EQ(AppendRecordToFile(path, added), AppendResult::Ok);
  // Nothing is cut here, not even the half record at the end; one LF closes its line ahead of the
  // new record.
  EXPECT_EQ(test::ReadFileBytes(path), damaged + "beginofmessagewf\nhalf\n" + added);
}

// Every fixture that once broke a reader must read without a crash and with both readers agreeing.
TEST(ParseMessageFile, GarbageMustNotCrash) {
  // The fixtures lie in the scanner folder below this path; without the variable the test fails
  // instead of passing with nothing read.
  const char* root = std::getenv("WF_TEST_DATA");
  ASSERT_NE(root, nullptr);
  const auto folder = std::filesystem::path(root) / "scanner";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().filename().string());
    ExpectReadersAgree(test::ReadFileBytes(entry.path().string()));
    ++seen;
  }
  // An empty folder would check nothing, so at least one fixture must have been read.
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace wf
