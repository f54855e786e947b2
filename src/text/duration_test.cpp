/*
 * Checks the conversion between duration text and a signed 64-bit count of nanoseconds, in both
 * directions. Parse results pass through dump, which flattens a value or an error to one string,
 * so a single comparison covers both outcomes. Accepted texts, rejected texts and formatting have
 * their own tables, and the last test feeds formatted text back to the parser to tie the two
 * directions together.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "text/test_parse.h"

namespace segsift {
namespace {

// Units are in nanoseconds and build on one another, so an expected value can mirror its text:
// 2m30s is 2 * kMin + 30 * kSec, or 150000000000.
constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kSec = 1000 * kMs;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The smallest int64_t, not a number of minutes. Its magnitude is one more than kMax, so negative
// rows reach ...808 where positive ones stop at ...807.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// Dumps a parse result as its nanoseconds or its error text, which must go
// with its kind.
std::string dump(const DurationResult& r) {
  // The error goes first because Nanos counts as a result only without one. The text prefix keeps
  // an error from matching a number.
  if (r.Err) return testutil::kindCheckedText(*r.Err);
  return std::to_string(r.Nanos);
}

TEST(ParseDuration, Accepts) {
  struct Case {
    std::string Text;
    int64_t Want;
  };
  // Zero is the one number taken without a unit: "0" and "-0" pass here, while "5" and "00" are
  // rejected below. Fractions are cut, not rounded, so 1.9 nanoseconds gives 1. The long forms at
  // the end sum to exactly kMax and kMin64.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"0.0h", 0},
      {"1ns", 1},
      {"1us", kUs},
      {"1\xC2\xB5s", kUs},  // micro sign
      {"1\xCE\xBCs", kUs},  // Greek small letter mu
      {"100ms", 100 * kMs},
      {"1.5s", 1500 * kMs},
      {"2m30s", 2 * kMin + 30 * kSec},
      {"1h", kHour},
      {"1.5h", 90 * kMin},
      {"+5s", 5 * kSec},
      {"-1.5ms", -1500 * kUs},
      {".5s", 500 * kMs},
      {"5.s", 5 * kSec},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMin + 3 * kSec + 4 * kMs + 5 * kUs + 6},
      {"3s1h", kHour + 3 * kSec},  // any order, repeats allowed
      {"1s1s", 2 * kSec},
      {"0.000000001s", 1},
      {"0.0000000019s", 1},  // digits below a nanosecond are dropped
      {"1.00000000000000000000000000001s", kSec},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin64},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(dump(parseDuration(c.Text)), std::to_string(c.Want));
  }
}

TEST(ParseDuration, Rejects) {
  struct Case {
    std::string Text;
    std::string Want;
  };
  // A sign may stand only at the front, so "1s-1s" fails. The range rows probe the arithmetic:
  // 2562048h is 9223372800 seconds, just past the limit, and the two terms of the last row add up
  // to 2^64, which would wrap to 0 in unsigned 64-bit arithmetic if the sum were not checked.
  const Case cases[] = {
      {"", "error: parse error"},
      {"+", "error: parse error"},
      {"-", "error: parse error"},
      {"00", "error: parse error"},
      {"5", "error: parse error"},
      {"1.5", "error: parse error"},
      {"s", "error: parse error"},
      {".s", "error: parse error"},
      {"-.s", "error: parse error"},
      {"1d", "error: parse error"},
      {"1S", "error: parse error"},
      {"1sec", "error: parse error"},
      {"1 s", "error: parse error"},
      {" 1s", "error: parse error"},
      {"1s ", "error: parse error"},
      {"1s-1s", "error: parse error"},
      {"--1s", "error: parse error"},
      {"1..5s", "error: parse error"},
      {"1_000ms", "error: parse error"},
      {"1\xC2s", "error: parse error"},     // a cut-short micro sign
      {"1\xC2\xB5", "error: parse error"},  // micro sign without the s
      {"9223372036854775808ns", "error: value out of range"},
      {"-9223372036854775809ns", "error: value out of range"},
      {"99999999999999999999ns", "error: value out of range"},
      {"2562048h", "error: value out of range"},
      {"2562047h47m16.854775808s", "error: value out of range"},
      {"5000000h5000000h", "error: value out of range"},
      {"-9223372036854775808ns9223372036854775808ns",
       "error: value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(dump(parseDuration(c.Text)), c.Want);
  }
}

TEST(FormatDuration, Canonical) {
  struct Case {
    int64_t Nanos;
    std::string Want;
  };
  // Below one second a single unit carries the fraction, and 999'999'999 stays in ms instead of
  // rounding up to 1s. Once a larger unit appears the smaller ones follow even when zero, as in
  // 1h0m0s. Microseconds are written with the micro sign, not "us".
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {kUs, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {1001, "1.001\xC2\xB5s"},
      {999'999, "999.999\xC2\xB5s"},
      {kMs, "1ms"},
      {1500 * kUs, "1.5ms"},
      {100 * kMs, "100ms"},
      {999'999'999, "999.999999ms"},
      {kSec, "1s"},
      {30 * kSec, "30s"},
      {kSec + 1, "1.000000001s"},
      {2 * kMin + 30 * kSec, "2m30s"},
      {kMin + 500 * kMs, "1m0.5s"},
      {kHour, "1h0m0s"},
      {kHour + kSec, "1h0m1s"},
      {26 * kHour + 3 * kMin, "26h3m0s"},
      {-kSec, "-1s"},
      {-1500 * kUs, "-1.5ms"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin64, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Nanos);
    EXPECT_EQ(formatDuration(c.Nanos), c.Want);
  }
}

// Starts from values, not texts, because several texts can mean one duration: "3s1h" would not
// come back in the same form. kMin64 is the hard case, as the parser must accept a magnitude that
// no positive int64_t can hold.
TEST(FormatDuration, ParsesBack) {
  const int64_t values[] = {1,          999,          kUs + 1, 1500 * kUs,
                            kSec + 1,   90 * kMin,    kMax,    kMin64,
                            -kHour - 1, 3 * kHour + 7};
  for (int64_t v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(dump(parseDuration(formatDuration(v))), std::to_string(v));
  }
}

}  // namespace
}  // namespace segsift
