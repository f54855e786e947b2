// Gives the input as the value of an integer and of a duration option and
// checks what the option parser makes of it against a reference model: a
// plain reading of the forms, with exact wide arithmetic in place of the
// parser's overflow checks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "fuzz_check.h"
#include "text/text.h"

namespace {

using segsift::ErrorKind;
using segsift::MaybeError;
using segsift::OptionSet;

enum class Verdict { Ok, Syntax, Range };

struct IntModel {
  Verdict V = Verdict::Syntax;
  int64_t Value = 0;
};

constexpr unsigned __int128 kU64Max = UINT64_MAX;
constexpr unsigned __int128 kTwo63 = static_cast<unsigned __int128>(1) << 63;

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

// An optional sign; a base prefix 0b, 0o or 0x (either case) before at
// least one more byte, or else a leading 0 for octal; digits of the base,
// with single underscores between digits (the prefix counts as one). The
// magnitude is checked as the digits come: once it passes 2^64 - 1 the
// value is out of range, whatever follows; the underscores are judged
// after all digits.
IntModel modelInt(std::string_view s) {
  IntModel m;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return m;
  unsigned base = 10;
  bool prefixed = false;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? s[1] : '\0';
    if (p == 'b' || p == 'B' || p == 'o' || p == 'O' || p == 'x' || p == 'X') {
      base = p == 'b' || p == 'B' ? 2 : p == 'o' || p == 'O' ? 8 : 16;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;  // the 0 itself stays a digit
    }
  }
  unsigned __int128 n = 0;
  bool under = false;
  for (char c : s) {
    if (c == '_') {
      under = true;
      continue;
    }
    int d = digitValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return m;
    n = n * base + static_cast<unsigned>(d);
    if (n > kU64Max) {
      m.V = Verdict::Range;
      return m;
    }
  }
  if (under) {
    bool lastDigit = prefixed;  // the prefix counts as a digit
    bool sawAny = prefixed;
    for (char c : s) {
      if (c == '_') {
        if (!lastDigit) return m;
        lastDigit = false;
        continue;
      }
      lastDigit = true;
      sawAny = true;
    }
    if (!lastDigit || !sawAny) return m;
  }
  if (neg ? n > kTwo63 : n >= kTwo63) {
    m.V = Verdict::Range;
    return m;
  }
  m.V = Verdict::Ok;
  m.Value = neg ? static_cast<int64_t>(-static_cast<__int128>(n))
                : static_cast<int64_t>(n);
  return m;
}

struct DurationModel {
  bool Ok = false;
  int64_t Value = 0;
  int64_t Slack = 0;  // how far the parser's rounding may stray
  bool NearLimit = false;
};

unsigned __int128 unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60000000000ull;
  if (u == "h") return 3600000000000ull;
  return 0;
}

// An optional sign, then "0" alone or one or more terms: digits with an
// optional fraction (a digit on at least one side of the point) and a unit.
// The total is exact; the parser reads fractions through a double, so it
// may differ by a nanosecond or so per fraction.
DurationModel modelDuration(std::string_view s) {
  DurationModel m;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    m.Ok = true;
    return m;
  }
  if (s.empty()) return m;
  const unsigned __int128 limit = neg ? kTwo63 : kTwo63 - 1;
  unsigned __int128 total = 0;
  while (!s.empty()) {
    size_t i = 0;
    unsigned __int128 whole = 0;
    bool big = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      if (whole > kTwo63) {
        big = true;
        whole = kTwo63 + 1;
      }
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    unsigned __int128 frac = 0;  // the first 19 fraction digits
    unsigned __int128 scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      for (i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        if (i < 19) {
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return m;
    for (i = 0; i < s.size() && s[i] != '.' && (s[i] < '0' || s[i] > '9');
         i++) {
    }
    unsigned __int128 unit = unitOf(s.substr(0, i));
    if (unit == 0) return m;
    s.remove_prefix(i);
    if (big) return m;
    total += whole * unit + frac * unit / scale;
    if (frac != 0) m.Slack += 2;
  }
  if (total + static_cast<unsigned __int128>(m.Slack) > limit) {
    m.NearLimit = total <= limit + static_cast<unsigned __int128>(m.Slack);
    if (!m.NearLimit) return m;
  }
  m.Ok = true;
  m.Value = neg ? static_cast<int64_t>(-static_cast<__int128>(total))
                : static_cast<int64_t>(total);
  return m;
}

OptionSet valueSet() {
  OptionSet set{"send", {}, {}};
  segsift::addInt(set, "port", 5000, "target port");
  segsift::addDuration(set, "timeout", 7, "ACK timeout");
  return set;
}

std::string rejected(std::string_view value, std::string_view name,
                     std::string_view reason) {
  return "invalid value " + segsift::quote(value) + " for flag -" +
         std::string(name) + ": " + std::string(reason);
}

void checkInt(const std::string& value) {
  IntModel want = modelInt(value);
  OptionSet set = valueSet();
  MaybeError err = segsift::parseWords(set, {"-port=" + value});
  switch (want.V) {
    case Verdict::Ok:
      FUZZ_CHECK(!err);
      FUZZ_CHECK(segsift::intOpt(set, "port") == want.Value);
      break;
    case Verdict::Syntax:
      FUZZ_CHECK(err && err->Kind == ErrorKind::Usage);
      FUZZ_CHECK(err->Msg == rejected(value, "port", "parse error"));
      break;
    case Verdict::Range:
      FUZZ_CHECK(err && err->Kind == ErrorKind::Usage);
      FUZZ_CHECK(err->Msg == rejected(value, "port", "value out of range"));
      break;
  }
}

void checkDuration(const std::string& value) {
  DurationModel want = modelDuration(value);
  OptionSet set = valueSet();
  MaybeError err = segsift::parseWords(set, {"-timeout=" + value});
  if (want.NearLimit) return;  // rounding decides; nothing to compare
  if (!want.Ok) {
    FUZZ_CHECK(err && err->Kind == ErrorKind::Usage);
    // A duration that does not fit is a parse error to the user too.
    FUZZ_CHECK(err->Msg == rejected(value, "timeout", "parse error"));
    return;
  }
  FUZZ_CHECK(!err);
  int64_t got = segsift::durationOpt(set, "timeout");
  __int128 diff = static_cast<__int128>(got) - want.Value;
  if (diff < 0) diff = -diff;
  FUZZ_CHECK(diff <= want.Slack);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  checkInt(value);
  checkDuration(value);
  return 0;
}
