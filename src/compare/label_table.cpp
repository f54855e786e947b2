/*
 * Sizes the label table to a power of two, at least 8, and hashes labels.
 */
#include "compare/compare.h"

#include <functional>

namespace segsift {

void LabelTable::reset(size_t n) {
  size_t s = 8;
  while (s < 2 * n)
    s <<= 1;
  Slots.assign(s, 0);
  Count = 0;
}

size_t LabelTable::hash(std::string_view label) {
  return std::hash<std::string_view>{}(label);
}

}  // namespace segsift
