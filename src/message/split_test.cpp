/*
 * Checks how a text is cut into messages, by tables of inputs with the texts expected from them
 * and by random texts compared with a slow second implementation of the same rule. The tables take
 * line ends, frame bytes, message starts, envelope lines and trimming one subject at a time; the
 * random test mixes them. It also ties the splitting functions together: the spans must give back
 * the texts of splitMessages, and spans collected piece by piece must equal those of the whole
 * text.
 */
#include "message/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/test_text.h"

namespace segsift {
namespace {

using Texts = std::vector<std::string>;

// Whatever ended the lines, the segments come out joined by one CR, with none at the end. Extra
// line ends only make empty lines, which vanish: "MSH|A\n\rPID|1\r\r\n\nPV1|2" still gives three
// segments.
TEST(SplitMessages, LineEndsAndFraming) {
  struct Case {
    std::string name;
    std::string in;
    Texts want;
  };
  // The bytes 0x0B and 0x1C count as line ends wherever they stand. In the row with two frames it
  // is therefore the second MSH line, not the frame, that starts the second message.
  const Case cases[] = {
      {"cr", "MSH|^~\\&|A\rPID|1\rPV1|2\r", {"MSH|^~\\&|A\rPID|1\rPV1|2"}},
      {"crlf",
       "MSH|^~\\&|A\r\nPID|1\r\nPV1|2\r\n",
       {"MSH|^~\\&|A\rPID|1\rPV1|2"}},
      {"lf", "MSH|^~\\&|A\nPID|1\nPV1|2\n", {"MSH|^~\\&|A\rPID|1\rPV1|2"}},
      {"no final line end", "MSH|^~\\&|A\rPID|1", {"MSH|^~\\&|A\rPID|1"}},
      {"lf cr mixed", "MSH|A\n\rPID|1\r\r\n\nPV1|2", {"MSH|A\rPID|1\rPV1|2"}},
      {"mllp frames",
       "\x0bMSH|A\rPID|1\r\x1c\r\x0bMSH|B\rPID|2\r\x1c\r",
       {"MSH|A\rPID|1", "MSH|B\rPID|2"}},
      {"frame bytes inside a line end it",
       "MSH|A\x0bPID|1\x1cPV1|2",
       {"MSH|A\rPID|1\rPV1|2"}},
      {"empty text", "", {}},
      {"only line ends", "\r\n\r\x0b\x1c\n", {}},
      {"no MSH at all", "PID|1\rPV1|2\r", {}},
      {"blank lines inside", "MSH|A\r\r\r   \r\t\rPID|1", {"MSH|A\rPID|1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitMessages(c.in), c.want);
  }
}

// A line opens a message when its first three bytes after blanks are MSH. What follows them is not
// looked at, so MSHX opens one as well.
TEST(SplitMessages, MessageBoundaries) {
  struct Case {
    std::string name;
    std::string in;
    Texts want;
  };
  // A byte-order mark makes the first line begin with other bytes than MSH. No message is open
  // then, so that line and the PID line after it are lost until the next MSH.
  const Case cases[] = {
      {"two messages back to back",
       "MSH|A\rPID|1\rMSH|B\rPID|2",
       {"MSH|A\rPID|1", "MSH|B\rPID|2"}},
      {"lines before first MSH dropped",
       "junk\rPID|0\rMSH|A\rPID|1",
       {"MSH|A\rPID|1"}},
      {"byte-order mark line dropped up to next MSH",
       "\xef\xbb\xbfMSH|A\rPID|1\rMSH|B\rPID|2",
       {"MSH|B\rPID|2"}},
      {"prefixed MSH inside a message is an ordinary line",
       "MSH|A\rxMSH|B\rPID|1",
       {"MSH|A\rxMSH|B\rPID|1"}},
      {"lower-case msh starts nothing", "msh|A\rPID|1\rMSH|B", {"MSH|B"}},
      {"lower-case msh inside stays", "MSH|A\rmsh|B", {"MSH|A\rmsh|B"}},
      {"MSHX starts a message",
       "MSH|A\rMSHX|B\rPID|1",
       {"MSH|A", "MSHX|B\rPID|1"}},
      {"bare MSH line", "MSH\rPID|1", {"MSH\rPID|1"}},
      {"MS is not MSH", "MS\rPID|1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitMessages(c.in), c.want);
  }
}

// An envelope line closes the open message and belongs to none. Until the next MSH there is
// nothing to add lines to, which is why PID|9 after BTS|1 disappears.
TEST(SplitMessages, EnvelopeLines) {
  struct Case {
    std::string name;
    std::string in;
    Texts want;
  };
  const Case cases[] = {
      {"full batch",
       "FHS|^~\\&|F\rBHS|^~\\&|B\rMSH|A\rPID|1\rMSH|B\rPID|2\rBTS|2\rFTS|1\r",
       {"MSH|A\rPID|1", "MSH|B\rPID|2"}},
      {"BTS closes the last message",
       "MSH|A\rBTS|1\rPID|9\rMSH|B",
       {"MSH|A", "MSH|B"}},
      {"lines after envelope dropped", "MSH|A\rFTS\rPID|1\rPV1|1", {"MSH|A"}},
      {"keyword prefix counts",
       "MSH|A\rBTSX\rMSH|B\rFHSfoo\rPID|1",
       {"MSH|A", "MSH|B"}},
      {"indented envelope", "MSH|A\r  BHS|x\rPID|1", {"MSH|A"}},
      {"lower case is no envelope", "MSH|A\rbts|1", {"MSH|A\rbts|1"}},
      {"two-byte line is no envelope",
       "MSH|A\rBT\rPID|1",
       {"MSH|A\rBT\rPID|1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitMessages(c.in), c.want);
  }
}

// Blanks and tabs are dropped at the start of a line, before its keyword is compared, so an
// indented MSH still opens a message. At the end of a line they are data and stay.
TEST(SplitMessages, Trimming) {
  struct Case {
    std::string name;
    std::string in;
    Texts want;
  };
  const Case cases[] = {
      {"indented segments",
       "  MSH|A\r\tPID|1\r \t PV1|2",
       {"MSH|A\rPID|1\rPV1|2"}},
      {"trailing blanks kept", "MSH|A  \rPID|1 \t", {"MSH|A  \rPID|1 \t"}},
      {"only blanks and tabs are trimmed",
       "MSH|A\r\fPID|1",
       {"MSH|A\r\fPID|1"}},
      {"indented first line after contiguous ones",
       "MSH|A\rPID|1\r  PV1|2\rOBX|3",
       {"MSH|A\rPID|1\rPV1|2\rOBX|3"}},
      {"crlf then indented then crlf",
       "MSH|A\r\n PID|1\r\nPV1|2\r\nMSH|B",
       {"MSH|A\rPID|1\rPV1|2", "MSH|B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitMessages(c.in), c.want);
  }
}

// The vectorised scan works on 16-byte blocks; line ends at every offset
// around a block edge and in the tail must be found alike.
TEST(SplitMessages, LineEndAtEveryOffset) {
  struct Case {
    char end;
  };
  const Case cases[] = {{'\r'}, {'\n'}, {'\x0b'}, {'\x1c'}};
  for (const Case& c : cases) {
    // The first line end stands at offset len, so it runs from 4, the size of "MSH|", to 39 and
    // crosses the edges at 16 and 32. The second stands at 2 * len + 5, which is 37 for len 16.
    for (size_t len = 4; len < 40; ++len) {
      SCOPED_TRACE(testing::Message() << int(c.end) << " len " << len);
      const std::string first = "MSH|" + std::string(len - 4, 'a');
      // The last line is one two-byte UTF-8 character, so bytes above 0x7F next to a line end must
      // be kept as text.
      const std::string in = first + c.end + "PID|" + std::string(len, 'b') +
                             c.end + "\xc3\xa9" + c.end;
      const Texts want = {first + "\rPID|" + std::string(len, 'b') +
                          "\r\xc3\xa9"};
      EXPECT_EQ(splitMessages(in), want);
    }
  }
}

// The rule as written: four replacements over the whole text, cut at CR,
// then walk the lines.
Texts splitLiterally(std::string text) {
  // Works on text itself and goes on behind each match, so what was put in is not looked at again
  // in the same pass.
  auto replaceAll = [&](std::string_view from, std::string_view to) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      if (text.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
      } else {
        out += text[i++];
      }
    }
    text = out;
  };
  // The order matters for what one line end is: 0x0B followed by LF first becomes CR LF and then a
  // single CR. Lone LFs come last, when the pairs are gone.
  replaceAll("\x0b", "\r");
  replaceAll("\x1c", "\r");
  replaceAll("\r\n", "\r");
  replaceAll("\n", "\r");
  Texts out;
  // Lines of the message being gathered. Empty means that no message is open, and then ordinary
  // lines are dropped.
  std::vector<std::string> open;
  // Doing nothing without an open message keeps two envelope lines in a row, or an MSH at the very
  // start, from giving out an empty text.
  auto close = [&] {
    if (open.empty()) {
      return;
    }
    std::string msg;
    for (size_t i = 0; i < open.size(); ++i) {
      msg += (i == 0 ? "" : "\r") + open[i];
    }
    out.push_back(msg);
    open.clear();
  };
  size_t pos = 0;
  // The comparison includes the end of the text. After a final CR this gives one more turn with an
  // empty line, which is skipped.
  while (pos <= text.size()) {
    size_t stop = text.find('\r', pos);
    if (stop == std::string::npos) {
      stop = text.size();
    }
    std::string line = text.substr(pos, stop - pos);
    pos = stop + 1;
    // A line of blanks alone has no other byte to find, so all of it is erased and it is skipped
    // like an empty one.
    line.erase(0, line.find_first_not_of(" \t") == std::string::npos
                      ? line.size()
                      : line.find_first_not_of(" \t"));
    if (line.empty()) {
      continue;
    }
    // A shorter line gives a shorter head, so "MS" or "BT" equals no keyword.
    const std::string head = line.substr(0, 3);
    if (head == "FHS" || head == "FTS" || head == "BHS" || head == "BTS") {
      close();
    } else if (head == "MSH") {
      close();
      open.push_back(line);
    } else if (!open.empty()) {
      open.push_back(line);
    }
  }
  close();
  return out;
}

TEST(SplitMessages, AgreesWithLiteralRule) {
  // Pieces chosen to put line ends, blanks, keywords and other control
  // bytes at every offset of the 64-byte blocks.
  const std::string_view pieces[] = {
      "MSH|^~\\&|A",
      "PID|1",
      "BTS|1",
      "FHS",
      " ",
      "\t",
      "\r",
      "\n",
      "\r\n",
      "\x0b",
      "\x1c",
      "\x01",
      "\x1b",
      "\x1d",
      "x",
      "|",
      "\xc3\xa9",
      "msh",
      "MS",
      "H",
      "0123456789abcdefghijklmnopqrstuvwxyz0123456789"};
  struct Case {
    uint64_t seed;
  };
  const Case cases[] = {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}};
  for (const Case& c : cases) {
    // Eight seeds with 300 texts of up to 79 pieces make 2400 texts, the same in each run, so a
    // failure can be repeated from its trace.
    for (const std::string& text :
         testutil::randomTexts(c.seed, 300, 80, pieces)) {
      SCOPED_TRACE(testing::Message() << "seed " << c.seed << ": "
                                      << testing::PrintToString(text));
      const Texts want = splitLiterally(text);
      ASSERT_EQ(splitMessages(text), want);
      // Where each message stands gives the same texts back, and a span
      // marked as not joined is the text itself.
      Texts fromSpans;
      for (const MessageSpan& s : splitMessageSpans(text)) {
        // Checked first, because spanText and substr read the text at these positions.
        ASSERT_LE(s.Off + s.Len, text.size());
        fromSpans.push_back(spanText(text, s));
        if (!s.Joined) {
          ASSERT_EQ(text.substr(s.Off, s.Len), fromSpans.back());
        }
      }
      ASSERT_EQ(fromSpans, want);
      // Split in pieces at every few bytes, the spans are the same.
      for (size_t step : {size_t{1}, size_t{7}, size_t{64}}) {
        std::vector<MessageSpan> parts;
        for (size_t at = 0; at < text.size(); at += step) {
          for (const MessageSpan& s : splitMessageSpansIn(text, at, at + step))
            parts.push_back(s);
        }
        std::vector<MessageSpan> whole = splitMessageSpans(text);
        // The sizes must agree before the loop below may index both lists.
        ASSERT_EQ(parts.size(), whole.size()) << "step " << step;
        for (size_t i = 0; i < whole.size(); ++i) {
          ASSERT_EQ(parts[i].Off, whole[i].Off) << "step " << step;
          ASSERT_EQ(parts[i].Len, whole[i].Len) << "step " << step;
          ASSERT_EQ(parts[i].Joined, whole[i].Joined) << "step " << step;
        }
      }
    }
  }
}

TEST(SplitMessageSpans, WhereMessagesStand) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // off+len, j when joined
  };
  // A span covers the input bytes, not the resulting text. "MSH|A\r\rPID|1" is 12 bytes long in
  // the input, but its text has 11, so it is marked as joined. In the framed row the span starts
  // at 3, behind 0x0B and two blanks.
  const Case cases[] = {
      {"cr", "MSH|A\rPID|1\rMSH|B\r", "0+11 12+5"},
      {"lf joins", "MSH|A\nPID|1\n", "0+11j"},
      {"framed and indented", "\x0b  MSH|A\rPID|1\r\x1c\r", "3+11"},
      {"blank line inside joins", "MSH|A\r\rPID|1", "0+12j"},
      {"envelope ends", "FHS|x\rMSH|A\rBTS|1\r", "6+5"},
      {"none", "PID|1\r", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    for (const MessageSpan& s : splitMessageSpans(c.in)) {
      if (!got.empty()) got += ' ';
      got += std::to_string(s.Off) + "+" + std::to_string(s.Len);
      if (s.Joined) got += 'j';
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace segsift
