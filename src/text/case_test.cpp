#include "text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace segsift {
namespace {

TEST(CaseMapping, SimpleMappings) {
  struct Case {
    std::string in;
    std::string upper;
    std::string lower;
  };
  const Case cases[] = {
      {"", "", ""},
      {"pid-3.1", "PID-3.1", "pid-3.1"},
      {"MiXeD 09_-", "MIXED 09_-", "mixed 09_-"},
      {"\xc3\xa9\xc3\x89", "\xc3\x89\xc3\x89", "\xc3\xa9\xc3\xa9"},  // é É
      {"\xc3\x9f", "\xc3\x9f", "\xc3\x9f"},  // ß has no simple upper case
      {"\xc5\xbf", "S", "\xc5\xbf"},         // long s upper-cases to S
      {"\xc4\xb0", "\xc4\xb0", "i"},         // İ lower-cases to i alone
      {"\xc4\xb1", "I", "\xc4\xb1"},         // dotless ı
      {"\xce\xa3\xcf\x83\xcf\x82", "\xce\xa3\xce\xa3\xce\xa3",
       "\xcf\x83\xcf\x83\xcf\x82"},                      // Σσς
      {"\xef\xac\x81", "\xef\xac\x81", "\xef\xac\x81"},  // ﬁ ligature
      {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret
      {"\xe2\x84\xaa", "\xe2\x84\xaa", "k"},  // Kelvin sign
      // Invalid bytes pass through untouched.
      {"a\xff"
       "b\xc3",
       "A\xff"
       "B\xc3",
       "a\xff"
       "b\xc3"},
      {"\xed\xa0\x80x", "\xed\xa0\x80X", "\xed\xa0\x80x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toUpper(c.in), c.upper);
    EXPECT_EQ(toLower(c.in), c.lower);
  }
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {" a b ", "a b"},
      {"\t\n\v\f\r a\r\n", "a"},
      {"\xc2\x85"
       "a\xc2\xa0",
       "a"},  // U+0085, U+00A0
      {"\xe3\x80\x80"
       "a\xe2\x80\xa8\xe2\x80\xa9",
       "a"},  // U+3000 U+2028/9
      {"\xe1\x9a\x80"
       "a\xe2\x80\x8a",
       "a"},  // U+1680, U+200A
      // Zero-width space and the byte-order mark are not white space.
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},
      {"\xef\xbb\xbf"
       "a ",
       "\xef\xbb\xbf"
       "a"},
      {"\x1c"
       "a\x1f",
       "\x1c"
       "a\x1f"},
      {"\xff ", "\xff"},
      {" \xa0", "\xa0"},
      {"a\xc2", "a\xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace segsift
