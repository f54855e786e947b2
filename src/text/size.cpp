/*
 * Converts between byte counts and decimal text with an optional binary unit, using one table for
 * both directions.
 */
#include "text/text.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace segsift {
namespace {

struct Unit {
  std::string_view Name;
  int64_t Bytes;
};

// Kept largest first, because formatSize takes the first unit that divides the count.
constexpr Unit kUnits[] = {
    {"GiB", int64_t{1} << 30},
    {"MiB", int64_t{1} << 20},
    {"KiB", int64_t{1} << 10},
};

}  // namespace

SizeResult parseSize(std::string_view s) {
  int64_t scale = 1;
  for (const Unit& u : kUnits) {
    // The strict comparison leaves something before the unit; "GiB" alone keeps its letters and
    // fails as a non-digit.
    if (s.size() > u.Name.size() &&
        s.substr(s.size() - u.Name.size()) == u.Name) {
      scale = u.Bytes;
      s.remove_suffix(u.Name.size());
      break;
    }
  }
  if (s.empty()) return {0, Error{"parse error", ErrorKind::Parse}};
  int64_t n = 0;
  bool tooBig = false;
  for (char c : s) {
    if (c < '0' || c > '9') return {0, Error{"parse error", ErrorKind::Parse}};
    int64_t d = c - '0';
    // Scanning goes on after an overflow, so a later bad character still gives a parse error.
    if (n > (INT64_MAX - d) / 10) tooBig = true;
    if (!tooBig) n = n * 10 + d;
  }
  // Dividing the limit avoids overflowing the product: for GiB the largest n is 8589934591.
  if (tooBig || n > INT64_MAX / scale)
    return {0, Error{"value out of range", ErrorKind::OutOfRange}};
  return {n * scale, std::nullopt};
}

std::string formatSize(int64_t bytes) {
  // Zero divides by every unit and would otherwise print as 0GiB.
  if (bytes != 0) {
    for (const Unit& u : kUnits) {
      if (bytes % u.Bytes == 0)
        return std::to_string(bytes / u.Bytes) + std::string(u.Name);
    }
  }
  return std::to_string(bytes);
}

}  // namespace segsift
