/*
 * Converts between duration text such as "1h30m" and signed 64-bit nanoseconds. Parsing adds up
 * number and unit pairs as an unsigned magnitude and applies the sign last; each step is checked
 * before it could wrap. Formatting also works on the magnitude, with one unit below a second and
 * hours, minutes and seconds above.
 */
#include "text/text.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace segsift {
namespace {

// One more than the largest positive value, since a negative duration may reach it. Whether it is
// allowed depends on the sign, so that is settled at the end of parseDuration.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

constexpr int64_t kMicrosecond = 1000;
constexpr int64_t kMillisecond = 1000 * kMicrosecond;
constexpr int64_t kSecond = 1000 * kMillisecond;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

DurationResult parseFailure() {
  return {0, Error{"parse error", ErrorKind::Parse}};
}
DurationResult rangeFailure() {
  return {0, Error{"value out of range", ErrorKind::OutOfRange}};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the nanoseconds per unit, or 0 for an unknown unit. The micro
// sign (U+00B5) and the Greek mu (U+03BC) both stand for micro.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

// Appends v in decimal.
void appendInt(std::string& out, uint64_t v) {
  // The largest 64-bit value has 20 digits.
  char digits[20];
  int n = 0;
  // Runs at least once, so that 0 gives one digit.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0)
    out.push_back(digits[--n]);
}

// Splits v into whole units of 10^prec and appends the fraction ('.' and
// digits without trailing zeros, nothing when the fraction is zero); returns
// the whole part.
uint64_t appendFraction(std::string& frac, uint64_t v, int prec) {
  // Limits prec to 9, the digits of a nanosecond fraction of a second.
  char digits[9];
  bool any = false;
  int n = 0;
  for (int i = 0; i < prec; i++) {
    unsigned d = static_cast<unsigned>(v % 10);
    // Digits come lowest first, so zeros seen before the first nonzero digit are the trailing
    // ones. For 1'500'000 and prec 6, five zeros are dropped, ".5" is appended and 1 is returned.
    any = any || d != 0;
    if (any) digits[n++] = static_cast<char>('0' + d);
    v /= 10;
  }
  if (n > 0) {
    frac.push_back('.');
    while (n > 0)
      frac.push_back(digits[--n]);
  }
  return v;
}

}  // namespace

DurationResult parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return {0, std::nullopt};
  if (s.empty()) return parseFailure();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return parseFailure();

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // Tested before multiplying, so that the product with one more digit still fits in 64
      // unsigned bits; the second test then applies the exact limit.
      if (whole > kMaxMagnitude / 10) return rangeFailure();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return rangeFailure();
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction digits beyond what 63 bits hold add no precision and are
    // skipped rather than rejected.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      for (i = 0; i < s.size() && isDigit(s[i]); i++) {
        // Goes on consuming digits, so that the unit is still found after them. Neither frac nor
        // scale changes any more, which keeps their ratio right.
        if (full) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          full = true;
          continue;
        }
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kMaxMagnitude) {
          full = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // A digit is needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return parseFailure();

    // The unit runs up to the next digit or point. A sign inside the text therefore becomes part
    // of the unit, and "1h-5m" fails on the unknown unit "h-".
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); i++) {
    }
    if (i == 0) return parseFailure();
    uint64_t unit = unitNanos(s.substr(0, i));
    s.remove_prefix(i);
    if (unit == 0) return parseFailure();

    if (whole > kMaxMagnitude / unit) return rangeFailure();
    whole *= unit;
    if (frac > 0) {
      // Doubles keep fractions of an hour exact to the nanosecond.
      whole += static_cast<uint64_t>(static_cast<double>(frac) *
                                     (static_cast<double>(unit) / scale));
      if (whole > kMaxMagnitude) return rangeFailure();
    }
    // Checked before adding: two numbers of 2^63 each would wrap to 0.
    if (whole > kMaxMagnitude - total) return rangeFailure();
    total += whole;
  }
  // Negated while unsigned, because a total of 2^63 has no positive int64_t; it becomes INT64_MIN.
  if (neg) return {static_cast<int64_t>(0 - total), std::nullopt};
  if (total > kMaxMagnitude - 1) return rangeFailure();
  return {static_cast<int64_t>(total), std::nullopt};
}

std::string formatDuration(int64_t nanos) {
  if (nanos == 0) return "0s";
  uint64_t u = static_cast<uint64_t>(nanos);
  // Unsigned negation gives the right magnitude for INT64_MIN too.
  if (nanos < 0) u = 0 - u;

  std::string out;
  if (nanos < 0) out.push_back('-');
  std::string frac;
  if (u < static_cast<uint64_t>(kSecond)) {
    std::string_view unit = "ms";
    int prec = 6;
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      unit = "ns";
      prec = 0;
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      unit = "\xC2\xB5s";
      prec = 3;
    }
    appendInt(out, appendFraction(frac, u, prec));
    out += frac;
    out += unit;
    return out;
  }

  // For 90'500'000'000 this leaves ".5" in frac and 90 in secs, which prints as "1m30.5s".
  uint64_t secs = appendFraction(frac, u, 9);
  uint64_t mins = secs / 60;
  uint64_t hours = mins / 60;
  if (hours > 0) {
    appendInt(out, hours);
    out.push_back('h');
  }
  // mins is the total, not the rest after hours, so a full hour still prints its zero minutes:
  // "1h0m0s".
  if (mins > 0) {
    appendInt(out, mins % 60);
    out.push_back('m');
  }
  appendInt(out, secs % 60);
  out += frac;
  out.push_back('s');
  return out;
}

}  // namespace segsift
