/*
 * Maps case and trims white space by code point, using ICU for the character properties. Bytes
 * that are not valid UTF-8 are kept as they are and never count as space.
 */
#include "text/text.h"

#include <unicode/uchar.h>

namespace segsift {
namespace {

template <typename Map>
std::string mapCase(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = decodeUtf8(s, i);
    if (!c.Valid) {
      // Copies one byte and tries again at the next, so valid text after a bad byte is still
      // mapped.
      out.push_back(s[i]);
      ++i;
      continue;
    }
    appendUtf8(out, static_cast<char32_t>(map(static_cast<UChar32>(c.Cp))));
    i += c.Len;
  }
  return out;
}

bool isSpace(const Utf8Char& c) {
  return c.Valid && u_isUWhiteSpace(static_cast<UChar32>(c.Cp));
}

}  // namespace

std::string toUpper(std::string_view s) {
  return mapCase(s, [](UChar32 cp) { return u_toupper(cp); });
}

std::string toLower(std::string_view s) {
  return mapCase(s, [](UChar32 cp) { return u_tolower(cp); });
}

std::string_view trimSpace(std::string_view s) {
  // Walks forward only: a backward walk could not tell a continuation byte
  // of a space from a stray one.
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = decodeUtf8(s, i);
    if (!isSpace(c)) {
      if (begin == s.size()) {
        begin = i;
      }
      // Moves past each non-space character, so inner spaces stay: " a b " gives begin 1 and end
      // 4.
      end = i + c.Len;
    }
    i += c.Len;
  }
  if (begin >= end) {
    return s.substr(0, 0);
  }
  return s.substr(begin, end - begin);
}

}  // namespace segsift
