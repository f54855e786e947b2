/*
 * Runs the reading, splitting and comparing of message files on small inputs. The reading tests
 * write into a fresh temporary directory, load with readMessages and parse each span again, so
 * that offsets, line ends and delimiters are checked together in one dumped string. The comparing
 * test takes the first span of each text and holds compareSpans against a direct compareMessages
 * on messages parsed separately.
 */
#include "compare/compare.h"

#include <gtest/gtest.h>

#include <string>

#include "os/test_dir.h"

namespace segsift {
namespace {

using testutil::TempDir;

// Writes the first mention of dir in text as D.
std::string dirAsD(std::string text, const std::string& dir) {
  size_t at = text.find(dir);
  if (at != std::string::npos) text.replace(at, dir.size(), "D");
  return text;
}

// One line per message: its segment names, then its field and component
// delimiters.
std::string dumpMessages(const std::string& path) {
  MessageFile f;
  if (MaybeError err = readMessages(path, f)) return "error: " + err->Msg;
  std::string out;
  for (size_t i = 0; i < f.Spans.size(); ++i) {
    const Parsed p = parseMessage(spanText(f.Bytes.view(), f.Spans[i]));
    // No expected dump holds this word, so a message that parsing gave a label or source would
    // fail its case.
    if (!p.Msg.Label.empty() || !p.Msg.Source.empty()) out += "labelled ";
    for (const Segment& s : p.Msg.Segments) {
      out += segName(p.Msg, s);
      out += ' ';
    }
    out += '|';
    out += static_cast<char>(p.D.field);
    out += static_cast<char>(p.D.comp);
    out += '\n';
  }
  return out;
}

TEST(ReadMessages, MessagesInFileOrder) {
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"empty file", "", ""},
      {"no MSH line", "just some text\nPID|1\n", ""},
      {"two messages, LF line ends",
       "MSH|^~\\&|A\nPID|1\nMSH|^~\\&|B\nPID|2\nOBX|1\n",
       "MSH PID ||^\nMSH PID OBX ||^\n"},
      {"CR line ends and own delimiters", "MSH#$~\\&#A\rPID#1\r",
       "MSH PID |#$\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tmp.writeFile("f.hl7", c.data);
    EXPECT_EQ(dumpMessages(tmp.path("f.hl7")), c.want);
  }
}

TEST(ReadMessages, UnreadableFileFails) {
  struct Case {
    const char* name;
    const char* file;
    const char* want;  // with the directory written as D
  };
  const Case cases[] = {
      {"missing", "missing.hl7",
       "open D/missing.hl7: No such file or directory"},
      {"dangling link", "dangling.hl7",
       "open D/dangling.hl7: No such file or directory"},
      {"a directory", "sub", "read D/sub: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tmp.makeDir("sub");
    // The link exists but its target does not, so opening it fails under the link's own name.
    tmp.makeLink("nowhere", "dangling.hl7");
    MessageFile f;
    f.Spans.resize(3);  // left from an earlier file
    MaybeError err = readMessages(tmp.path(c.file), f);
    ASSERT_TRUE(err.has_value());
    // The spans must go even on failure, since old offsets would point into bytes that are no
    // longer theirs.
    EXPECT_TRUE(f.Spans.empty());
    EXPECT_EQ(dirAsD(err->Msg, tmp.Root), c.want);
  }
}

// Equal texts give nothing without being parsed; differing ones give the
// differences of compareMessages and leave both messages parsed.
TEST(CompareSpans, AgreesWithCompareMessages) {
  const Comparer cmp(IgnoreSet{}, false);
  struct Case {
    std::string name, oldText, newText;
    size_t diffs;
  };
  // The second case gets past the comparison of raw bytes and is found equal once spanText has
  // built both copies. In the last case the copies differ too, so both are parsed, and
  // compareMessages itself must find nothing.
  const Case cases[] = {
      {"equal", "MSH|^~\\&|A\rPID|1", "MSH|^~\\&|A\rPID|1", 0},
      {"equal once joined", "MSH|^~\\&|A\nPID|1\n", "MSH|^~\\&|A\rPID|1", 0},
      {"a field", "MSH|^~\\&|A\rPID|1", "MSH|^~\\&|A\rPID|2", 1},
      {"only trailing delimiters", "MSH|^~\\&|A\rPID|1||", "MSH|^~\\&|A\rPID|1",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A text without a message makes at throw, which fails the test instead of reading past the
    // list.
    const MessageSpan a = splitMessageSpans(c.oldText).at(0);
    const MessageSpan b = splitMessageSpans(c.newText).at(0);
    Parsed pa, pb;
    std::vector<Diff> got =
        compareSpans(cmp, c.oldText, a, c.newText, b, pa, pb);
    Parsed wa = parseMessage(spanText(c.oldText, a));
    Parsed wb = parseMessage(spanText(c.newText, b));
    std::vector<Diff> want =
        cmp.compareMessages("", wa.Msg, wa.D, wb.Msg, wb.D);
    // Both sizes are asserted first because the loop indexes the two lists together.
    ASSERT_EQ(got.size(), c.diffs);
    ASSERT_EQ(want.size(), c.diffs);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Where, want[i].Where);
      EXPECT_EQ(got[i].Old, want[i].Old);
      EXPECT_EQ(got[i].New, want[i].New);
    }
    // For equal texts compareSpans returns before it sets pa and pb, so they hold a message only
    // when the texts differ.
    if (c.diffs > 0) {
      EXPECT_EQ(pa.Msg.Raw, wa.Msg.Raw);
      EXPECT_EQ(pb.Msg.Raw, wb.Msg.Raw);
    }
  }
}

}  // namespace
}  // namespace segsift
