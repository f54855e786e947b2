// Compares the first messages of the two halves of the input under several
// settings, checking that a message equals itself, that swapping the sides
// swaps the values and that every reported difference is one.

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
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Parsed a = firstMessage(input.substr(0, size / 2));
  Parsed b = firstMessage(input.substr(size / 2));

  static const char* const kIgnores[] = {"", "MSH-7,MSH-10", "PID-3,OBX",
                                         "PID-5.2,MSH-2", "MSH-1,PID-0"};
  for (const char* ignoreText : kIgnores) {
    segsift::IgnoreResult ig = segsift::parseIgnore(ignoreText);
    FUZZ_CHECK(!ig.Err);
    for (bool strict : {false, true}) {
      Comparer c(segsift::IgnoreSet{ig.Paths}, strict);
      FUZZ_CHECK(c.compareMessages("L", a.Msg, a.D, a.Msg, a.D).empty());
      FUZZ_CHECK(c.compareMessages("L", b.Msg, b.D, b.Msg, b.D).empty());
      std::vector<Diff> ab = c.compareMessages("L", a.Msg, a.D, b.Msg, b.D);
      std::vector<Diff> ba = c.compareMessages("L", b.Msg, b.D, a.Msg, a.D);
      checkDiffs(ab);
      checkDiffs(ba);
      FUZZ_CHECK(triples(ab, false) == triples(ba, true));
    }
  }
  return 0;
}
