#pragma once

// Random message-like texts for tests that check one computation against
// another. Included by tests only.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace segsift::testutil {

// Returns count texts, each of fewer than maxPieces pieces picked at random
// from pieces; the same seed gives the same texts on every machine.
inline std::vector<std::string> randomTexts(
    uint64_t seed, int count, uint64_t maxPieces,
    std::span<const std::string_view> pieces) {
  uint64_t state = seed;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  std::vector<std::string> out;
  for (int round = 0; round < count; ++round) {
    std::string text;
    for (uint64_t i = 0, n = next() % maxPieces; i < n; ++i)
      text += pieces[next() % pieces.size()];
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace segsift::testutil
