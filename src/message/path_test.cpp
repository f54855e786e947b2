/*
 * Checks the way from a path text to a value: reading one path, reading a comma list of them, and
 * looking a path up in a message. The show overloads flatten results and errors alike into one
 * string, so a single table can compare them. The lookups build most paths directly, which lets
 * them use names and numbers that are awkward to write as text. The last test compares valueInText
 * with a full parse followed by getValue over generated texts.
 */
#include "message/message.h"

#include <gtest/gtest.h>

#include <string>

#include "message/test_text.h"

namespace segsift {
namespace {

// The brackets make blanks in the name visible: PID -3 keeps the blank before the dash and shows
// as [PID ] 3 0.
std::string show(const Path& p) {
  return "[" + p.Seg + "] " + std::to_string(p.Field) + " " +
         std::to_string(p.Comp);
}

std::string show(const PathResult& r) {
  return r.Err ? "error: " + r.Err->Msg : show(r.P);
}

std::string show(const IgnoreResult& r) {
  // Paths are appended even after an error, so a wanted text holding the error alone also proves
  // that the list came back empty.
  std::string out = r.Err ? "error: " + r.Err->Msg : "ok";
  for (const Path& p : r.Paths) {
    out += ", " + show(p);
  }
  return out;
}

TEST(ParsePath, Forms) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Only the outer blanks are trimmed, and the first dash ends the name, so -3 has an empty name
  // and field 3. A dot without a dash belongs to the name, as in PID.3. Signs and leading zeros
  // are accepted, and both ends of the 64-bit range still fit.
  const Case cases[] = {
      {"pid-3.1", "[PID] 3 1"},
      {" MSH-10 ", "[MSH] 10 0"},
      {"evn", "[EVN] 0 0"},
      {"EVN", "[EVN] 0 0"},
      {"PID.3", "[PID.3] 0 0"},
      {"", "[] 0 0"},
      {"   ", "[] 0 0"},
      {"-3", "[] 3 0"},
      {"PID -3", "[PID ] 3 0"},
      {"PID--1", "[PID] -1 0"},
      {"PID-+2", "[PID] 2 0"},
      {"PID-3.-1", "[PID] 3 -1"},
      {"PID-3.+4", "[PID] 3 4"},
      {"PID-007", "[PID] 7 0"},
      {"PID-0.0", "[PID] 0 0"},
      {"PID-3.007", "[PID] 3 7"},
      {"PID-9223372036854775807", "[PID] 9223372036854775807 0"},
      {"PID--9223372036854775808", "[PID] -9223372036854775808 0"},
      {"PID-1.-9223372036854775808", "[PID] 1 -9223372036854775808"},
      // Unicode white space around the text and the simple upper-case
      // mapping: U+3000 ideographic space, U+0085 next line, U+00A0.
      {"\xe3\x80\x80pid-1\xc2\x85\xc2\xa0", "[PID] 1 0"},
      {"\t\r\nobx-5\v\f", "[OBX] 5 0"},
      {"\xc3\xa9vn-1", "[\xc3\x89VN] 1 0"},
      {"\xc5\xbf"
       "eg",
       "[SEG] 0 0"},
      // The sharp s has no simple upper case and stays as it is.
      {"\xc3\x9f-1", "[\xc3\x9f] 1 0"},
      {"z\xff-1", "[Z\xff] 1 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(show(parsePath(c.in)), c.want);
  }
}

TEST(ParsePath, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each number must fill its whole part: PID-3-1 fails because 3-1 has bytes left after the 3,
  // and PID - 3 because of the blank before the digit. The message quotes the trimmed, upper-cased
  // text, so pid-x is reported as PID-X, with a tab, a quote or an invalid byte escaped.
  const Case cases[] = {
      {"pid-x", "error: bad path \"PID-X\""},
      {"PID-", "error: bad path \"PID-\""},
      {"PID-3.", "error: bad path \"PID-3.\""},
      {"PID-3.1.2", "error: bad path \"PID-3.1.2\""},
      {"PID-3-1", "error: bad path \"PID-3-1\""},
      {"PID - 3", "error: bad path \"PID - 3\""},
      {"PID-3 .1", "error: bad path \"PID-3 .1\""},
      {"PID-.1", "error: bad path \"PID-.1\""},
      {"PID-+", "error: bad path \"PID-+\""},
      {"PID--", "error: bad path \"PID--\""},
      {"PID-+-1", "error: bad path \"PID-+-1\""},
      {"PID-++1", "error: bad path \"PID-++1\""},
      {"PID---1", "error: bad path \"PID---1\""},
      {"PID-1e3", "error: bad path \"PID-1E3\""},
      {"PID-0x10", "error: bad path \"PID-0X10\""},
      {"PID-1_000", "error: bad path \"PID-1_000\""},
      {"PID-9223372036854775808",
       "error: bad path \"PID-9223372036854775808\""},
      {"PID-1.-9223372036854775809",
       "error: bad path \"PID-1.-9223372036854775809\""},
      // Arabic-Indic digits are digits to Unicode but not here.
      {"PID-\xd9\xa3", "error: bad path \"PID-\xd9\xa3\""},
      {"  pid-\t3 ", "error: bad path \"PID-\\t3\""},
      {"pid-\xff", "error: bad path \"PID-\\xff\""},
      {"pid-\"1\"", "error: bad path \"PID-\\\"1\\\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(show(parsePath(c.in)), c.want);
  }
}

TEST(ParseIgnore, Lists) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Blank entries are skipped, while order and repeats are kept. With two bad entries the first
  // one is reported, because reading stops there.
  const Case cases[] = {
      {"", "ok"},
      {" , ,\t,", "ok"},
      {"MSH-7,MSH-10", "ok, [MSH] 7 0, [MSH] 10 0"},
      {" MSH-7 , ,msh-10,", "ok, [MSH] 7 0, [MSH] 10 0"},
      {"EVN,pid-3.1,EVN", "ok, [EVN] 0 0, [PID] 3 1, [EVN] 0 0"},
      {"MSH-7,PID-X,EVN", "error: bad path \"PID-X\""},
      {"MSH-7,PID-X,OBX-", "error: bad path \"PID-X\""},
      {"a-1,\xe3\x80\x80,b", "ok, [A] 1 0, [B] 0 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(show(parseIgnore(c.in)), c.want);
  }
}

TEST(GetValue, Lookup) {
  const Parsed p = parseMessage(
      "MSH|^~\\&|SND|FAC|||20240101||ADT^A01|42\r"
      "PID|1||123^^^HOSP~678^^^OTHER||DOE^JOHN^Q\r"
      "OBX|1|ST|A^one||first\r"
      "OBX|2|ST|B^two||second\r"
      "NTE\r"
      "ZZZ|a||");
  struct Case {
    Path path;
    std::string want;
  };
  // In the header the separator counts as field 1, so SND is field 3. Component 1 of MSH-2 is
  // empty because that field begins with the component separator itself. PID-3 component 4 is
  // HOSP, taken from the first repetition, before the ~, while component 0 or -1 gives both
  // repetitions. A missing segment, field or component gives the same empty text as an empty one.
  const Case cases[] = {
      {{"MSH", 1, 0}, "|"},
      {{"MSH", 2, 0}, "^~\\&"},
      {{"MSH", 3, 0}, "SND"},
      {{"MSH", 9, 0}, "ADT^A01"},
      {{"MSH", 9, 2}, "A01"},
      {{"MSH", 10, 0}, "42"},
      {{"MSH", 11, 0}, ""},
      {{"MSH", 0, 0}, "MSH"},
      {{"MSH", 1, 1}, "|"},
      {{"MSH", 2, 1}, ""},
      {{"PID", 3, 0}, "123^^^HOSP~678^^^OTHER"},
      {{"PID", 3, 1}, "123"},
      {{"PID", 3, 2}, ""},
      {{"PID", 3, 4}, "HOSP"},
      {{"PID", 3, 5}, ""},
      {{"PID", 3, -1}, "123^^^HOSP~678^^^OTHER"},
      {{"PID", 5, 3}, "Q"},
      {{"PID", 0, 0}, "PID"},
      {{"PID", 0, 1}, "PID"},
      {{"PID", 2, 0}, ""},
      {{"PID", 99, 0}, ""},
      {{"PID", INT64_MAX, 1}, ""},
      {{"PID", -1, 0}, ""},
      {{"PID", INT64_MIN, 0}, ""},
      {{"OBX", 5, 0}, "first"},
      {{"OBX", 3, 1}, "A"},
      {{"OBX", 6, 0}, ""},
      {{"NTE", 0, 0}, "NTE"},
      {{"NTE", 1, 0}, ""},
      {{"ZZZ", 3, 0}, ""},
      {{"EVN", 1, 0}, ""},
      {{"EVN", 0, 0}, ""},
      {{"pid", 3, 0}, ""},
      {{"PID ", 3, 0}, ""},
      {{"", 0, 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.path));
    EXPECT_EQ(getValue(p.Msg, p.D, c.path), c.want);
  }
}

TEST(GetValue, FirstSegmentOnly) {
  // The first PID lacks field 3; the second one is never looked at.
  const Parsed p = parseMessage("MSH|^~\\&\rPID|1\rPID|2||x");
  EXPECT_EQ(getValue(p.Msg, p.D, Path{"PID", 3, 0}), "");
  EXPECT_EQ(getValue(p.Msg, p.D, Path{"PID", 1, 0}), "1");
}

TEST(GetValue, UsesGivenDelimiters) {
  const Parsed p = parseMessage("MSH#!~\\&#A!B~C!D\rPID#1#x!y!z|w^v");
  struct Case {
    Path path;
    Delims d;
    std::string want;
  };
  Delims bar = p.D;
  // The copy differs from the parsed delimiters only in comp, so x!y!z|w^v now has two components,
  // the second being w^v, while fields are still cut at #.
  bar.comp = '|';
  const Case cases[] = {
      {{"MSH", 1, 0}, p.D, "#"},
      {{"MSH", 2, 0}, p.D, "!~\\&"},
      {{"MSH", 3, 2}, p.D, "B"},
      {{"MSH", 3, 3}, p.D, ""},
      {{"PID", 2, 3}, p.D, "z|w^v"},
      {{"PID", 2, 0}, p.D, "x!y!z|w^v"},
      // Components are cut at the comp byte passed in.
      {{"PID", 2, 2}, bar, "w^v"},
      {{"MSH", 3, 1}, bar, "A!B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.path));
    EXPECT_EQ(getValue(p.Msg, c.d, c.path), c.want);
  }
}

TEST(GetValue, BareHeaderSegment) {
  const Parsed p = parseMessage("MSH");
  struct Case {
    int64_t field;
    std::string want;
  };
  // Field 1 is the default separator although the text ends right after the name; field 2 is
  // empty.
  const Case cases[] = {{0, "MSH"}, {1, "|"}, {2, ""}, {3, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(getValue(p.Msg, p.D, Path{"MSH", c.field, 0}), c.want);
  }
}

// Reading only up to the segment a path names must give what the whole
// parsed message gives, header quirks included.
TEST(ValueInText, AgreesWithGetValueOnParsedText) {
  // The pieces join into whole and broken headers: MS followed by H| forms a header start, and
  // loose separators and CRs shift the fields. No piece holds ZZZ, so that path checks the case
  // where the segment is absent.
  const std::string_view pieces[] = {
      "MSH", "|",     "^~\\&", "#",
      "\r",  "PID",   "OBX",   "ABC",
      "1",   "x^y~z", "^",     "~",
      "",    "MS",    "H|",    "MSH|^~\\&|A|B|C|D|E||ADT|ID7|P"};
  const std::string_view paths[] = {"MSH-1", "MSH-2",   "MSH-10", "MSH-3.2",
                                    "PID-1", "PID-2.2", "OBX-3",  "ABC-1.1",
                                    "ZZZ-1", "MSH-0"};
  struct Case {
    uint64_t seed;
  };
  const Case cases[] = {{1}, {2}, {3}, {4}};
  for (const Case& c : cases) {
    for (const std::string& text :
         testutil::randomTexts(c.seed, 400, 24, pieces)) {
      for (std::string_view pathText : paths) {
        PathResult p = parsePath(pathText);
        ASSERT_FALSE(p.Err);
        SCOPED_TRACE(std::string(pathText) + " in " +
                     testing::PrintToString(text));
        Parsed whole = parseMessage(text);
        // getValue returns a view that may point into whole, so it is copied into a string while
        // whole still lives. The assertion ends the test at the first mismatch, and the trace
        // shows the path and the text that caused it.
        ASSERT_EQ(valueInText(text, p.P),
                  std::string(getValue(whole.Msg, whole.D, p.P)));
      }
    }
  }
}

}  // namespace
}  // namespace segsift
