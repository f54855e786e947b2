/*
 * Checks byteText and clockText, which format the numbers of the progress line, at the values
 * where their unit or layout changes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cli/cli.h"

namespace segsift {
namespace {

// The unit is chosen before rounding, so one byte under 1 MiB prints as 1024.0 KiB. TiB is the
// last unit, hence 2048.0 TiB.
TEST(Progress, ByteText) {
  struct Case {
    uint64_t bytes;
    std::string want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {uint64_t{1024} * 1024 - 1, "1024.0 KiB"},
      {uint64_t{1024} * 1024, "1.0 MiB"},
      {uint64_t{5} * 1024 * 1024 * 1024 / 2, "2.5 GiB"},
      {uint64_t{3} << 40, "3.0 TiB"},
      {uint64_t{2048} << 40, "2048.0 TiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(byteText(c.bytes), c.want);
  }
}

// Negative time shows as 0:00. Hours appear from 3600 seconds on and may grow past two digits.
TEST(Progress, ClockText) {
  struct Case {
    int64_t seconds;
    std::string want;
  };
  const Case cases[] = {
      {-5, "0:00"},      {0, "0:00"},           {9, "0:09"},
      {61, "1:01"},      {3599, "59:59"},       {3600, "1:00:00"},
      {3661, "1:01:01"}, {360000, "100:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(clockText(c.seconds), c.want);
  }
}

}  // namespace
}  // namespace segsift
