// Compares the first messages of the two halves of the input under the
// settings that its first byte picks, checking that a message equals
// itself, that swapping the sides swaps the values and that every reported
// difference is one. One setting per input, not all of them, keeps the
// fuzzer fast; the byte lets it reach every one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "compare/compare.h"
#include "fuzz_check.h"
#include "message/message.h"

namespace {

using segsift::Comparer;
using segsift::Diff;
using segsift::Parsed;

// The first message of a text, or the whole text parsed when it has none.
Parsed firstMessage(std::string_view text) {
  std::vector<std::string> texts = segsift::splitMessages(text);
  if (texts.empty()) return segsift::parseMessage(std::string(text));
  return segsift::parseMessage(std::move(texts[0]));
}

using Triple = std::tuple<std::string, std::string, std::string>;

std::vector<Triple> triples(const std::vector<Diff>& diffs, bool swap) {
  std::vector<Triple> out;
  for (const Diff& d : diffs) {
    out.emplace_back(d.Where, swap ? d.New : d.Old, swap ? d.Old : d.New);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void checkDiffs(const std::vector<Diff>& diffs) {
  for (size_t i = 0; i < diffs.size(); i++) {
    const Diff& d = diffs[i];
    FUZZ_CHECK(d.Label == "L");
    // Only the order difference comes first; a segment that happens to be
    // named STRUCTURE is reported later only as one side's missing segment.
    if (d.Where == "STRUCTURE" && i > 0) {
      FUZZ_CHECK(d.Old == "<missing>" || d.New == "<missing>");
    }
    if (d.Old != "<missing>" && d.New != "<missing>") {
      FUZZ_CHECK(d.Old != d.New);
    }
    std::string norm = segsift::normalizeWhere(d.Where);
    FUZZ_CHECK(norm.find_first_of("[]()") == std::string::npos);
    FUZZ_CHECK(segsift::normalizeWhere(norm) == norm);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kIgnores[] = {"", "MSH-7,MSH-10", "PID-3,OBX",
                                         "PID-5.2,MSH-2", "MSH-1,PID-0"};
  constexpr size_t kIgnoreCount = sizeof kIgnores / sizeof kIgnores[0];
  const size_t pick = data[0] % (2 * kIgnoreCount);
  const bool strict = pick >= kIgnoreCount;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Parsed a = firstMessage(input.substr(0, input.size() / 2));
  Parsed b = firstMessage(input.substr(input.size() / 2));

  segsift::IgnoreResult ig =
      segsift::parseIgnore(kIgnores[pick % kIgnoreCount]);
  FUZZ_CHECK(!ig.Err);
  Comparer c(segsift::IgnoreSet{ig.Paths}, strict);
  FUZZ_CHECK(c.compareMessages("L", a.Msg, a.D, a.Msg, a.D).empty());
  FUZZ_CHECK(c.compareMessages("L", b.Msg, b.D, b.Msg, b.D).empty());
  std::vector<Diff> ab = c.compareMessages("L", a.Msg, a.D, b.Msg, b.D);
  std::vector<Diff> ba = c.compareMessages("L", b.Msg, b.D, a.Msg, a.D);
  checkDiffs(ab);
  checkDiffs(ba);
  FUZZ_CHECK(triples(ab, false) == triples(ba, true));
  return 0;
}
