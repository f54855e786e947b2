/*
 * Checks size parsing and formatting against tables of text and byte counts. Parse results are
 * compared as strings through dump, so accepted and rejected inputs share one table, and each
 * formatted size is also parsed back.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "text/test_parse.h"

namespace segsift {
namespace {

// Dumps a parse result as its bytes or its error text, which must go with
// its kind.
std::string dump(const SizeResult& r) {
  if (r.Err) return testutil::kindCheckedText(*r.Err);
  return std::to_string(r.Bytes);
}

TEST(ParseSize, BytesAndUnits) {
  struct Case {
    std::string Text, Want;
  };
  // Leading zeros are allowed and do not mean octal. 8589934591GiB is 2^63 - 2^30 and fits, while
  // one GiB more is exactly 2^63 and does not. In "1KiBKiB" one unit is removed and the K left
  // behind is not a digit.
  const Case cases[] = {
      {"0", "0"},
      {"4096", "4096"},
      {"007", "7"},
      {"1KiB", "1024"},
      {"512KiB", "524288"},
      {"64MiB", "67108864"},
      {"1GiB", "1073741824"},
      {"0GiB", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"8589934591GiB", "9223372035781033984"},
      {"", "error: parse error"},
      {"GiB", "error: parse error"},
      {"-1", "error: parse error"},
      {"+1", "error: parse error"},
      {"1.5GiB", "error: parse error"},
      {"1 GiB", "error: parse error"},
      {"1gib", "error: parse error"},
      {"1GB", "error: parse error"},
      {"1G", "error: parse error"},
      {"1_000", "error: parse error"},
      {"0x10", "error: parse error"},
      {"1KiBKiB", "error: parse error"},
      {"9223372036854775808", "error: value out of range"},
      {"99999999999999999999999", "error: value out of range"},
      {"8589934592GiB", "error: value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(dump(parseSize(c.Text)), c.Want);
  }
}

TEST(FormatSize, LargestUnitThatDivides) {
  struct Case {
    int64_t Bytes;
    std::string Want;
  };
  // A unit is used only when nothing is lost: 1536 * 1024 is one and a half MiB, so it stays in
  // KiB, and one byte over a GiB falls back to plain digits.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {1000, "1000"},
      {1024, "1KiB"},
      {int64_t{1536} * 1024, "1536KiB"},
      {int64_t{64} << 20, "64MiB"},
      {int64_t{1} << 30, "1GiB"},
      {int64_t{3} << 30, "3GiB"},
      {(int64_t{1} << 30) + 1, "1073741825"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Bytes);
    std::string text = formatSize(c.Bytes);
    EXPECT_EQ(text, c.Want);
    // The text must also read back to the same count, which would expose a unit whose scale
    // differed between the two directions.
    EXPECT_EQ(dump(parseSize(text)), std::to_string(c.Bytes));
  }
}

}  // namespace
}  // namespace segsift
