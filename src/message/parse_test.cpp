/*
 * Checks how a text is cut into segments, fields and delimiters, and how fields are joined back
 * into text. Most tests run a table of cases: each input is parsed, the result is flattened into
 * one string or a list of views, and that is compared with the wanted value. Segments hold offsets
 * into the message's raw text, while fields are views, so fields cut from a message must be used
 * while its text stays in place. The delimiters found by the parse are passed to each later split
 * or join.
 */
#include "message/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/parse_internal.h"

namespace segsift {
namespace {

// Gives the bytes in a fixed order. The brace list keeps a zero byte as an ordinary character,
// which the NUL separator case needs.
std::string delimText(const Delims& d) {
  return {static_cast<char>(d.field), static_cast<char>(d.comp),
          static_cast<char>(d.rep), static_cast<char>(d.esc),
          static_cast<char>(d.sub)};
}

// 'DELIMS  NAME:F0,F1,... / NAME:...' for every segment in order.
std::string dump(const Parsed& p) {
  std::string out = delimText(p.D) + " ";
  bool first = true;
  for (const Segment& s : p.Msg.Segments) {
    out += first ? " " : " / ";
    first = false;
    out += segName(p.Msg, s);
    out += ":";
    const std::vector<std::string_view> f = fieldsOf(p.Msg, s, p.D);
    for (size_t i = 0; i < f.size(); ++i) {
      out += i == 0 ? "" : ",";
      out += f[i];
    }
  }
  return out;
}

// The header's separator holds for the whole text: after MSH#, the segment PID|1#2 is cut at # and
// so is named PID|1. Missing encoding characters keep their defaults, and those after the fourth
// stay in field 2 but set no delimiter, as !@$%*+ shows.
TEST(ParseMessage, DelimitersAndFields) {
  struct Case {
    std::string in;
    std::string want;
  };
  // In the case MSH#!@, CR, PID#1 the run up to the next # takes in the CR and PID, so its first
  // four bytes set the delimiters, though field 2 still ends at the CR. The \xff literals are
  // split because a hex escape would swallow a following A or 1. The NUL case states its lengths,
  // since a plain literal would end at the first zero byte.
  const Case cases[] = {
      {"MSH|^~\\&|A", "|^~\\&  MSH:MSH,|,^~\\&,A"},
      {"MSH#^~\\&#A\rPID#1", "#^~\\&  MSH:MSH,#,^~\\&,A / PID:PID,1"},
      {"MSH#^~\\&#A\rPID|1#2", "#^~\\&  MSH:MSH,#,^~\\&,A / PID|1:PID|1,2"},
      {"MSH|^~|A", "|^~\\&  MSH:MSH,|,^~,A"},
      {"MSH|!@|A", "|!@\\&  MSH:MSH,|,!@,A"},
      {"MSH|!@$%*+|A", "|!@$%  MSH:MSH,|,!@$%*+,A"},
      // Shorter than 8 bytes: defaults, whatever the fourth byte is.
      {"MSH#!@$", "|^~\\&  MSH#!@$:MSH#!@$"},
      {"MSH|^~\\", "|^~\\&  MSH:MSH,|,^~\\"},
      {"MSH#!@$%", "#!@$%  MSH:MSH,#,!@$%"},
      // The encoding characters run to the next separator anywhere.
      {"MSH#!@\rPID#1", "#!@\rP  MSH:MSH,#,!@ / PID:PID,1"},
      {"MSH|^~\\&", "|^~\\&  MSH:MSH,|,^~\\&"},
      {"MSH|||A", "|^~\\&  MSH:MSH,|,,,A"},
      {"MSHX|a|b", "X|a|b  MSH:MSH,X,|a|b"},
      {"PID#1|2\rMSH#x", "|^~\\&  PID#1:PID#1,2 / MSH#x:MSH#x"},
      {"msh#^~\\&#A", "|^~\\&  msh#^~\\&#A:msh#^~\\&#A"},
      {"MSH", "|^~\\&  MSH:MSH,|"},
      {"MSH|^~\\&|A\rMSH\rMSH|B|",
       "|^~\\&  MSH:MSH,|,^~\\&,A / MSH:MSH,| / MSH:MSH,|,B,"},
      {"MSH|^~\\&|A\rPID|1||3||", "|^~\\&  MSH:MSH,|,^~\\&,A / PID:PID,1,,3,,"},
      {"MSH|^~\\&|A\r", "|^~\\&  MSH:MSH,|,^~\\&,A / :"},
      {"MSH|^~\\&|A\r\rPID", "|^~\\&  MSH:MSH,|,^~\\&,A / : / PID:PID"},
      {"", "|^~\\&  :"},
      {"|a|b", "|^~\\&  :,a,b"},
      {"MSH\xff^~\\&\xff"
       "A\rPID\xff"
       "1",
       "\xff^~\\&  MSH:MSH,\xff,^~\\&,A / PID:PID,1"},
      {std::string("MSH\0^~\\&\0A", 10),
       std::string("\0^~\\&  MSH:MSH,\0,^~\\&,A", 23)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Parsed p = parseMessage(c.in);
    EXPECT_EQ(dump(p), c.want);
    EXPECT_EQ(p.Msg.Raw, c.in);
    EXPECT_EQ(p.Msg.Label, "");
    EXPECT_EQ(p.Msg.Source, "");
  }
}

// Each segment is shown as offset+length/name length. With limit 9 the second segment starts at 6
// and has 3 bytes left, hence 6+3/3; with limit 8 even its name is cut, hence 6+2/2. Limit 12 ends
// just after the second CR, where the third segment would start, so that one is dropped.
TEST(ParseMessage, SegmentRanges) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  auto ranges = [](const Message& m) {
    std::string out;
    for (const Segment& s : m.Segments) {
      out += (out.empty() ? "" : " ") + std::to_string(s.Off) + "+" +
             std::to_string(s.Len) + "/" + std::to_string(segName(m, s).size());
    }
    return out;
  };
  const Case cases[] = {
      {"MSH|A\rPID|1\rPV1|2", kMaxMessageBytes, "0+5/3 6+5/3 12+5/3"},
      {"MSH|A\rPID|1\rPV1|2\r", kMaxMessageBytes, "0+5/3 6+5/3 12+5/3 18+0/0"},
      {"MSH|A\rNTE\r", kMaxMessageBytes, "0+5/3 6+3/3 10+0/0"},
      // Beyond the addressable size, segments that start inside it are
      // kept, the last cut at the limit; the rest are dropped.
      {"MSH|A\rPID|1\rPV1|2", 9, "0+5/3 6+3/3"},
      {"MSH|A\rPID|1\rPV1|2", 8, "0+5/3 6+2/2"},
      {"MSH|A\rPID|1\rPV1|2", 12, "0+5/3 6+5/3"},
      {"MSH|A\rPID|1\rPV1|2", 13, "0+5/3 6+5/3 12+1/1"},
      {"MSH|A\rPID|1\rPV1|2", 6, "0+5/3"},
      {"MSH|A\rPID|1\rPV1|2", 5, "0+5/3"},
      {"MSH|A\rPID|1\rPV1|2", 2, "0+2/2"},
      // A text of exactly the limit is whole: its final CR still ends a
      // segment and starts an empty one.
      {"MSH|A\r", 6, "0+5/3 6+0/0"},
      {"MSH|A\rPID|1\r", 12, "0+5/3 6+5/3 12+0/0"},
      {"MSH|A\rPID|1\r", 11, "0+5/3 6+5/3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " limit " << c.limit);
    const Parsed p = parseMessageWithin(c.in, c.limit);
    EXPECT_EQ(ranges(p.Msg), c.want);
    // The limit bounds the segments only; Raw still holds the whole text.
    EXPECT_EQ(p.Msg.Raw, c.in);
  }
}

TEST(ParseMessage, SegmentsAcrossBlocks) {
  // Segment lengths from 0 to 130 put CRs at every offset of the 64-byte
  // blocks the scanner reads; a naive cut gives the expected ranges.
  struct Case {
    size_t step;
  };
  const Case cases[] = {{1}, {7}, {13}, {63}, {64}, {65}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::string text = "MSH|^~\\&|A";
    for (size_t len = 0; len <= 130; len += c.step) {
      text += "\r";
      // A length divisible by 3 gives a run without a separator, so the name is the whole segment;
      // length 0 gives an empty segment. Other lengths get a three-byte name.
      text += std::string(len % 3 == 0 ? len : 0, 'x');
      if (len % 3 != 0) {
        // The filler is the byte just above CR, so a comparison that is off by one would report
        // false segment ends.
        text += "OBX|" + std::string(len, '\r' + 1);
      }
    }
    std::string want;
    for (size_t pos = 0;;) {
      size_t stop = text.find('\r', pos);
      stop = stop == std::string::npos ? text.size() : stop;
      const std::string seg = text.substr(pos, stop - pos);
      const size_t bar = seg.find('|');
      want += (want.empty() ? "" : " ") + std::to_string(pos) + "+" +
              std::to_string(seg.size()) + "/" +
              std::to_string(bar == std::string::npos ? seg.size() : bar);
      if (stop == text.size()) {
        break;
      }
      pos = stop + 1;
    }
    const Parsed p = parseMessage(text);
    std::string got;
    for (const Segment& s : p.Msg.Segments) {
      got += (got.empty() ? "" : " ") + std::to_string(s.Off) + "+" +
             std::to_string(s.Len) + "/" +
             std::to_string(segName(p.Msg, s).size());
    }
    EXPECT_EQ(got, want);
  }
}

TEST(ParseMessage, FieldsFollowCopiesAndMoves) {
  // A short text lives in the string's own buffer, so views taken before a
  // move would dangle; offsets must resolve against the new owner.
  Parsed p = parseMessage("MSH|^~\\&|A\rPID|1");
  std::vector<Message> kept;
  kept.push_back(p.Msg);
  kept.push_back(std::move(p.Msg));
  // Growing the vector relocates both elements, the copied and the moved one, so each text has
  // changed its place before any field is cut.
  kept.reserve(100);
  for (const Message& m : kept) {
    const std::string_view raw = m.Raw;
    ASSERT_EQ(m.Segments.size(), 2u);
    const auto f = fieldsOf(m, m.Segments[1], p.D);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1], "1");
    EXPECT_TRUE(f[1].data() >= raw.data() &&
                f[1].data() < raw.data() + raw.size());
    const auto h = fieldsOf(m, m.Segments[0], p.D);
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[1].data(), raw.data() + 3);
  }
}

TEST(SplitFields, ReusesOutput) {
  const Parsed p = parseMessage("MSH|^~\\&|A\rPID|1|2|3\rNTE");
  std::vector<std::string_view> out = {"stale", "items"};
  struct Case {
    size_t seg;
    std::vector<std::string_view> want;
  };
  // The same vector receives four fields, then one, then four again, so an item left over from an
  // earlier call would fail the comparison.
  const Case cases[] = {
      {1, {"PID", "1", "2", "3"}},
      {2, {"NTE"}},
      {0, {"MSH", "|", "^~\\&", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seg);
    splitFields(p.Msg, p.Msg.Segments[c.seg], p.D, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ReadFirstSegment, AsParseMessageReadsIt) {
  const std::string cases[] = {
      "",
      "MSH",
      "MSH|^~",
      "MSH|^~\\&|A",
      "MSH|^~\\&|SND|SF|RCV|RF|T0||ADT^A01|MSG1|P|2.5\rPID|1",
      "MSH#^~\\&#a#b\rPID#1",
      "MSH|^~\r|x|y\r",
      "MSH|^~\\&|x\nPID|1\n",
      "PID|1|2\rMSH|^~\\&|a",
      "\rMSH|^~\\&|a",
      "not hl7 at all",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    FirstSegment got = readFirstSegment(text);
    Parsed p = parseMessage(text);
    EXPECT_EQ(delimText(got.D), delimText(p.D));
    ASSERT_FALSE(p.Msg.Segments.empty());
    EXPECT_EQ(got.Fields, fieldsOf(p.Msg, p.Msg.Segments[0], p.D));
    // Read in place: every field lies in the text, or is the one-byte text
    // of the separator.
    for (std::string_view f : got.Fields) {
      bool inText = f.data() >= text.data() &&
                    f.data() + f.size() <= text.data() + text.size();
      // A bare MSH has no separator byte in the text to point at, so its field 1 comes from
      // byteText. Comparing addresses works because byteText returns the same storage for equal
      // bytes.
      EXPECT_TRUE(inText || f.data() == byteText(got.D.field).data()) << f;
    }
  }
}

// The header is rebuilt with its own separator, other segments with |. PID#1#|x# has the fields
// PID, 1, |x and an empty one, which become PID|1||x|. A later bare MSH has only its name and the
// separator as fields, so with # it becomes MSH|#.
TEST(JoinSeg, RebuildsSegmentText) {
  struct Case {
    std::string in;
    size_t seg;
    std::string want;
  };
  const Case cases[] = {
      {"MSH|^~\\&|A", 0, "MSH|^~\\&|A"},
      {"MSH#^~\\&#A\rPID#1", 0, "MSH#^~\\&#A"},
      {"MSH#^~\\&#A\rPID#1", 1, "PID|1"},
      {"MSH#^~\\&#A\rPID#1#|x#", 1, "PID|1||x|"},
      {"MSH|^~\\&|A\rMSH", 1, "MSH||"},
      {"MSH#^~\\&#A\rMSH", 1, "MSH|#"},
      {"MSH|^~\\&|A\rPID|1||", 1, "PID|1||"},
      {"MSH|^~\\&|A\r", 1, ""},
      {"MSH|^~\\&", 0, "MSH|^~\\&"},
      {"MSH\xff^~\\&\xff"
       "A\xff",
       0,
       "MSH\xff^~\\&\xff"
       "A\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Parsed p = parseMessage(c.in);
    ASSERT_LT(c.seg, p.Msg.Segments.size());
    EXPECT_EQ(joinSeg(p.Msg, p.Msg.Segments[c.seg], p.D), c.want);
  }
}

TEST(ByteText, HoldsEveryByte) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string_view t = byteText(static_cast<unsigned char>(b));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(t[0]), b);
    // The address must be the same on each call, since ReadFirstSegment recognises the separator's
    // text by it.
    EXPECT_EQ(t.data(), byteText(static_cast<unsigned char>(b)).data());
  }
}

TEST(At, ElementOrEmpty) {
  const std::vector<std::string_view> items = {"a", "", "c"};
  struct Case {
    int64_t n;
    std::string_view want;
  };
  // Index 1 holds an empty item and index 3 lies past the end, yet both give the empty text. The
  // extreme values would expose an index that is narrowed or wrapped into range.
  const Case cases[] = {{0, "a"}, {1, ""},         {2, "c"},       {3, ""},
                        {-1, ""}, {INT64_MIN, ""}, {INT64_MAX, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(at(items, c.n), c.want);
  }
  EXPECT_EQ(at({}, 0), "");
}

TEST(TrimTrailing, DropsTrailingEmpties) {
  using V = std::vector<std::string_view>;
  struct Case {
    V in;
    V want;
  };
  // Only empties after the last non-empty item go: a, empty, b, empty, empty keeps its first three
  // items.
  const Case cases[] = {
      {{}, {}},
      {{""}, {}},
      {{"", "", ""}, {}},
      {{"a"}, {"a"}},
      {{"a", "", "b", "", ""}, {"a", "", "b"}},
      {{"", "b"}, {"", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.size());
    const auto got = trimTrailing(c.in);
    EXPECT_EQ(V(got.begin(), got.end()), c.want);
  }
}

}  // namespace
}  // namespace segsift
