/*
 * Tests the HTML report from its smallest pieces up to the written page. The first cases call the
 * location parser, the escaping and the side-by-side table directly and compare exact strings. The
 * later ones fill a CompareReport through addPair and addOneSided, check what it kept in memory,
 * and for two of them write the page into a temporary directory and search the file read back.
 * Flags such as Html are set before anything is added, since they decide what is kept.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "os/os.h"
#include "os/test_dir.h"
#include "report/html_internal.h"

namespace segsift {
namespace {

using testutil::TempDir;

// Flattens a Place to one string so that a failed case shows all its numbers at once. Known is
// tested first, because a rejected location such as 'OBX[2' still carries the parts read before
// the error.
std::string dumpPlace(const Place& p) {
  if (!p.Known) return "?";
  if (p.Structure) return "structure";
  return p.Seg + " " + std::to_string(p.Occ) + " " + std::to_string(p.Field) +
         " " + std::to_string(p.Rep) + " " + std::to_string(p.Comp);
}

TEST(HtmlPlace, TakesLocationsApart) {
  struct Case {
    std::string where;
    std::string want;  // segment, occurrence, field, repetition, component
  };
  // Numbers not written stay 0, except the repetition that a component implies. The rejected cases
  // cover an empty name, a missing or non-numeric field, an unclosed bracket, trailing text and a
  // field number below 1.
  const Case cases[] = {
      {"STRUCTURE", "structure"},
      {"PID", "PID 0 0 0 0"},
      {"OBX[3]", "OBX 3 0 0 0"},
      {"PID-8", "PID 0 8 0 0"},
      {"PID-3(2)", "PID 0 3 2 0"},
      // A component without a repetition number is in the only one.
      {"PID-5.2", "PID 0 5 1 2"},
      {"OBX[2]-5(3).1", "OBX 2 5 3 1"},
      {"MSH-2", "MSH 0 2 0 0"},
      {"", "?"},
      {"PID-", "?"},
      {"PID-x", "?"},
      {"OBX[2", "?"},
      {"PID-5.2x", "?"},
      {"PID-0", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(dumpPlace(parsePlace(c.where)), c.want);
  }
}

TEST(HtmlEscape, MarkupAndBytesAreText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The wanted strings are exact, so they also pin that neighbouring control bytes get a span of
  // their own each, and that the two bytes of é pass through unchanged.
  const Case cases[] = {
      {"<script>alert('x')</script>",
       "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a&b \"q\"", "a&amp;b &quot;q&quot;"},
      {"tab\tkept", "tab\tkept"},
      {"\x01\x7f",
       "<span class=\"x\">\\x01</span><span class=\"x\">\\x7f</span>"},
      {"\xff", "<span class=\"x\">\\xff</span>"},
      // A C1 control shows as nothing in a browser: its two bytes as escapes.
      {"\xc2\x85",
       "<span class=\"x\">\\xc2</span><span class=\"x\">\\x85</span>"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    appendHtml(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  // The same quote and control byte as an attribute value: the quote must still become a
  // reference, but the escape comes without its span.
  std::string attr;
  appendAttrText(attr, "a\"\x01");
  EXPECT_EQ(attr, "a&quot;\\x01");
}

// The rows of a side-by-side table, tags of the cells kept, one line each.
std::vector<std::string> rowsOf(const std::string& table) {
  std::vector<std::string> rows;
  // The lazy group ends a match at the first closing tag; a greedy one would swallow all rows on a
  // line. The dot does not match a line break, so a row must be written on one line to be found.
  static const std::regex row("<tr[^>]*>(.*?)</tr>");
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row);
       it != std::sregex_iterator(); ++it) {
    // The whole match is taken rather than the group, so that the row's own tag, and with it the
    // chg class, is compared too.
    std::string r = (*it)[0];
    // Drops the spans around one-character delimiters to keep the wanted strings readable. A
    // delimiter written as a reference, such as &amp;, is longer than one character and would keep
    // its span.
    r = std::regex_replace(r, std::regex("<span class=\"d\">(.)</span>"), "$1");
    rows.push_back(r);
  }
  return rows;
}

TEST(HtmlSideBySide, MarksWhatDiffers) {
  struct Case {
    std::string name;
    std::string oldText, newText;
    std::vector<Diff> diffs;
    std::vector<std::string> want;  // the body rows
  };
  // Holds MSH|^~\&|A once the C++ escapes are resolved. Cases append further segments after a
  // carriage return, the segment separator.
  const std::string msh = "MSH|^~\\&|A";
  const std::string head =
      "<tr class=\"chg\"><th scope=\"row\">MSH <span class=\"mark\" "
      "title=\"differs\">≠</span></th>";
  // The row of an MSH that no difference names: no chg class, no sign and no number. Most cases
  // expect it first, which also checks that marks do not spill over to other rows.
  const std::string same =
      "<tr><th scope=\"row\">MSH</th><td>MSH|^~\\&amp;|A"
      "</td><td>MSH|^~\\&amp;|A</td></tr>";
  // The differences are written by hand, so the table is tested without the comparison. In the
  // second case the old PID has no field 3, so its cell ends in an empty <del> with the gap class
  // and no delimiter before it, while the new cell shows |<ins>z</ins>. In the fourth, STRUCTURE
  // marks no row; OBX[2] alone marks the added segment, and both OBX rows get numbers because the
  // new message has two.
  const Case cases[] = {
      {"a component",
       msh + "\rPID|1|AA^BB",
       msh + "\rPID|1|AA^CC",
       {{"", "PID-2.2", "BB", "CC"}},
       {same,
        "<tr class=\"chg\"><th scope=\"row\">PID <span class=\"mark\" "
        "title=\"differs\">≠</span></th><td>PID|1|AA^<del>BB</del></td>"
        "<td>PID|1|AA^<ins>CC</ins></td></tr>"}},
      {"a repetition and a field missing on one side",
       msh + "\rPID|1|a~b",
       msh + "\rPID|1|a~c|z",
       {{"", "PID-2(2)", "b", "c"}, {"", "PID-3", "", "z"}},
       {same,
        "<tr class=\"chg\"><th scope=\"row\">PID <span class=\"mark\" "
        "title=\"differs\">≠</span></th><td>PID|1|a~<del>b</del><del "
        "class=\"gap\" title=\"empty or missing\"></del></td>"
        "<td>PID|1|a~<ins>c</ins>|<ins>z</ins></td></tr>"}},
      {"the encoding characters whole",
       "MSH|^~\\&|A",
       "MSH|^~\\&#|A",
       {{"", "MSH-2", "^~\\&", "^~\\&#"}},
       {head + "<td>MSH|<del>^~\\&amp;</del>|A</td><td>MSH|<ins>^~\\&amp;#"
               "</ins>|A</td></tr>"}},
      {"a segment on one side, placed after its neighbour",
       msh + "\rOBX|1\rZZZ|9",
       msh + "\rOBX|1\rOBX|2\rZZZ|9",
       {{"", "STRUCTURE", "MSH OBX ZZZ", "MSH OBX OBX ZZZ"},
        {"", "OBX[2]", "<missing>", "OBX|2"}},
       {same,
        "<tr><th scope=\"row\">OBX[1]</th><td>OBX|1</td><td>OBX|1</td></tr>",
        "<tr class=\"chg\"><th scope=\"row\">OBX[2] <span class=\"mark\" "
        "title=\"differs\">≠</span></th><td class=\"none\">(none)</td>"
        "<td><ins>OBX|2</ins></td></tr>",
        "<tr><th scope=\"row\">ZZZ</th><td>ZZZ|9</td><td>ZZZ|9</td></tr>"}},
      {"markup in a value",
       msh + "\rNTE|<b>",
       msh + "\rNTE|<i>",
       {{"", "NTE-1", "<b>", "<i>"}},
       {same,
        "<tr class=\"chg\"><th scope=\"row\">NTE <span class=\"mark\" "
        "title=\"differs\">≠</span></th><td>NTE|<del>&lt;b&gt;</del></td>"
        "<td>NTE|<ins>&lt;i&gt;</ins></td></tr>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendSideBySide(out, c.oldText, c.newText, c.diffs.data(), c.diffs.size());
    std::vector<std::string> rows = rowsOf(out);
    // Must stop the case on failure, because erasing from an empty vector is undefined.
    ASSERT_FALSE(rows.empty());
    rows.erase(rows.begin());  // the header row
    EXPECT_EQ(rows, c.want);
  }
}

// Builds a message as if it had been read from a file: label "#1" gets the source "f#1", which the
// JSON case below expects.
Message parsedAs(std::string text, const std::string& label) {
  Parsed p = parseMessage(std::move(text));
  p.Msg.Label = label;
  p.Msg.Source = "f" + label;
  // A member of a local is not moved on return by itself, so the explicit move avoids copying the
  // message.
  return std::move(p.Msg);
}

size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after the last hit, so overlapping matches would count as
  // well; the tags searched for here cannot overlap themselves.
  for (size_t at = s.find(part); at != std::string::npos;
       at = s.find(part, at + 1))
    ++n;
  return n;
}

TEST(HtmlReport, PairsPastTheLimitAreListedByLabel) {
  CompareReport r;
  r.Html = true;
  // Goes two pairs past the limit so that the list of further pairs has more than one item and its
  // order shows. The labels #1001 and #1002 expected below tie this test to a limit of 1000.
  for (size_t i = 1; i <= kHtmlMaxPairs + 2; ++i) {
    const std::string label = "#" + std::to_string(i);
    Message o = parsedAs("MSH|^~\\&|A\rPID|1|x", label);
    Message n = parsedAs("MSH|^~\\&|A\rPID|1|y", label);
    addPair(r, o, n, {Diff{label, "PID-2", "x", "y"}});
  }
  // One message past the limit, numbered from 0: o999 is the last that keeps its text, and o1000
  // is merely listed.
  for (size_t i = 0; i < kHtmlMaxPairs + 1; ++i) {
    const std::string label = "o" + std::to_string(i);
    addOneSided(r, label, "f" + label, "MSH|^~\\&|A", true);
  }
  // Past the pairs shown a pair keeps only its list item; only the
  // differences the page shows are kept without -json or -csv.
  ASSERT_EQ(r.Pairs.size(), kHtmlMaxPairs);
  // The last pair kept must still have its full text; the size check before it guards back()
  // against an empty vector.
  EXPECT_EQ(r.Pairs.back().OldText, "MSH|^~\\&|A\rPID|1|x");
  EXPECT_EQ(r.MoreCount, 2u);
  EXPECT_EQ(r.MorePairs,
            "<li data-key=\"#1001\" data-count>#1001 &mdash; 1 "
            "difference(s)</li>\n"
            "<li data-key=\"#1002\" data-count>#1002 &mdash; 1 "
            "difference(s)</li>\n");
  // Each pair has one difference, so the count equals the number of pairs shown.
  EXPECT_EQ(r.Diffs.size(), kHtmlMaxPairs);
  EXPECT_EQ(r.JsonPairs, "");
  EXPECT_TRUE(r.OnlyOld[kHtmlMaxPairs - 1].HasText);
  EXPECT_FALSE(r.OnlyOld[kHtmlMaxPairs].HasText);
  EXPECT_TRUE(r.OnlyOld[kHtmlMaxPairs].Text.empty());

  TempDir d;
  ASSERT_FALSE(writeCompareHTML(d.path("r.html"), r));
  ReadResult page = readFile(d.path("r.html"));
  ASSERT_FALSE(page.Err);
  // Exact counts show that entries past the limit did not get a block of their own, in addition to
  // their list item.
  EXPECT_EQ(count(page.Data, "<details class=\"pair\""), kHtmlMaxPairs);
  EXPECT_EQ(count(page.Data, "<details class=\"one\""), kHtmlMaxPairs);
  EXPECT_NE(page.Data.find("<li data-key=\"#1001\" data-count>#1001 &mdash; 1 "
                           "difference(s)</li>"),
            std::string::npos);
  EXPECT_NE(page.Data.find("<li data-key=\"o1000\" data-count>o1000 &mdash; "
                           "fo1000</li>"),
            std::string::npos);
}

TEST(HtmlReport, OneSidedTextReadAgainFromItsSource) {
  TempDir d;
  // Two messages in one file, with carriage returns between segments and a line feed between
  // messages. The angle brackets in the first check that text read again is escaped too.
  d.writeFile("old.hl7", "MSH|^~\\&|A|1\rPID|<1>\nMSH|^~\\&|A|2\rPID|2\n");
  CompareReport r;
  r.Html = true;
  const std::string old = d.path("old.hl7");
  // Empty text makes the page writer fetch the message by its source. The second message is asked
  // for before the first, so the lookup may not depend on file order; #3 is past the end, and
  // gone.hl7 does not exist.
  addOneSided(r, "#2", old + "#2", {}, true);
  addOneSided(r, "#1", old + "#1", {}, true);
  addOneSided(r, "#3", old + "#3", {}, true);
  addOneSided(r, "#1", d.path("gone.hl7") + "#1", {}, true);
  // This one brings its text along, and its source x#1 names no file the test made, so the text
  // must come from memory.
  addOneSided(r, "kept", "x#1", "MSH|^~\\&|K", true);
  ASSERT_FALSE(writeCompareHTML(d.path("r.html"), r));
  ReadResult page = readFile(d.path("r.html"));
  ASSERT_FALSE(page.Err);
  std::vector<std::string> texts;
  // The class [^<]* also checks the escaping: a raw < inside the text would stop the match, and
  // that entry would be absent from the list.
  static const std::regex pre("<pre>([^<]*)</pre>");
  for (auto it = std::sregex_iterator(page.Data.begin(), page.Data.end(), pre);
       it != std::sregex_iterator(); ++it)
    texts.push_back((*it)[1]);
  // One segment a line; a message that cannot be found again shows empty.
  const std::vector<std::string> want = {"MSH|^~\\&amp;|A|2\nPID|2",
                                         "MSH|^~\\&amp;|A|1\nPID|&lt;1&gt;", "",
                                         "", "MSH|^~\\&amp;|K"};
  EXPECT_EQ(texts, want);
}

TEST(HtmlReport, KeepsOnlyWhatIsAskedFor) {
  struct Case {
    std::string name;
    bool csv, json, html;
    size_t wantPairs, wantDiffs;
    bool wantLine;
  };
  // Differences are kept for CSV and HTML, while JSON alone turns the pair into a finished line at
  // once and keeps neither pair nor differences.
  const Case cases[] = {
      {"nothing", false, false, false, 0, 0, false},
      {"csv", true, false, false, 0, 2, false},
      {"json", false, true, false, 0, 0, true},
      {"html", false, false, true, 1, 2, false},
      {"all", true, true, true, 1, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompareReport r;
    r.Csv = c.csv;
    r.Json = c.json;
    r.Html = c.html;
    // Both messages are temporaries that end with this statement, so the source checked further
    // down must be the report's own.
    addPair(r, parsedAs("MSH|^~\\&|A", "#1"), parsedAs("MSH|^~\\&|B", "#1"),
            {Diff{"#1", "MSH-3", "A", "B"}, Diff{"#1", "MSH-4", "", "x"}});
    addOneSided(r, "#2", "f#2", "MSH|^~\\&|C", false);
    EXPECT_EQ(r.Pairs.size(), c.wantPairs);
    EXPECT_EQ(r.Diffs.size(), c.wantDiffs);
    // The last argument false files the message under the new side. CSV alone does not keep it.
    EXPECT_EQ(r.OnlyNew.size(), c.json || c.html ? 1u : 0u);
    EXPECT_EQ(r.JsonPairs,
              c.wantLine
                  ? "{\"type\":\"pair\",\"label\":\"#1\",\"old_source\":"
                    "\"f#1\",\"new_source\":\"f#1\",\"diffs\":[{\"where\":"
                    "\"MSH-3\",\"old\":\"A\",\"new\":\"B\"},{\"where\":"
                    "\"MSH-4\",\"old\":\"\",\"new\":\"x\"}]}\n"
                  : "");
    // Pairs is filled in the HTML cases alone, so element 0 may be read only after this test.
    // Count must hold the pair's two differences.
    if (!r.Pairs.empty()) {
      EXPECT_EQ(r.Pairs[0].OldSource, "f#1");
      EXPECT_EQ(r.Pairs[0].Count, 2u);
    }
  }
}

}  // namespace
}  // namespace segsift
