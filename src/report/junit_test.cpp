/*
 * Fills batch and send records by hand, lets the JUnit writers turn them into a file in a
 * temporary directory, then reads that file back and compares it with exact XML text. The run's
 * own elapsed time differs from run to run, so readBack masks it before the comparison; the times
 * of single test cases stay exact. Expected strings include indentation and line ends, so a change
 * to the layout of the output has to be made here too.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "os/os.h"
#include "os/test_dir.h"

namespace segsift {
namespace {

using testutil::TempDir;

// The start text is fixed so that the timestamp attribute can be compared literally. StartNanos
// comes from the live clock, which keeps the elapsed time small but not constant. The words
// reappear in the command property that the BatchFile test expects.
RunInfo fixedRun(std::string command) {
  RunInfo run;
  run.Command = std::move(command);
  run.Words = {"-junit", "r.xml", "a", "b"};
  run.Started = "2026-01-02T03:04:05Z";
  run.StartNanos = monoNanos();
  return run;
}

// The file with the run's own times (suite and root) as T.
std::string readBack(const std::string& path) {
  // EXPECT is used because the ASSERT macros need a function that returns void. After a failed
  // read the test goes on with whatever Data holds.
  ReadResult r = readFile(path);
  EXPECT_FALSE(r.Err);
  // Matches the opening tags testsuite and testsuites but not testcase, so case times remain
  // visible. The space before time and the equals sign after it keep the timestamp attribute out
  // of the match, and [^>]* keeps the match inside one tag.
  static const std::regex suiteTime(R"((<testsuites?\b[^>]*) time="[0-9.]+")");
  return std::regex_replace(r.Data, suiteTime, "$1 time=\"T\"");
}

// The <testcase> lines of a file.
std::string casesOf(const std::string& text) {
  // Starts at the indentation of the first case and ends just before the suite's closing tag, so
  // the result keeps its last line break. Without a closing tag the length is huge and substr cuts
  // it at the end of the text.
  size_t a = text.find("    <testcase");
  size_t b = text.find("  </testsuite>");
  return a == std::string::npos ? "" : text.substr(a, b - a);
}

// Gives a file with one difference that is also listed, so count and list agree. A test that needs
// more differences must replace Diffs, Detail and Listed together.
BatchFile diffFile(const std::string& name) {
  BatchFile f;
  f.Tag = "DIFF";
  f.Name = name;
  f.PathA = "a/" + name;
  f.PathB = "b/" + name;
  f.Diffs = 1;
  f.Detail = name + "  1 field(s): PID-5";
  f.Listed = {Diff{"#1", "PID-5", "x", "y"}};
  return f;
}

TEST(JUnitReport, OnlyWhatXmlAllows) {
  struct Case {
    std::string name;
    std::string fileName;
    std::string want;  // the name attribute as written
  };
  // Some literals are split because a hex escape takes every hex digit that follows: "\x0bf" in
  // one piece would not be the byte 0x0b and an f. The other controls need an explicit length of
  // 4, since their first byte is NUL and would end a plain literal. U+FFFE and U+FFFF are
  // well-formed UTF-8 but not allowed in XML 1.0. Line breaks and tabs must be written as
  // references, because a parser turns raw ones in an attribute into spaces.
  const Case cases[] = {
      {"markup", "a<b>&\"c'.hl7", "a&lt;b&gt;&amp;&quot;c'.hl7"},
      {"cdata end", "x]]>y", "x]]&gt;y"},
      {"block bytes",
       "\x0b"
       "f\x1c",
       "\\x0bf\\x1c"},
      {"other controls", std::string("\x00\x01\x1f\x7f", 4),
       "\\x00\\x01\\x1f\\x7f"},
      {"line breaks and tabs kept by reference", "a\r\nb\tc",
       "a&#10;&#10;b&#9;c"},
      {"not UTF-8", "caf\xe9\xc3", "caf\\xe9\\xc3"},
      {"non-characters", "\xef\xbf\xbe\xef\xbf\xbf", "\\ufffe\\uffff"},
      {"valid UTF-8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  TempDir d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchReport r;
    r.Run = fixedRun("batch");
    BatchFile f;
    // A match has no child element, so the case is a single self-closed line and the name
    // attribute is the one part that varies.
    f.Tag = "MATCH";
    f.Name = c.fileName;
    r.Files = {f};
    // The writers return a set error on failure, hence ASSERT_FALSE; reading the file back would
    // mean nothing after that.
    ASSERT_FALSE(writeBatchJUnit(d.path("r.xml"), r));
    EXPECT_EQ(casesOf(readBack(d.path("r.xml"))),
              "    <testcase classname=\"segsift.batch\" name=\"" + c.want +
                  "\" time=\"0\"/>\n");
  }
}

TEST(JUnitReport, BatchFile) {
  BatchReport r;
  r.Run = fixedRun("batch");
  BatchFile match;
  match.Tag = "MATCH";
  match.Name = "m.hl7";
  // 1.5 ms lies halfway between two milliseconds and is expected to round up, to 0.002.
  match.Nanos = 1'500'000;
  BatchFile diff = diffFile("d.hl7");
  // The count is larger than the list on purpose: 203 differences with 3 listed must end in "200
  // more difference(s)".
  diff.Diffs = 203;
  diff.Detail = "d.hl7  203 field(s): PID-5, OBX-5";
  // The first two differences share the label #1 and so come under one header, while #3 starts a
  // second one. The carriage return must show as \r, and the > of ]]> must be escaped because that
  // sequence may not stand in XML text. The empty new value still gets its quotes.
  diff.Listed = {Diff{"#1", "PID-5", "a\rb]]>", ""},
                 Diff{"#1", "OBX[2]-5", "1", "2"},
                 Diff{"#3", "PID-5", "x", "y"}};
  // A file on one side only counts as a failure and an unreadable pair as an error, which gives
  // the totals 4 tests, 2 failures and 1 error.
  BatchFile only;
  only.Tag = "ONLY-A";
  only.Name = "o.hl7";
  only.Detail = "o.hl7";
  BatchFile error;
  error.Tag = "ERROR";
  error.Name = "e.hl7";
  error.Detail = "e.hl7  no HL7 message found (A=0 B=1)";
  r.Files = {match, diff, only, error};
  TempDir d;
  ASSERT_FALSE(writeBatchJUnit(d.path("r.xml"), r));
  EXPECT_EQ(
      readBack(d.path("r.xml")),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<testsuites name=\"segsift batch\" tests=\"4\" failures=\"2\" "
      "errors=\"1\" skipped=\"0\" time=\"T\">\n"
      "  <testsuite name=\"segsift batch\" tests=\"4\" failures=\"2\" "
      "errors=\"1\" skipped=\"0\" time=\"T\" "
      "timestamp=\"2026-01-02T03:04:05\">\n"
      "    <properties>\n"
      "      <property name=\"command\" value=\"segsift batch -junit r.xml a "
      "b\"/>\n"
      "      <property name=\"version\" value=\"1.0.0\"/>\n"
      "    </properties>\n"
      "    <testcase classname=\"segsift.batch\" name=\"m.hl7\" "
      "time=\"0.002\"/>\n"
      "    <testcase classname=\"segsift.batch\" name=\"d.hl7\" time=\"0\">\n"
      "      <failure message=\"d.hl7  203 field(s): PID-5, OBX-5\" "
      "type=\"DIFF\">=== #1\n"
      "    old: a/d.hl7#1\n"
      "    new: b/d.hl7#1\n"
      "  PID-5              old=\"a\\rb]]&gt;\"\n"
      "                     new=\"\"\n"
      "  OBX[2]-5           old=\"1\"\n"
      "                     new=\"2\"\n"
      "=== #3\n"
      "    old: a/d.hl7#3\n"
      "    new: b/d.hl7#3\n"
      "  PID-5              old=\"x\"\n"
      "                     new=\"y\"\n"
      "... 200 more difference(s)\n"
      "</failure>\n"
      "    </testcase>\n"
      "    <testcase classname=\"segsift.batch\" name=\"o.hl7\" time=\"0\">\n"
      "      <failure message=\"o.hl7\" type=\"ONLY-A\"/>\n"
      "    </testcase>\n"
      "    <testcase classname=\"segsift.batch\" name=\"e.hl7\" time=\"0\">\n"
      "      <error message=\"e.hl7  no HL7 message found (A=0 B=1)\" "
      "type=\"ERROR\"/>\n"
      "    </testcase>\n"
      "  </testsuite>\n"
      "</testsuites>\n");
}

TEST(JUnitReport, SendCases) {
  SendReport r;
  r.Run = fixedRun("send");
  // The outcome picks the child element: ok and not-checked have none, failed and no-ack give a
  // failure with the status text, error gives an error with the error text, and skipped gives a
  // skipped element. That makes 2 failures, 1 error and 3 skipped out of 8. An unset wait is
  // written as time 0. The last two records repeat or imitate the first label to force renaming.
  r.Messages = {
      SentMessage{"f#1", "f", 1, "C1", "AA", "ok", "ACK AA", {}, 2'000'000},
      SentMessage{"f#2", "f", 2, "C2", "AE", "failed", "ACK AE", {}, 0},
      SentMessage{"f#3", "f", 3, "C3", {}, "no-ack", "NO ACK: EOF", "EOF", 0},
      SentMessage{"g#1", "g", 1, "G1", {}, "not-checked", "sent", {}, {}},
      SentMessage{"g#2", "", 0, "", {}, "error", "", "write: Broken pipe", {}},
      SentMessage{"g#3", "g", 3, "G3", {}, "skipped", "", {}, {}},
      SentMessage{"f#1", "f", 1, "C1", {}, "skipped", "", {}, {}},
      SentMessage{"f#1 (2)", "f", 1, "C1", {}, "skipped", "", {}, {}},
  };
  TempDir d;
  ASSERT_FALSE(writeSendJUnit(d.path("r.xml"), r));
  std::string text = readBack(d.path("r.xml"));
  // The search text stops before the time attribute; the whole file is printed when it is not
  // found.
  EXPECT_NE(text.find("<testsuite name=\"segsift send\" tests=\"8\" "
                      "failures=\"2\" errors=\"1\" skipped=\"3\""),
            std::string::npos)
      << text;
  // A name seen before gets a number, also when that makes it meet a later
  // name.
  EXPECT_EQ(
      casesOf(text),
      "    <testcase classname=\"segsift.send\" name=\"f#1\" "
      "time=\"0.002\"/>\n"
      "    <testcase classname=\"segsift.send\" name=\"f#2\" time=\"0\">\n"
      "      <failure message=\"ACK AE\" type=\"failed\"/>\n"
      "    </testcase>\n"
      "    <testcase classname=\"segsift.send\" name=\"f#3\" time=\"0\">\n"
      "      <failure message=\"NO ACK: EOF\" type=\"no-ack\"/>\n"
      "    </testcase>\n"
      "    <testcase classname=\"segsift.send\" name=\"g#1\" "
      "time=\"0\"/>\n"
      "    <testcase classname=\"segsift.send\" name=\"g#2\" time=\"0\">\n"
      "      <error message=\"write: Broken pipe\" type=\"error\"/>\n"
      "    </testcase>\n"
      "    <testcase classname=\"segsift.send\" name=\"g#3\" time=\"0\">\n"
      "      <skipped message=\"not sent: the run stopped\"/>\n"
      "    </testcase>\n"
      "    <testcase classname=\"segsift.send\" name=\"f#1 (2)\" "
      "time=\"0\">\n"
      "      <skipped message=\"not sent: the run stopped\"/>\n"
      "    </testcase>\n"
      "    <testcase classname=\"segsift.send\" name=\"f#1 (2) (2)\" "
      "time=\"0\">\n"
      "      <skipped message=\"not sent: the run stopped\"/>\n"
      "    </testcase>\n");
}

}  // namespace
}  // namespace segsift
