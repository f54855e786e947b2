/*
 * Pins down how two parsed messages are compared: which differences are reported, in what order
 * and under which location. Most tests build messages from segment texts, run the comparer with an
 * ignore list and a strictness flag, and compare a text dump of the result, so order counts as
 * much as content. The later tests call the smaller operations directly: comparing one pair of
 * segments, splitting with trimming, matching ignore entries and stripping brackets from
 * locations.
 */
#include "compare/compare.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace segsift {
namespace {

// Joins segment texts with CR into one message text and parses it; no
// texts give a message without segments, which no parse produces.
Parsed msg(const std::vector<std::string>& segs) {
  // Without this return the empty text would go through the parser, which is not the case the
  // callers with no segments want to test.
  if (segs.empty()) return Parsed{};
  std::string text;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) text += '\r';
    text += segs[i];
  }
  return parseMessage(text);
}

// A list that does not parse marks the test as failed but does not stop it, as EXPECT lets the
// helper go on and return what it has.
IgnoreSet ignoreOf(std::string_view list) {
  IgnoreResult r = parseIgnore(list);
  EXPECT_FALSE(r.Err) << list;
  return IgnoreSet{r.Paths};
}

// One record a line: {label, where, old, new}.
std::string dump(const std::vector<Diff>& diffs) {
  std::string out;
  for (const Diff& d : diffs) {
    out += "{" + d.Label + ", " + d.Where + ", " + d.Old + ", " + d.New + "}\n";
  }
  return out;
}

// Each message is passed with the delimiters found in its own header, so the two sides may be cut
// differently. The fixed label L is why every expected record starts with it.
std::string compare(const Parsed& a, const Parsed& b, std::string_view ignore,
                    bool strict) {
  Comparer c(ignoreOf(ignore), strict);
  return dump(c.compareMessages("L", a.Msg, a.D, b.Msg, b.D));
}

const std::vector<std::string> kOld = {"MSH|^~\\&|LAB|WARD",
                                       "PID|1||12^^^H~45^^^X||AA^BB|||M",
                                       "OBX|1|NM|GLU||5.5", "OBX|2|NM|NA||140"};
const std::vector<std::string> kNew = {
    "MSH|^~\\&|LAB|WARD", "PID|1||12^^^H~46^^^X||AA^CC|||F",
    "OBX|1|NM|GLU||5.6", "OBX|2|NM|NA||140", "OBX|3|NM|K||4.0"};

TEST(CompareMessages, WorkedExample) {
  // A number appears in a location only where there is more than one to choose from. PID-3 has two
  // repetitions, hence (2), while PID-5 has one and gets none. OBX counts two against three, so
  // even the pair present on both sides is written OBX[1]. The second OBX is equal and leaves no
  // record.
  const std::string full =
      "{L, STRUCTURE, MSH PID OBX OBX, MSH PID OBX OBX OBX}\n"
      "{L, PID-3(2).1, 45, 46}\n"
      "{L, PID-5.2, BB, CC}\n"
      "{L, PID-8, M, F}\n"
      "{L, OBX[1]-5, 5.5, 5.6}\n"
      "{L, OBX[3], <missing>, OBX|3|NM|K||4.0}\n";
  struct Case {
    std::string Name, Ignore;
    bool Strict;
    std::string Want;
  };
  // Strict changes nothing here because no value ends in an empty item; the empty fields all stand
  // in the middle. Ignoring OBX also takes it out of the structure, so both sides read MSH PID and
  // the STRUCTURE record goes too.
  const Case cases[] = {
      {"plain", "", false, full},
      {"strict", "", true, full},
      {"ignore PID-5.2,OBX", "PID-5.2,OBX", false,
       "{L, PID-3(2).1, 45, 46}\n{L, PID-8, M, F}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(compare(msg(kOld), msg(kNew), c.Ignore, c.Strict), c.Want);
  }
}

TEST(CompareMessages, SegmentsAndStructure) {
  struct Case {
    std::string Name;
    std::vector<std::string> A, B;
    std::string Ignore, Want;
  };
  // Segments pair up by name and by position within that name, so a mere change of order gives a
  // STRUCTURE record and nothing else. Names are reported in A's order, then those only B has in
  // B's order. A segment without a partner is shown whole: the header keeps its own '#', while
  // PID#1 is expected as PID|1. An empty name still counts in the structure, which is why MSH is
  // followed by a blank there and the location is empty.
  const Case cases[] = {
      {"identical", kOld, kOld, "", ""},
      {"both empty", {}, {}, "", ""},
      {"against no segments",
       {"MSH|^~\\&|A", "PID|1|x"},
       {},
       "",
       "{L, STRUCTURE, MSH PID, }\n"
       "{L, MSH, MSH|^~\\&|A, <missing>}\n"
       "{L, PID, PID|1|x, <missing>}\n"},
      {"no segments against some",
       {},
       {"MSH#^~\\&#A", "PID#1"},
       "",
       "{L, STRUCTURE, , MSH PID}\n"
       "{L, MSH, <missing>, MSH#^~\\&#A}\n"
       "{L, PID, <missing>, PID|1}\n"},
      {"same segments in another order",
       {"MSH|^~\\&|A", "PID|1", "EVN|x"},
       {"MSH|^~\\&|A", "EVN|x", "PID|1"},
       "",
       "{L, STRUCTURE, MSH PID EVN, MSH EVN PID}\n"},
      {"two OBX against three",
       {"MSH|^~\\&|A", "OBX|1|a", "OBX|2|b"},
       {"MSH|^~\\&|A", "OBX|1|c", "OBX|2|d", "OBX|3|e"},
       "",
       "{L, STRUCTURE, MSH OBX OBX, MSH OBX OBX OBX}\n"
       "{L, OBX[1]-2, a, c}\n"
       "{L, OBX[2]-2, b, d}\n"
       "{L, OBX[3], <missing>, OBX|3|e}\n"},
      {"one OBX against two",
       {"MSH|^~\\&|A", "OBX|1|a"},
       {"MSH|^~\\&|A", "OBX|1|b", "OBX|2|c"},
       "",
       "{L, STRUCTURE, MSH OBX, MSH OBX OBX}\n"
       "{L, OBX[1]-2, a, b}\n"
       "{L, OBX[2], <missing>, OBX|2|c}\n"},
      {"names of B that A lacks come last in B's order",
       {"MSH|^~\\&|A", "PID|1"},
       {"ZZ1|q", "MSH|^~\\&|A", "AL1|r", "PID|2"},
       "",
       "{L, STRUCTURE, MSH PID, ZZ1 MSH AL1 PID}\n"
       "{L, PID-1, 1, 2}\n"
       "{L, ZZ1, <missing>, ZZ1|q}\n"
       "{L, AL1, <missing>, AL1|r}\n"},
      {"ignored segment leaves the structure",
       {"MSH|^~\\&|A", "OBX|1", "PID|1"},
       {"MSH|^~\\&|A", "PID|1", "OBX|2", "OBX|3"},
       "OBX",
       ""},
      {"segment entry with a component still names the segment",
       {"MSH|^~\\&|A", "NTE|1"},
       {"MSH|^~\\&|A"},
       "NTE-0.3",
       ""},
      {"lower-case names are never ignored",
       {"MSH|^~\\&|A", "obx|1"},
       {"MSH|^~\\&|A", "obx|2"},
       "OBX,obx",
       "{L, obx-1, 1, 2}\n"},
      {"empty segment names",
       {"MSH|^~\\&|A", ""},
       {"MSH|^~\\&|A"},
       "",
       "{L, STRUCTURE, MSH , MSH}\n{L, , , <missing>}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(compare(msg(c.A), msg(c.B), c.Ignore, false), c.Want);
  }
}

TEST(CompareMessages, FieldsRepetitionsComponents) {
  struct Case {
    std::string Name, A, B, Ignore;
    bool Strict;
    std::string Want;
  };
  // A value with at most one component counts as component 1, so PID-3.1 hides it and PID-3.2 does
  // not. Unless strict, a^ is trimmed to one component, and the whole repetition is then reported
  // as a^ against a. When strict it has two, a and an empty one, and the absent component of the
  // other side also reads as empty, so nothing differs. Likewise a~ against b counts two
  // repetitions when strict, which turns PID-5 into PID-5(1).
  const Case cases[] = {
      {"single-valued", "PID|1||x", "PID|1||z", "", false,
       "{L, PID-3, x, z}\n"},
      {"PID-3.1 suppresses single value", "PID|1||x", "PID|1||z", "PID-3.1",
       false, ""},
      {"PID-3.2 does not", "PID|1||x", "PID|1||z", "PID-3.2", false,
       "{L, PID-3, x, z}\n"},
      {"PID-3 whole field in all repetitions", "PID|1||a^b~c^d|e",
       "PID|1||a^x~y^d|f", "PID-3", false, "{L, PID-4, e, f}\n"},
      {"PID-5.2 in every repetition", "PID|1||||a^b~c^d", "PID|1||||x^y~c^z",
       "PID-5.2", false, "{L, PID-5(1).1, a, x}\n"},
      {"trailing empty field", "PID|1|", "PID|1", "", false, ""},
      {"trailing empty field strict", "PID|1|", "PID|1", "", true, ""},
      {"repetition trimmed", "PID|1||||a~", "PID|1||||b", "", false,
       "{L, PID-5, a, b}\n"},
      {"repetition counted strict", "PID|1||||a~", "PID|1||||b", "", true,
       "{L, PID-5(1), a, b}\n"},
      {"extra repetition", "PID|1||||x~y", "PID|1||||x", "", false,
       "{L, PID-5(2), y, }\n"},
      {"missing component", "PID|1||||AA^BB", "PID|1||||AA", "", false,
       "{L, PID-5.2, BB, }\n"},
      {"trailing component separator", "PID|1||||a^", "PID|1||||a", "", false,
       "{L, PID-5, a^, a}\n"},
      {"trailing component separator strict", "PID|1||||a^", "PID|1||||a", "",
       true, ""},
      {"lone separator", "PID|1||||^", "PID|1||||", "", false,
       "{L, PID-5, ^, }\n"},
      {"lone separator strict", "PID|1||||^", "PID|1||||", "", true, ""},
      {"a^b^ against a^b", "PID|1||||a^b^", "PID|1||||a^b", "", false, ""},
      {"a^b^ against a^b strict", "PID|1||||a^b^", "PID|1||||a^b", "", true,
       ""},
      {"a~ against a", "PID|1||||a~", "PID|1||||a", "", false, ""},
      {"a~ against a strict", "PID|1||||a~", "PID|1||||a", "", true, ""},
      {"values are bytes", "PID|1|a b |A", "PID|1|a b|a", "", false,
       "{L, PID-2, a b , a b}\n{L, PID-3, A, a}\n"},
      {"subcomponents are not split", "PID|1|a&b", "PID|1|a&c", "", false,
       "{L, PID-2, a&b, a&c}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both sides share this header, so any difference comes from the segment under test and the
    // delimiters are the same.
    const std::string head = "MSH|^~\\&|A";
    EXPECT_EQ(compare(msg({head, c.A}), msg({head, c.B}), c.Ignore, c.Strict),
              c.Want);
  }
}

TEST(CompareMessages, HeaderDelimitersComparedWhole) {
  struct Case {
    std::string Name;
    std::vector<std::string> A, B;
    std::string Ignore, Want;
  };
  // MSH-1 and MSH-2 hold the delimiters and are reported unsplit, so only an entry for the whole
  // field hides them; MSH-2.1 has no effect. Other fields are cut with each side's own delimiters:
  // AA^BB equals AA#BB when '^' and '#' are the component separators. The literals with high bytes
  // are broken up because a hex escape takes in every hex digit after it, and "\x80A" would read
  // the A as part of the number.
  const Case cases[] = {
      {"encoding characters",
       {"MSH|^~\\&|A"},
       {"MSH|^~\\&#|A"},
       "",
       "{L, MSH-2, ^~\\&, ^~\\&#}\n"},
      {"MSH-2 suppresses it", {"MSH|^~\\&|A"}, {"MSH|^~\\&#|A"}, "MSH-2", ""},
      {"MSH-2.1 does not",
       {"MSH|^~\\&|A"},
       {"MSH|^~\\&#|A"},
       "MSH-2.1",
       "{L, MSH-2, ^~\\&, ^~\\&#}\n"},
      {"field separator",
       {"MSH|^~\\&|A"},
       {"MSH#^~\\&#A"},
       "",
       "{L, MSH-1, |, #}\n"},
      {"each side its own delimiters",
       {"MSH|^~\\&|A", "PID|1|AA^BB|x~y"},
       {"MSH|#!\\&|A", "PID|1|AA#BB|x!y"},
       "",
       "{L, MSH-2, ^~\\&, #!\\&}\n"},
      {"own field separators",
       {"MSH|^~\\&|A", "PID|1|AA"},
       {"MSH*^~\\&*A", "PID*1*AB"},
       "",
       "{L, MSH-1, |, *}\n{L, PID-2, AA, AB}\n"},
      {"bytes of 0x80 and above",
       {"MSH\x80\xA1\xA2\\&\x80"
        "A",
        "PID\x80"
        "1\x80x\xA1y\xA2z"},
       {"MSH\x80\xA1\xA2\\&\x80"
        "A",
        "PID\x80"
        "1\x80x\xA1q\xA2z"},
       "",
       "{L, PID-2(1).2, y, q}\n"},
      {"equal bytes cut differently",
       {"MSH|^~\\&|A", "PID|1|a^b|c#d"},
       {"MSH|#~\\&|A", "PID|1|a^b|c#d"},
       "MSH",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(compare(msg(c.A), msg(c.B), c.Ignore, false), c.Want);
  }
}

// The location passed in is used as the prefix as it stands: the result says OBX[2] although each
// message holds a single segment. The first repetition has one component and gets no component
// number; the second differs in its second component, giving (2).2.
TEST(CompareSegments, ReportsThroughSink) {
  Parsed a = msg({"OBX|1|NM|GLU||5.5~7^1"});
  Parsed b = msg({"OBX|1|NM|GLU||5.6~7^2"});
  Comparer c(IgnoreSet{}, false);
  std::string got;
  c.compareSegments(
      "OBX[2]", a.Msg, a.Msg.Segments[0], a.D, b.Msg, b.Msg.Segments[0], b.D,
      [&](std::string_view w, std::string_view o, std::string_view n) {
        // The text is copied within the call, as the location view points into a buffer that the
        // next difference overwrites.
        got +=
            std::string(w) + " " + std::string(o) + " " + std::string(n) + "\n";
      });
  EXPECT_EQ(got, "OBX[2]-5(1) 5.5 5.6\nOBX[2]-5(2).2 1 2\n");
}

TEST(SplitTrim, DropsTrailingEmptiesUnlessStrict) {
  struct Case {
    std::string Text;
    bool Strict;
    std::vector<std::string_view> Want;
  };
  // Empty text still splits into one empty item, which strict keeps and trimming drops, leaving
  // none. Only empties at the end are dropped; the one before a in ^a stays, so later items keep
  // their positions.
  const Case cases[] = {
      {"", false, {}},
      {"", true, {""}},
      {"^^", false, {}},
      {"^^", true, {"", "", ""}},
      {"a^b^", false, {"a", "b"}},
      {"a^b^", true, {"a", "b", ""}},
      {"^a", false, {"", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text + (c.Strict ? " strict" : ""));
    Comparer cmp(IgnoreSet{}, c.Strict);
    // The returned views point into c.Text, which has to live until the comparison is done.
    EXPECT_EQ(cmp.splitTrim(c.Text, '^'), c.Want);
  }
}

TEST(IgnoreSet, MatchesAndWholeFields) {
  struct Case {
    std::string List, Seg;
    int64_t Field, Comp;
    bool Match, Whole;
  };
  // Component 0 asks about the whole field and field 0 about the whole segment. PID-5.2 therefore
  // matches component 2 but never the whole field, while PID covers everything below it. An entry
  // typed as pid-5 covers PID, yet no entry covers a segment named pid. In the last case PID-5
  // decides, although the narrower PID-5.2 stands before it.
  const Case cases[] = {
      {"PID", "PID", 0, 0, true, true},
      {"PID", "PID", 5, 2, true, true},
      {"PID-5", "PID", 5, 2, true, true},
      {"PID-5", "PID", 6, 0, false, false},
      {"PID-5.2", "PID", 5, 2, true, false},
      {"PID-5.2", "PID", 5, 1, false, false},
      {"PID-5.2", "PID", 0, 0, false, false},
      {"pid-5", "PID", 5, 0, true, true},
      {"PID", "pid", 0, 0, false, false},
      {"PID-99", "PID", 5, 0, false, false},
      {"", "PID", 0, 0, false, false},
      {"EVN,PID-5.2,PID-5", "PID", 5, 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.List + " " + c.Seg + "-" + std::to_string(c.Field) + "." +
                 std::to_string(c.Comp));
    IgnoreSet ig = ignoreOf(c.List);
    EXPECT_EQ(ig.matches(c.Seg, c.Field, c.Comp), c.Match);
    Comparer cmp(ig, false);
    EXPECT_EQ(cmp.ignoreWholeField(c.Seg, c.Field), c.Whole);
  }
}

TEST(NormalizeWhere, DropsBracketedParts) {
  struct Case {
    std::string In, Want;
  };
  // The expected results fit a running count, raised by an opening bracket and lowered by a
  // closing one of either kind, with text kept only at zero. In A)B(C the count is -1 at B, which
  // is dropped, and back at 0 for C. In A((B)C)D it is still 1 at C. Bytes that are not valid
  // UTF-8 become U+FFFD, and a broken sequence does not swallow the bracket after it: in the case
  // with 0xC3 the '(' still opens and hides the rest.
  const Case cases[] = {
      {"OBX[2]-5(3).1", "OBX-5.1"},
      {"PID-3(2).1", "PID-3.1"},
      {"OBX[3]", "OBX"},
      {"STRUCTURE", "STRUCTURE"},
      {"PID-8", "PID-8"},
      {"A)B(C", "AC"},
      {"A(B]C", "AC"},
      {"A((B)C)D", "AD"},
      {"A(B", "A"},
      {"\xC3\xA9[1]-2", "\xC3\xA9-2"},
      {"Z\xFF-1", "Z\xEF\xBF\xBD-1"},
      {"Z\xC3(-1", "Z\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(normalizeWhere(c.In), c.Want);
  }
}

}  // namespace
}  // namespace segsift
