/*
 * Checks the two ways of showing a message page: whether it may go to the layout at all, and what
 * its plain text form looks like. Pages are built by small helpers or by PlainTextPage and then
 * given to PageLayoutFits or TextOfPage. For a plain body, TextOfPage has to undo what
 * PlainTextPage did; for other markup it gives the shown text under a note. The limits on nesting,
 * spans, words and lines are approached from both sides, so a change to one of them may move a
 * case to the other answer.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/PageForm.h"
#include "store/ViewerPage.h"

namespace wf {
namespace {

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string Page(const std::string& body) { return "<html><body>" + body + "</body></html>"; }

// An empty close gives elements that are never closed. With two levels of div the body is two
// opening tags, an x and two closing tags.
std::string Nested(const std::string& open, const std::string& close, size_t levels) {
  return Page(Repeat(open, levels) + "x" + Repeat(close, levels));
}

// The layout is given what it lays out quickly, and nothing that would hold the window, however
// the page spells its tags.
TEST(PageLayoutFits, OnlyPagesThatLayOutQuickly) {
  // One level of this is three elements deep. Thirteen levels make 39 and are refused although 300
  // nested divs fit, so tables are judged more strictly than depth in general.
  const std::string cell = "<table><tr><td>";
  const std::string uncell = "</td></tr></table>";
  struct Case {
    const char* name;
    std::string page;
    bool fits;
  };
  // Cases that look alike differ in what a parser makes of them. A new p or li closes the one
  // before it, so 600 unclosed ones do not nest, while 600 spans do. Tables in comments or quoted
  // values do not count, but odd spellings do: &#97; is the letter a, and &#51;000 reads as 3000.
  // A cell spanning 3000 by 3000 claims nine million places with a few bytes. The word split by
  // tags still adds up to 100,000 letters, ten from each of 10,000 pieces.
  const std::vector<Case> cases{
      {"an empty page", "", true},
      {"a short plain mail", PlainTextPage("Hello,\r\n\r\nsee you <soon> & then.\r\n"), true},
      {"a plain mail of 2,000 lines",
       PlainTextPage(Repeat("a line of some forty letters or so\n", 2000)), true},
      {"a newsletter of nested tables",
       Page(Repeat(cell, 5) +
            Repeat("<p style=\"color:#333\">News of the week, " +
                       std::string("<a href=\"https://x.test/\">more</a></p>"),
                   40) +
            Repeat(uncell, 5)),
       true},
      {"300 nested divs", Nested("<div>", "</div>", 300), true},
      {"600 paragraphs never closed", Nested("<p>", "", 600), true},
      {"600 list items never closed", Page("<ul>" + Repeat("<li>item", 600) + "</ul>"), true},
      {"tables closed at once", Page(Repeat("<table/>", 40)), true},
      {"tables in a comment", Page(Repeat("<!-- <table><tr><td> -->", 40)), true},
      {"tables in a declaration", Page(Repeat("<!x <table>", 40)), true},
      {"tables inside a quoted value", Page("<div title=\"" + Repeat(cell, 40) + "\">x</div>"),
       true},
      {"a tag swallowing the next", Page(Repeat("<div<table>", 40) + Repeat("</div>", 40)), true},
      {"13 nested tables", Nested(cell, uncell, 13), false},
      {"40 nested tables", Nested(cell, uncell, 40), false},
      {"10000 nested tables", Nested(cell, uncell, 10000), false},
      {"tables in upper case", Nested("<TABLE><TR><TD>", "", 40), false},
      {"tables after blanks", Nested("< table >< tr>\t<td >", "", 40), false},
      {"tables by quoted names", Nested("<\"table\"><'tr'><td x='>'>", "", 40), false},
      {"tables by entities", Nested("<t&#97;ble><&#x74;r><td>", "", 40), false},
      {"tables by entities this reading does not know", Nested("<t&#+97;ble><tr><td>", "", 40),
       false},
      {"tables never closed", Nested(cell, "", 40), false},
      {"tables whose ends close nothing", Nested(cell + "</b></td x>", "", 40), false},
      {"600 nested spans", Nested("<span>", "</span>", 600), false},
      {"100000 nested divs", Nested("<div>", "</div>", 100000), false},
      {"600 links", Nested("<link>", "", 600), false},
      {"a megabyte of text", Page(Repeat("words and words ", 65536)), false},
      {"30000 line breaks", Page(Repeat("x<br>", 30000)), false},
      {"40000 lines kept as written", Page("<pre>" + Repeat("x\n", 40000) + "</pre>"), false},
      {"cells spanning a few rows and columns",
       Page("<table>" + Repeat("<tr><td colspan=2 rowspan=\"3\">1</td></tr>", 100) + "</table>"),
       true},
      {"cells spanning thousands",
       Page("<table>" + Repeat("<tr><td colspan=3000 rowspan=3000>", 3)), false},
      {"cells spanning thousands, spelt",
       Page("<table><tr><TD ROWSPAN=\"&#51;000\" COLSPAN = \"3000px\">"), false},
      {"a word of 20 KB", Page(std::string(20000, 'x')), true},
      {"a word of 100 KB", Page(std::string(100000, 'x')), false},
      {"a word of 100 KB across tags", Page(Repeat("xxxxxxxxx<b>x</b>", 10000)), false},
      {"3000 pictures side by side", Page(Repeat("<img>", 3000)), false},
      {"3000 pictures with blanks between", Page(Repeat("<img> ", 3000)), false},
      {"3000 pictures in paragraphs of their own", Page(Repeat("<p><img src=a.png> x</p>", 3000)),
       true},
      {"5000 rows of cells", Page("<table>" + Repeat("<tr><td>1</td><td>2</td></tr>", 5000)),
       false},
      {"a plain mail of 800,000 lines", PlainTextPage(Repeat("line\n", 800000)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(PageLayoutFits(c.page), c.fits) << c.name;
}

TEST(TextOfPage, APlainBodysPageGivesTheBodyBack) {
  struct Case {
    std::string body;
    std::string text;
  };
  // Only a carriage return directly before a line feed is dropped; in the fourth case the first
  // and the last one stay. Text that already looks like an entity or a tag must come back as
  // typed, and the byte FF passes through although it is not valid UTF-8.
  const std::vector<Case> cases{
      {"", ""},
      {"one\r\ntwo\n", "one\ntwo\n"},
      {"a < b && c > d &amp; <br>", "a < b && c > d &amp; <br>"},
      {"\r\r\n\rx", "\r\n\rx"},
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},
  };
  for (const auto& c : cases) {
    const PageText text = TextOfPage(PlainTextPage(c.body));
    EXPECT_TRUE(text.plainBody) << c.body;
    EXPECT_FALSE(text.cut) << c.body;
    EXPECT_EQ(text.text, c.text) << c.body;
  }
  // The same frame around other markup is a page of its own.
  for (const char* inner : {"<b>x</b>", "a & b", "a > b", "&quot;", "<br/>"}) {
    // A bare ampersand or closing angle bracket is enough to keep a page from being taken for a
    // plain body, even without any tag.
    EXPECT_FALSE(TextOfPage(Page(inner)).plainBody) << inner;
  }
}

TEST(TextOfPage, AnHtmlPageGivesWhatItShowsUnderANote) {
  const std::string note = std::string(kTextFormNote) + "\n\n";
  struct Case {
    std::string body;
    std::string text;
  };
  // Runs of blanks and line breaks shrink to one space except inside pre. Table cells are parted
  // by tabs and rows by line feeds, and two br in a row leave an empty line. Number 150 becomes an
  // en dash, as HTML maps it, and an unknown entity stays as written.
  const std::vector<Case> cases{
      {"<p>One   two\n three</p><p>four</p>", "One two three\nfour\n"},
      {"a<br>b<br/><br>c", "a\nb\n\nc\n"},
      {"<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>", "1\t2\n3\n"},
      {"&amp;&lt;&gt;&quot;&#233;&#x20AC;&#150;&nbsp;&bogus; &a b",
       "&<>\"\xC3\xA9\xE2\x82\xAC\xE2\x80\x93\xC2\xA0&bogus; &a b\n"},
      {"<head><title>hidden</title><style>p { color: red }</style></head>shown", "shown\n"},
      {"<script>hidden</script>shown", "shown\n"},
      {"<pre>  kept\n    as is</pre>", "  kept\n    as is\n"},
      {"<!-- a comment -->text<img src=\"x.png\">", "text\n"},
  };
  for (const auto& c : cases) {
    const PageText text = TextOfPage(Page(c.body));
    EXPECT_FALSE(text.plainBody) << c.body;
    EXPECT_EQ(text.text, note + c.text) << c.body;
  }
}

TEST(TextOfPage, LongLinesGoOnAndTooManyAreCutWithALineThatSaysSo) {
  // A line longer than the bound goes on in the next, never inside a character.
  const std::string line = std::string(kTextMostLineBytes - 1, 'x') + "\xC3\xA9" + "tail";
  // The two-byte character starts on the last byte the bound allows. It is kept whole, so the
  // first line is one byte over the bound and the break comes before tail. Wrapping loses nothing,
  // so cut stays false.
  const PageText wrapped = TextOfPage(PlainTextPage(line));
  EXPECT_TRUE(wrapped.text == std::string(kTextMostLineBytes - 1, 'x') + "\xC3\xA9\ntail");
  EXPECT_FALSE(wrapped.cut);

  // One less than the limit in ended lines plus an unended last one makes exactly the limit, which
  // must still pass uncut.
  const PageText whole = TextOfPage(PlainTextPage(Repeat("l\n", kTextMostLines - 1) + "last"));
  EXPECT_FALSE(whole.cut);
  EXPECT_TRUE(whole.text.ends_with("l\nlast"));

  for (const std::string& page : {PlainTextPage(Repeat("l\n", kTextMostLines + 5)),
                                  Page(Repeat("l<br>", kTextMostLines + 5))}) {
    const PageText cut = TextOfPage(page);
    EXPECT_TRUE(cut.cut);
    EXPECT_TRUE(cut.text.ends_with("l\n" + TextCutNote()));
    // Both pages end up with the same number of line feeds, although the HTML page begins with its
    // note and a blank line. Those count toward the limit, so fewer of its own lines fit. The cut
    // note itself ends without a line feed.
    EXPECT_EQ(std::count(cut.text.begin(), cut.text.end(), '\n'),
              static_cast<long>(kTextMostLines));
  }
  // The number is written out here, so a change to the limit in the note or to its wording has to
  // be made in this line as well.
  EXPECT_EQ(TextCutNote(), "This message is cut here: it has more than 1048576 lines.");
}

}  // namespace
}  // namespace wf
