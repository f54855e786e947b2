#include "compare/compare.h"

#include "text/text.h"

namespace segsift {

std::string normalizeWhere(std::string_view where) {
  std::string out;
  out.reserve(where.size());
  // Signed on purpose: a stray closer hides what follows until an opener
  // brings the depth back to zero.
  int64_t depth = 0;
  size_t i = 0;
  while (i < where.size()) {
    Utf8Char ch = decodeUtf8(where, i);
    if (ch.Valid && (ch.Cp == '(' || ch.Cp == '[')) {
      ++depth;
    } else if (ch.Valid && (ch.Cp == ')' || ch.Cp == ']')) {
      --depth;
    } else if (depth == 0) {
      if (ch.Valid) {
        out.append(where.substr(i, ch.Len));
      } else {
        out.append("\xEF\xBF\xBD");
      }
    }
    i += ch.Len;
  }
  return out;
}

}  // namespace segsift
