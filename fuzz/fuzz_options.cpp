// Parses the input, cut at NUL bytes into words, with option sets like those
// of the commands, checking operands, error lines, values that print back to
// the same value, and the listing.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/cli.h"
#include "fuzz_check.h"
#include "text/text.h"

namespace {

using segsift::ErrorKind;
using segsift::MaybeError;
using segsift::OptionSet;
using segsift::OptKind;

// Covers the Text and Switch kinds, with one non-empty text default and two empty ones, so the
// listing runs both with and without a default suffix.
OptionSet compareSet() {
  OptionSet set{"compare", {}, {}};
  segsift::addText(set, "ignore", "MSH-7,MSH-10", "comma list to ignore");
  segsift::addText(set, "key", "", "match messages by field value");
  segsift::addSwitch(set, "strict", "treat trailing empty delimiters");
  segsift::addSwitch(set, "quiet", "summary only");
  segsift::addText(set, "csv", "", "also write differences to CSV file");
  return set;
}

// Covers Int, Duration and Switch. checkDecimalPort also builds this set and needs "port" to stay
// an Int option in it.
OptionSet sendSet() {
  OptionSet set{"send", {}, {}};
  segsift::addText(set, "host", "localhost", "target host");
  segsift::addInt(set, "port", 5000, "target port");
  segsift::addDuration(set, "delay", 0, "pause between messages");
  segsift::addSwitch(set, "noack", "don't wait for ACK");
  // Durations are held in nanoseconds, so this default is five seconds.
  segsift::addDuration(set, "timeout", 5'000'000'000, "ACK timeout");
  segsift::addSwitch(set, "v", "one-letter switch");
  return set;
}

// Covers Size with defaults of 1073741824 and 67108864 bytes, and with a zero that the listing
// leaves out.
OptionSet captureSet() {
  OptionSet set{"capture", {}, {}};
  segsift::addSize(set, "max-buffered", int64_t{1} << 30, "memory budget");
  segsift::addSize(set, "max-message", int64_t{64} << 20, "largest block");
  segsift::addSize(set, "z", 0, "a size at its zero value");
  segsift::addSwitch(set, "sync", "flush before the ACK");
  return set;
}

// substr cuts the count to what s holds, so an s shorter than p compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Parses '-name=value' into a fresh set and returns that option.
segsift::Option reparsed(OptionSet (*make)(), const std::string& name,
                         const std::string& value) {
  // A fresh set starts at the defaults, so the option returned reflects this one word and nothing
  // parsed before it.
  OptionSet again = make();
  // The '=' form works for every kind, since a switch never takes the following word as its value.
  // The split is at the first '=', so the value may hold more of them.
  MaybeError err = segsift::parseWords(again, {"-" + name + "=" + value});
  FUZZ_CHECK(!err);
  FUZZ_CHECK(again.Operands.empty());
  for (const segsift::Option& o : again.Options) {
    if (o.Name == name) return o;
  }
  FUZZ_CHECK(false);
  return {};
}

void checkSet(OptionSet (*make)(), const std::vector<std::string>& words) {
  OptionSet set = make();
  MaybeError err = segsift::parseWords(set, words);
  // The listing is built before the error is looked at, because it must be well formed whether or
  // not the parse succeeded.
  std::string listing = segsift::optionListing(set);
  FUZZ_CHECK(startsWith(listing, "Usage of " + set.Name + ":\n"));
  FUZZ_CHECK(listing.back() == '\n');

  if (err && err->Kind == ErrorKind::Help) return;
  if (err) {
    FUZZ_CHECK(err->Kind == ErrorKind::Usage);
    const std::string& line = err->Msg;
    // These are the five line openings parseWords can produce. Only the openings are compared, as
    // the rest carries words from the input.
    FUZZ_CHECK(startsWith(line, "bad flag syntax: ") ||
               startsWith(line, "flag provided but not defined: -") ||
               startsWith(line, "invalid boolean value ") ||
               startsWith(line, "flag needs an argument: -") ||
               startsWith(line, "invalid value "));
    return;
  }

  // The operands are the words after the options, as they stand.
  FUZZ_CHECK(set.Operands.size() <= words.size());
  // With words "-quiet", "a", "b" the operands are "a" and "b", so first is 1. The size check
  // above keeps this subtraction from wrapping.
  size_t first = words.size() - set.Operands.size();
  for (size_t i = 0; i < set.Operands.size(); i++) {
    FUZZ_CHECK(set.Operands[i] == words[first + i]);
  }
  // Without a "--" before it, the first operand is the word that stopped the option loop: shorter
  // than two bytes, as a lone "-" is, or not starting with a dash.
  if (!set.Operands.empty() && (first == 0 || words[first - 1] != "--")) {
    const std::string& op = set.Operands[0];
    FUZZ_CHECK(op.size() < 2 || op[0] != '-');
  }

  // The loop takes in options the words never set, so defaults must survive the round trip too.
  for (const segsift::Option& o : set.Options) {
    switch (o.Kind) {
      case OptKind::Text:
        FUZZ_CHECK(reparsed(make, o.Name, o.Text).Text == o.Text);
        break;
      case OptKind::Int:
        FUZZ_CHECK(reparsed(make, o.Name, std::to_string(o.Num)).Num == o.Num);
        break;
      case OptKind::Duration:
        FUZZ_CHECK(reparsed(make, o.Name, segsift::formatDuration(o.Num)).Num ==
                   o.Num);
        break;
      case OptKind::Switch:
        FUZZ_CHECK(reparsed(make, o.Name, o.On ? "true" : "false").On == o.On);
        break;
      case OptKind::Size:
        FUZZ_CHECK(reparsed(make, o.Name, segsift::formatSize(o.Num)).Num ==
                   o.Num);
        break;
    }
  }
}

// A plain decimal port reads as the number it writes.
void checkDecimalPort(const std::vector<std::string>& words) {
  if (words.size() != 1) return;
  const std::string& v = words[0];
  if (v.empty() || v.find_first_not_of("+-0123456789") != std::string::npos) {
    return;
  }
  std::string_view digits = v;
  // std::from_chars accepts a minus sign but no plus, while the option parser accepts both.
  if (digits[0] == '+') digits.remove_prefix(1);
  // With its plus removed, "+-5" would read as -5 here, though the parser rejects it.
  if (digits.empty() || (v[0] == '+' && digits[0] == '-')) return;
  // The parser reads "010" as 8 where from_chars reads 10. A lone "0" means the same to both and
  // stays in.
  if (digits.size() > 1 && digits[0] == '0') return;  // octal
  if (digits.size() > 2 && digits[0] == '-' && digits[1] == '0') return;
  int64_t want = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), want);
  // from_chars stops at the first byte that doesn't fit, so "5-3" gives 5 with end short of the
  // text; such input is not judged here.
  bool whole = ec == std::errc() && end == digits.data() + digits.size();
  OptionSet set = sendSet();
  // The value is its own word here, which also shows that "-5" after an option is taken as its
  // value.
  MaybeError err = segsift::parseWords(set, {"-port", v});
  if (ec == std::errc::result_out_of_range &&
      end == digits.data() + digits.size()) {
    FUZZ_CHECK(err && err->Kind == ErrorKind::Usage);
    FUZZ_CHECK(err->Msg == "invalid value " + segsift::quote(v) +
                               " for flag -port: value out of range");
    return;
  }
  if (!whole) return;
  FUZZ_CHECK(!err);
  FUZZ_CHECK(segsift::intOpt(set, "port") == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  // Empty input gives no words at all, while a single NUL byte gives two empty ones.
  if (!input.empty()) {
    size_t start = 0;
    for (;;) {
      size_t nul = input.find('\0', start);
      // After the last NUL, nul is npos and the count is larger than what is left, so substr takes
      // the whole rest.
      words.emplace_back(input.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }
  checkSet(compareSet, words);
  checkSet(sendSet, words);
  checkSet(captureSet, words);
  checkDecimalPort(words);
  return 0;
}
