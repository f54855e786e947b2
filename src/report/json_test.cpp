/*
 * Checks the JSON writers by filling report structs by hand, writing them into a temporary
 * directory and comparing the text read back. The comparison is exact, so a change in member
 * order, spacing or escaping fails here. The first test looks at the pair line alone, the compare
 * test at the whole file, and the batch and send tests at what follows the run line. The last one
 * covers a path that cannot be opened.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/os.h"
#include "os/test_dir.h"

namespace segsift {
namespace {

using testutil::TempDir;

// A run record with a fixed time, so whole files can be compared.
RunInfo fixedRun(std::string command, std::vector<std::string> words) {
  RunInfo run;
  run.Command = std::move(command);
  run.Words = std::move(words);
  // The four options take the text, number, duration and switch branches of addOptions; the
  // duration is in nanoseconds and is expected back as "1.5s".
  addText(run.Options, "ignore", "MSH-7,MSH-10", "");
  addInt(run.Options, "port", 5000, "");
  addDuration(run.Options, "timeout", 1'500'000'000, "");
  addSwitch(run.Options, "strict", "");
  run.Options.Operands = {"a", "b"};
  run.Started = "2026-01-02T03:04:05Z";
  return run;
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value; after a failed read
// the test goes on with whatever Data holds.
std::string readBack(const std::string& path) {
  ReadResult r = readFile(path);
  EXPECT_FALSE(r.Err);
  return r.Data;
}

// The line of a file after the run line.
std::string secondLine(const std::string& text) {
  // The result keeps its line feed: for "x\nyz\n", a is 1 and b is 4, so three characters from
  // index 2 give "yz\n".
  size_t a = text.find('\n');
  size_t b = text.find('\n', a + 1);
  return text.substr(a + 1, b - a);
}

// Each value becomes the old text of a single difference, and want is spliced into the expected
// pair line, including the base64 member where there is one.
TEST(JsonReport, TextsAreUtf8WithTheExactBytesBeside) {
  struct Case {
    std::string name;
    std::string value;
    std::string want;  // the members written for it
  };
  // The control bytes are given with a length, since a plain literal would end at its leading zero
  // byte. In the invalid cases each bad byte yields its own U+FFFD: ED A0 80 gives three, and the
  // x after them is kept.
  const Case cases[] = {
      {"plain", "DOE^JOHN", R"("old":"DOE^JOHN")"},
      {"empty", "", R"("old":"")"},
      {"quote and backslash", "a\"b\\c", R"("old":"a\"b\\c")"},
      {"named escapes", "\b\f\n\r\t", R"("old":"\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x0b\x1c\x1f\x7f", 6),
       R"("old":"\u0000\u0001\u000b\u001c\u001f\u007f")"},
      {"valid UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"old\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a byte that is not UTF-8", "a\xff",
       "\"old\":\"a\xef\xbf\xbd\",\"old_base64\":\"Yf8=\""},
      {"a sequence cut short", "\xe2\x82",
       "\"old\":\"\xef\xbf\xbd\xef\xbf\xbd\",\"old_base64\":\"4oI=\""},
      {"an over-long form", "\xc0\xaf",
       "\"old\":\"\xef\xbf\xbd\xef\xbf\xbd\",\"old_base64\":\"wK8=\""},
      {"an encoded surrogate", "\xed\xa0\x80x",
       "\"old\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx\",\"old_base64\":"
       "\"7aCAeA==\""},
  };
  TempDir d;
  for (const Case& c : cases) {
    // Names the case in a failure message, which the shared EXPECT line could not do.
    SCOPED_TRACE(c.name);
    CompareReport r;
    r.Run = fixedRun("compare", {});
    r.Json = true;
    Message o, n;
    o.Label = n.Label = "#1";
    o.Source = "o#1";
    n.Source = "n#1";
    // JsonPairs is not set by the test, so the expected line has to come from this call.
    addPair(r, o, n, {Diff{"#1", "PID-5", c.value, "x"}});
    // Every round writes to the same path, so the new file must replace the old one; otherwise the
    // second line would still be that of the first case.
    ASSERT_FALSE(writeCompareJSON(d.path("r.json"), r));
    EXPECT_EQ(secondLine(readBack(d.path("r.json"))),
              R"({"type":"pair","label":"#1","old_source":"o#1",)"
              R"("new_source":"n#1","diffs":[{"where":"PID-5",)" +
                  c.want + R"(,"new":"x"}]})" + "\n");
  }
}

TEST(JsonReport, CompareLinesInReportOrder) {
  CompareReport r;
  // One word with a bad byte is enough to bring args_base64 for all four, while operands, which
  // are valid, get no such member.
  r.Run = fixedRun("compare", {"-json", "r.json", "a\xff", "b"});
  r.Json = true;
  Message o, n;
  o.Label = n.Label = "#2";
  o.Source = "a#2";
  n.Source = "b#2";
  addPair(r, o, n,
          {Diff{"#2", "PID-5.1", "AA", "CA"}, Diff{"#2", "OBX[2]-5", "1", ""}});
  r.OnlyOld = {OneSided{"#3", "a#3", false, ""}};
  r.OnlyNew = {OneSided{"#4", "b#4", false, ""}};
  // The counts and the tally are assigned after addPair, so the expected numbers depend on these
  // lines alone.
  r.Matched = 2;
  r.Identical = 1;
  r.Tally = {{"OBX-5", 1}, {"PID-5.1", 1}};
  TempDir d;
  ASSERT_FALSE(writeCompareJSON(d.path("r.json"), r));
  // The version is part of the expected text, so a new kVersionNumber needs a change here too.
  EXPECT_EQ(
      readBack(d.path("r.json")),
      R"({"type":"run","tool":"segsift","version":"1.0.0","command":"compare",)"
      "\"args\":[\"-json\",\"r.json\",\"a\xef\xbf\xbd\",\"b\"],"
      R"("args_base64":["LWpzb24=","ci5qc29u","Yf8=","Yg=="],)"
      R"("options":{"ignore":"MSH-7,MSH-10","port":5000,"timeout":"1.5s",)"
      R"("strict":false},"operands":["a","b"],"started":"2026-01-02T03:04:05Z"})"
      "\n"
      R"({"type":"pair","label":"#2","old_source":"a#2","new_source":"b#2",)"
      R"("diffs":[{"where":"PID-5.1","old":"AA","new":"CA"},)"
      R"({"where":"OBX[2]-5","old":"1","new":""}]})"
      "\n"
      R"({"type":"only-old","label":"#3","source":"a#3"})"
      "\n"
      R"({"type":"only-new","label":"#4","source":"b#4"})"
      "\n"
      R"({"type":"summary","matched":2,"identical":1,"different":1,)"
      R"("only_old":1,"only_new":1})"
      "\n"
      R"({"type":"tally","where":"OBX-5","count":1})"
      "\n"
      R"({"type":"tally","where":"PID-5.1","count":1})"
      "\n");
}

// Covers a file present on both sides, one present only on side B, and one that could not be read
// on side A.
TEST(JsonReport, BatchLines) {
  BatchReport r;
  r.Run = fixedRun("batch", {});
  BatchFile match;
  match.Tag = "MATCH";
  match.Name = "m.hl7";
  match.NameA = match.NameB = "m.hl7";
  match.PathA = "a/m.hl7";
  match.PathB = "b/m.hl7";
  match.MessagesA = match.MessagesB = 2;
  // The fields for side A stay unset and must appear as null, not be left out.
  BatchFile onlyB;
  onlyB.Tag = "ONLY-B";
  onlyB.Name = "o.hl7";
  onlyB.NameB = "o.hl7";
  onlyB.PathB = "b/o.hl7";
  BatchFile error;
  error.Tag = "ERROR";
  error.Name = "e.hl7";
  error.NameA = error.NameB = "e.hl7";
  error.PathA = "a/e.hl7";
  error.PathB = "b/e.hl7";
  error.ErrA = "open a/e.hl7: Permission denied";
  // Only side B has a count here, so messages_a must be null beside a messages_b of 1.
  error.MessagesB = 1;
  r.Files = {match, onlyB, error};
  r.Match = 1;
  r.OnlyB = 1;
  r.Errors = 1;
  TempDir d;
  ASSERT_FALSE(writeBatchJSON(d.path("r.json"), r));
  std::string text = readBack(d.path("r.json"));
  // DrillIn is left empty, so the text must end with the totals line.
  EXPECT_EQ(
      text.substr(text.find('\n') + 1),
      R"({"type":"file","tag":"match","name":"m.hl7","name_a":"m.hl7",)"
      R"("name_b":"m.hl7","path_a":"a/m.hl7","path_b":"b/m.hl7",)"
      R"("messages_a":2,"messages_b":2,"differences":0,"locations":[],)"
      R"("error_a":null,"error_b":null})"
      "\n"
      R"({"type":"file","tag":"only-b","name":"o.hl7","name_a":null,)"
      R"("name_b":"o.hl7","path_a":null,"path_b":"b/o.hl7",)"
      R"("messages_a":null,"messages_b":null,"differences":0,"locations":[],)"
      R"("error_a":null,"error_b":null})"
      "\n"
      R"({"type":"file","tag":"error","name":"e.hl7","name_a":"e.hl7",)"
      R"("name_b":"e.hl7","path_a":"a/e.hl7","path_b":"b/e.hl7",)"
      R"("messages_a":null,"messages_b":1,"differences":0,"locations":[],)"
      R"("error_a":"open a/e.hl7: Permission denied","error_b":null})"
      "\n"
      R"({"type":"totals","files":3,"match":1,"diff":0,"only_a":0,)"
      R"("only_b":1,"errors":1})"
      "\n");
}

TEST(JsonReport, SendLines) {
  SendReport r;
  r.Run = fixedRun("send", {});
  // These values are matched to members by position, so reordering SentMessage changes their
  // meaning. The wait of 1,234,567 ns must be cut to 1.234, not rounded up to 1.235.
  SentMessage ok{"f#1", "f", 1, "C1", "AA", "ok", "ACK AA", {}, 1'234'567};
  // The wait of 2000 ns checks the zero padding: 0.002. The empty code must come out as null.
  SentMessage noAck{"f#2",    "f",           2,     "C2", {},
                    "no-ack", "NO ACK: EOF", "EOF", 2'000};
  // This message and the skipped one must leave no message line; the failure shows only in the
  // error record built from StopError and StopAt.
  SentMessage stop{"f#3", "", 0, "", {}, "error", "", "write: Broken pipe", {}};
  SentMessage skipped{"f#4", "f", 4, "C4", {}, "skipped", "", {}, {}};
  r.Messages = {ok, noAck, stop, skipped};
  r.Sent = 2;
  r.Failed = 1;
  r.StopError = "write: Broken pipe";
  r.StopAt = "f#3";
  TempDir d;
  ASSERT_FALSE(writeSendJSON(d.path("r.json"), r));
  std::string text = readBack(d.path("r.json"));
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            R"({"type":"message","label":"f#1","file":"f","position":1,)"
            R"("control_id":"C1","code":"AA","outcome":"ok","error":null,)"
            R"("ms":1.234})"
            "\n"
            R"({"type":"message","label":"f#2","file":"f","position":2,)"
            R"("control_id":"C2","code":null,"outcome":"no-ack","error":"EOF",)"
            R"("ms":0.002})"
            "\n"
            R"({"type":"error","message":"write: Broken pipe","at":"f#3"})"
            "\n"
            R"({"type":"summary","sent":2,"failed":1,"stopped":true})"
            "\n");
}

TEST(JsonReport, FileThatCannotBeCreated) {
  TempDir d;
  CompareReport r;
  // The directory "no" was never made, so creating the file fails before anything in the empty
  // report is used.
  MaybeError err = writeCompareJSON(d.path("no/r.json"), r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Msg,
            "open " + d.path("no/r.json") + ": No such file or directory");
}

}  // namespace
}  // namespace segsift
