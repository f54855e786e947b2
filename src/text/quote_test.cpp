/*
 * Pins the exact literal produced for plain text, control characters, the edges of what counts as
 * printable, and malformed UTF-8. The tables hand their rows to one shared check, which runs both
 * the returning and the appending function against the same expected text. Expected strings hold
 * raw bytes where a character is copied and doubled backslashes where an escape is written.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace segsift {
namespace {

struct Case {
  std::string in;
  std::string want;
};

void check(const Case& c) {
  SCOPED_TRACE(c.in);
  EXPECT_EQ(quote(c.in), c.want);
  // Starting from a non-empty string shows that appending keeps what is already there.
  std::string out = "x";
  appendQuoted(out, c.in);
  EXPECT_EQ(out, "x" + c.want);
}

TEST(Quote, PlainAndQuotesAndBackslashes) {
  const Case cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {" ", "\" \""},
      {"~!#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}",
       "\"~!#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}\""},
      {"\"", "\"\\\"\""},
      {"\\", "\"\\\\\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"PID-X", "\"PID-X\""},
  };
  for (const Case& c : cases) {
    check(c);
  }
}

TEST(Quote, ControlCharacters) {
  // The NUL row builds its string by count, because a string made from a plain literal would end
  // at the NUL and test empty input. NUL has no short escape here and comes out as \x00.
  const Case cases[] = {
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string(1, '\0'), "\"\\x00\""},
      {"\x01\x06\x0e\x1b\x1f", "\"\\x01\\x06\\x0e\\x1b\\x1f\""},
      {"\x7f", "\"\\x7f\""},
      {"MSH|A\rPID|1\n", "\"MSH|A\\rPID|1\\n\""},
  };
  for (const Case& c : cases) {
    check(c);
  }
}

TEST(Quote, BoundariesOfPrintable) {
  const Case cases[] = {
      {"\x7e", "\"~\""},
      {"\xc2\x80", "\"\\u0080\""},                   // U+0080
      {"\xc2\x9f", "\"\\u009f\""},                   // U+009F
      {"\xc2\xa0", "\"\\u00a0\""},                   // U+00A0 no-break space
      {"\xc2\xa1", "\"\xc2\xa1\""},                  // U+00A1
      {"\xc2\xac", "\"\xc2\xac\""},                  // U+00AC
      {"\xc2\xad", "\"\\u00ad\""},                   // U+00AD soft hyphen
      {"\xc2\xae", "\"\xc2\xae\""},                  // U+00AE
      {"\xc3\xbf", "\"\xc3\xbf\""},                  // U+00FF
      {"\xc4\x80", "\"\xc4\x80\""},                  // U+0100 letter
      {"\xcc\x81", "\"\xcc\x81\""},                  // U+0301 mark
      {"\xd9\xa3", "\"\xd9\xa3\""},                  // U+0663 digit
      {"\xe2\x80\x94", "\"\xe2\x80\x94\""},          // U+2014 punctuation
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},          // U+20AC symbol
      {"\xe2\x80\xa8", "\"\\u2028\""},               // U+2028 line separator
      {"\xe2\x80\x8b", "\"\\u200b\""},               // U+200B format
      {"\xe3\x80\x80", "\"\\u3000\""},               // U+3000 space
      {"\xef\xbb\xbf", "\"\\ufeff\""},               // U+FEFF byte-order mark
      {"\xee\x80\x80", "\"\\ue000\""},               // U+E000 private use
      {"\xcd\xb8", "\"\\u0378\""},                   // U+0378 unassigned
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD
      {"\xef\xbf\xbf", "\"\\uffff\""},               // U+FFFF
      {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},  // U+10000 letter
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600 symbol
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},       // U+E0001 format
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},       // U+10FFFF
  };
  for (const Case& c : cases) {
    check(c);
  }
}

TEST(Quote, InvalidSequencesByteByByte) {
  const Case cases[] = {
      {"\x80", "\"\\x80\""},
      {"\xbf", "\"\\xbf\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc0\x80", "\"\\xc0\\x80\""},           // over-long NUL
      {"\xc1\xbf", "\"\\xc1\\xbf\""},           // over-long U+007F
      {"\xe0\x80\x80", "\"\\xe0\\x80\\x80\""},  // over-long
      {"\xe0\x9f\xbf", "\"\\xe0\\x9f\\xbf\""},  // over-long U+07FF
      {"\xf0\x80\x80\x80", "\"\\xf0\\x80\\x80\\x80\""},
      {"\xf0\x8f\xbf\xbf", "\"\\xf0\\x8f\\xbf\\xbf\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // U+D800
      {"\xed\xbf\xbf", "\"\\xed\\xbf\\xbf\""},           // U+DFFF
      {"\xed\x9f\xbf", "\"\\ud7ff\""},                   // U+D7FF is valid
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // U+110000
      {"\xf5\x80\x80\x80", "\"\\xf5\\x80\\x80\\x80\""},
      {"\xf8\x88\x80\x80\x80", "\"\\xf8\\x88\\x80\\x80\\x80\""},
  };
  for (const Case& c : cases) {
    check(c);
  }
}

TEST(Quote, TruncatedSequences) {
  // Some literals are split because a hex escape takes in every hex digit after it: "\xc3A" would
  // be read as one escape. A character after a cut-short sequence must survive, so the x is copied
  // and the quote after F0 9F 98 still gets its backslash.
  const Case cases[] = {
      {"\xc3", "\"\\xc3\""},
      {"\xc3"
       "A",
       "\"\\xc3A\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {"\xe2\x82"
       "x\xe2\x82\xac",
       "\"\\xe2\\x82x\xe2\x82\xac\""},
      {"\xf0\x9f\x98", "\"\\xf0\\x9f\\x98\""},
      {"\xf0\x9f\x98\"", "\"\\xf0\\x9f\\x98\\\"\""},
      // The reading goes on at the next byte, which may begin a sequence.
      {"\xe2\xc3\xa9", "\"\\xe2\xc3\xa9\""},
      {"a\xc3\xa9\xc3", "\"a\xc3\xa9\\xc3\""},
  };
  for (const Case& c : cases) {
    check(c);
  }
}

}  // namespace
}  // namespace segsift
