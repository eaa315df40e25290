/*
 * Pins down the text form of attachment entries and the check for files that could run as code.
 * One test turns a sample entry into its line, reads it back, then gives damaged lines to the
 * reader and unusable names to the writer, so that both sides hold to the same rules. The other
 * writes small files into a temporary folder and asks of each whether it might run.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "store/AttachmentList.h"

#include "tests/support/TempDir.h"

namespace wf {
namespace {

// The sent name comes first here, then the saved name and the size, while the written line has
// size, saved name, sent name. The first file's two names differ, so a swap would show; the second
// covers spaces and a size of zero.
const AttachmentEntry kEntry{0x0123456789abcdefULL,
                             {{"invoice.pdf", "invoice_1.pdf", 1234}, {"a b.gif", "a b.gif", 0}}};

TEST(AttachmentList, EntriesReadBackAsWrittenAndDamagedLinesArePassedOver) {
  const std::string line = AttachmentEntryLine(kEntry);
  ASSERT_EQ(line,
            "\n0123456789abcdef\t1234\tinvoice_1.pdf\tinvoice.pdf\t0\ta b.gif\ta b.gif\tend\n");
  // An entry line both opens and closes with a line feed, so two in a row leave an empty line
  // between them, which the reader must pass over.
  EXPECT_EQ(ParseAttachmentList(line + line), (std::vector<AttachmentEntry>{kEntry, kEntry}));

  // The outer line feeds are dropped so that the cases can cut the text itself. It ends in a tab
  // and "end", four characters: taking off 4 loses just that marker, taking off 8 also shortens
  // the last "a b.gif" to "a b".
  const std::string sound = line.substr(1, line.size() - 2);
  struct Case {
    const char* why;
    std::string line;
  };
  // The 20-digit size is above 18446744073709551615, the largest unsigned 64-bit value, and must
  // be refused, not wrapped round.
  const std::vector<Case> damaged = {
      {"cut short by a crash", sound.substr(0, sound.size() - 4)},
      {"cut inside the last name", sound.substr(0, sound.size() - 8)},
      {"short key", sound.substr(1)},
      {"key not hex", "0123456789abcdeg" + sound.substr(16)},
      {"no files", "0123456789abcdef\tend"},
      {"size not a number", "0123456789abcdef\t12x\ta\ta\tend"},
      {"negative size", "0123456789abcdef\t-1\ta\ta\tend"},
      {"size past 64 bits", "0123456789abcdef\t99999999999999999999\ta\ta\tend"},
      {"a path", "0123456789abcdef\t1\t../../etc/passwd\tp\tend"},
      {"a folder", "0123456789abcdef\t1\t..\tp\tend"},
      {"the client's own file", "0123456789abcdef\t1\tmessage.wfmg\tp\tend"},
      {"the list itself", "0123456789abcdef\t1\tATTACHMENTS.wfa\tp\tend"},
      {"an empty sent name", "0123456789abcdef\t1\ta\t\tend"},
      {"a field missing", "0123456789abcdef\t1\ta\tend"},
      {"a carriage return", "0123456789abcdef\t1\ta\tp\r\tend"},
  };
  for (const Case& c : damaged) {
    // Between two sound lines, the damaged one alone is lost.
    EXPECT_EQ(ParseAttachmentList(line + c.line + "\n" + line),
              (std::vector<AttachmentEntry>{kEntry, kEntry}))
        << c.why;
  }
  // A line cut by a crash with the next append after it: the next line stands on its own.
  EXPECT_EQ(ParseAttachmentList(line.substr(0, line.size() - 6) + line),
            std::vector<AttachmentEntry>{kEntry});

  // The writer never makes a line the reader would misread.
  for (const AttachmentFile& bad : std::vector<AttachmentFile>{{"a\tb", "x", 1},
                                                               {"a\nb", "x", 1},
                                                               {"x", "a/b", 1},
                                                               {"x", "received.wfr", 1},
                                                               {"", "x", 1}}) {
    // The empty string is the writer's refusal. A tab or line feed inside a name would otherwise
    // shift the fields or split the line when read back.
    EXPECT_EQ(AttachmentEntryLine({1, {bad}}), "") << bad.sentName << " " << bad.savedName;
  }
  // An entry without files is refused too, matching the reader, which drops a key followed
  // directly by "end".
  EXPECT_EQ(AttachmentEntryLine({1, {}}), "");
}

TEST(AttachmentList, WhatCouldRunCodeIsToldByNameContentAndModeBits) {
  test::TempDir dir;
  struct Case {
    const char* saved;
    const char* sent;
    std::string bytes;
    bool executable;
    bool runs;
  };
  // One sign is enough for a true result. The ELF bytes are split after \x7F because the E would
  // otherwise be taken as a further hex digit.
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf", "%PDF-1.4\n", false, false},
      {"photo.JPG", "photo.JPG", "\xFF\xD8\xFF", false, false},
      {"empty.txt", "empty.txt", "", false, false},
      {"setup.exe", "setup.exe", "x", false, true},
      {"run.SH", "run.SH", "echo", false, true},
      {"app.desktop", "app.desktop", "x", false, true},
      {"tool.AppImage", "tool.AppImage", "x", false, true},
      // The sent name counts as well as the saved one.
      {"attachment", "start.bat", "x", false, true},
      {"notes.txt", "notes.txt", "#!/bin/sh\nrm -rf ~\n", false, true},
      {"bom.txt", "bom.txt", "\xEF\xBB\xBF#!/bin/sh\n", false, true},
      {"image.png", "image.png",
       std::string("\x7F"
                   "ELF\x02\x01",
                   6),
       false, true},
      {"doc.txt", "doc.txt", "MZ\x90\x00", false, true},
      {"entry.txt", "entry.txt", "\n[Desktop Entry]\nExec=sh\n", false, true},
      {"commented", "commented", "# made by hand\n\n[Desktop Entry]\nExec=sh\n", false, true},
      {"mode.txt", "mode.txt", "plain", true, true},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.saved;
    test::WriteFileBytes(path, c.bytes);
    // Only the group's execute bit is added, so a check of the owner's bit alone would miss this
    // case.
    if (c.executable)
      std::filesystem::permissions(path, std::filesystem::perms::group_exec,
                                   std::filesystem::perm_options::add);
    EXPECT_EQ(MightRunCode(path, c.sent), c.runs) << c.saved;
  }
  // Nothing to look at, or a link: not handed on.
  EXPECT_TRUE(MightRunCode(dir / "missing.pdf", "missing.pdf"));
  // The target is the report.pdf written by the first case, which gave false there, so a true
  // result here comes from the link itself.
  std::filesystem::create_symlink(dir / "report.pdf", dir / "link.pdf");
  EXPECT_TRUE(MightRunCode(dir / "link.pdf", "link.pdf"));
}

}  // namespace
}  // namespace wf
