/*
 * Exercises the UTF-8 helpers at the edges of each encoded length and on malformed bytes. Decoding
 * is checked by itself first, then used to read back what the encoder wrote. The width and padding
 * tests confirm that text is measured in characters, with an invalid byte counting as one.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace segsift {
namespace {

TEST(DecodeUtf8, Sequences) {
  struct Case {
    std::string in;
    size_t at;
    char32_t cp;
    size_t len;
    bool valid;
  };
  // The valid rows hold the first or last code point of a length, or a neighbour of the surrogate
  // range. Starting at index 1 of C3 A9 lands on a continuation byte, which is invalid alone. In
  // the last rows a later byte is wrong, yet Len is still 1, so a caller resumes right after the
  // first byte.
  const Case cases[] = {
      {"A", 0, 'A', 1, true},
      {std::string(1, '\0'), 0, 0, 1, true},
      {"\x7f", 0, 0x7F, 1, true},
      {"\xc2\x80", 0, 0x80, 2, true},
      {"\xdf\xbf", 0, 0x7FF, 2, true},
      {"\xe0\xa0\x80", 0, 0x800, 3, true},
      {"\xed\x9f\xbf", 0, 0xD7FF, 3, true},
      {"\xee\x80\x80", 0, 0xE000, 3, true},
      {"\xef\xbf\xbf", 0, 0xFFFF, 3, true},
      {"\xf0\x90\x80\x80", 0, 0x10000, 4, true},
      {"\xf4\x8f\xbf\xbf", 0, 0x10FFFF, 4, true},
      {"x\xc3\xa9", 1, 0xE9, 2, true},
      {"\xc3\xa9", 1, 0, 1, false},
      {"\x80", 0, 0, 1, false},
      {"\xc0\x80", 0, 0, 1, false},
      {"\xc1\xbf", 0, 0, 1, false},
      {"\xe0\x9f\xbf", 0, 0, 1, false},
      {"\xed\xa0\x80", 0, 0, 1, false},
      {"\xf0\x8f\xbf\xbf", 0, 0, 1, false},
      {"\xf4\x90\x80\x80", 0, 0, 1, false},
      {"\xf5\x80\x80\x80", 0, 0, 1, false},
      {"\xff", 0, 0, 1, false},
      {"\xc3", 0, 0, 1, false},
      {"\xe2\x82", 0, 0, 1, false},
      {"\xf0\x9f\x98", 0, 0, 1, false},
      {"\xe2\x82"
       "A",
       0, 0, 1, false},
      {"\xe2"
       "A\xac",
       0, 0, 1, false},
      {"\xf0\x9f\x98\xc0", 0, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << testing::PrintToString(c.in) << " at " << c.at);
    const Utf8Char got = decodeUtf8(c.in, c.at);
    EXPECT_EQ(got.Valid, c.valid);
    EXPECT_EQ(got.Len, c.len);
    // For invalid input only Valid and Len are pinned, not the code point.
    if (c.valid) {
      EXPECT_EQ(static_cast<uint32_t>(got.Cp), static_cast<uint32_t>(c.cp));
    }
  }
}

TEST(AppendUtf8, EncodesAndDecodesBack) {
  struct Case {
    char32_t cp;
    std::string want;
  };
  // Pairs such as 0x7F and 0x80, or 0xFFFF and 0x10000, straddle the points where the encoding
  // grows by a byte.
  const Case cases[] = {
      {0, std::string(1, '\0')},
      {'A', "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFD, "\xef\xbf\xbd"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    std::string out = "x";
    appendUtf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.want);
    // Index 1 skips the "x" that was there before the append.
    const Utf8Char back = decodeUtf8(out, 1);
    EXPECT_TRUE(back.Valid);
    EXPECT_EQ(static_cast<uint32_t>(back.Cp), static_cast<uint32_t>(c.cp));
    EXPECT_EQ(back.Len, c.want.size());
  }
}

TEST(Utf8Width, CountsCharactersAndInvalidBytes) {
  struct Case {
    std::string in;
    size_t want;
  };
  // E2 82 is cut short and counts as two, and the encoded surrogate ED A0 80 as three, since its
  // bytes fail one by one.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9t\xc3\xa9", 3},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", 2},
      {"\xff\xfe", 2},
      {"\xe2\x82", 2},
      {"\xed\xa0\x80", 3},
      {"a\xc3", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8Width(c.in), c.want);
  }
}

TEST(AppendPadded, PadsToCharacters) {
  struct Case {
    std::string in;
    size_t width;
    std::string want;
  };
  // The accented row is five bytes but three characters, so width 5 adds two blanks; counting
  // bytes would add none. Text at or over the width is neither padded nor cut.
  const Case cases[] = {
      {"", 3, "   "},
      {"ab", 5, "ab   "},
      {"PID-3.1", 18, "PID-3.1           "},
      {"\xc3\xa9t\xc3\xa9", 5, "\xc3\xa9t\xc3\xa9  "},
      {"\xff", 3, "\xff  "},
      {"abcdef", 3, "abcdef"},
      {"abc", 3, "abc"},
      {"abc", 0, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "<";
    appendPadded(out, c.in, c.width);
    EXPECT_EQ(out, "<" + c.want);
  }
}

}  // namespace
}  // namespace segsift
