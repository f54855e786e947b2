/*
 * Writes bytes as a double-quoted literal, decoding one UTF-8 character at a time and choosing its
 * form by the first rule that fits. Bytes that do not decode become \x escapes, so any input gives
 * a result.
 */
#include "text/text.h"

#include <unicode/uchar.h>

namespace segsift {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  // Goes from the highest digit down and keeps leading zeros: 0xAD with 4 digits gives 00ad.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

bool printable(char32_t cp) {
  if (cp < 0x100) {
    return (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA1 && cp != 0xAD);
  }
  const auto gc = U_GET_GC_MASK(static_cast<UChar32>(cp));
  // Separators and the control, format, private-use and unassigned groups are left out, so U+3000
  // is escaped.
  return (gc & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK |
                U_GC_S_MASK)) != 0;
}

// Returns the letter of a control character's short escape, or 0.
char shortEscape(char32_t cp) {
  switch (cp) {
    case 0x07:
      return 'a';
    case 0x08:
      return 'b';
    case 0x0C:
      return 'f';
    case 0x0A:
      return 'n';
    case 0x0D:
      return 'r';
    case 0x09:
      return 't';
    case 0x0B:
      return 'v';
    default:
      return 0;
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = decodeUtf8(s, i);
    if (!c.Valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      // One byte is consumed, since the next may begin a well-formed character.
      ++i;
      continue;
    }
    const char32_t cp = c.Cp;
    // Comes before the printable test, which would let a bare quote through and end the literal
    // early.
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (printable(cp)) {
      out.append(s.substr(i, c.Len));
    } else if (const char e = shortEscape(cp); e != 0) {
      out.push_back('\\');
      out.push_back(e);
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
    i += c.Len;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  // The extra 2 is for the quotes; escapes may still make the string grow.
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

}  // namespace segsift
