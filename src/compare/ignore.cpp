/*
 * Decides whether a segment's field and component fall under an ignored path, where 0 matches any.
 */
#include "compare/compare.h"

namespace segsift {

bool IgnoreSet::matches(std::string_view s, int64_t f, int64_t c) const {
  for (const Path& p : Paths) {
    if (p.Seg != s) continue;
    if (p.Field == 0) return true;
    if (p.Field == f && (p.Comp == 0 || p.Comp == c)) return true;
  }
  return false;
}

}  // namespace segsift
