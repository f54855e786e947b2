#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace segsift {

// One decoded UTF-8 character: its code point and byte length. A byte that
// does not begin a well-formed sequence (cut short, over-long, surrogate, or
// beyond U+10FFFF) gives Valid false and Len 1.
struct Utf8Char {
  char32_t Cp = 0;
  size_t Len = 1;
  bool Valid = false;
};

// Decodes the character that starts at s[i]; i must be below s.size().
Utf8Char decodeUtf8(std::string_view s, size_t i);

// Appends the UTF-8 encoding of cp to out.
void appendUtf8(std::string& out, char32_t cp);

// Returns s as a double-quoted literal with escapes for what is not
// printable; never fails.
std::string quote(std::string_view s);

// Appends quote(s) to out.
void appendQuoted(std::string& out, std::string_view s);

// Returns the number of UTF-8 characters in s, each invalid byte counting as
// one.
size_t utf8Width(std::string_view s);

// Appends s to out, padded with blanks to width characters; longer texts are
// appended whole.
void appendPadded(std::string& out, std::string_view s, size_t width);

// Returns s with every character upper-cased by the simple Unicode mapping;
// invalid bytes stay as they are.
std::string toUpper(std::string_view s);

// Returns s with every character lower-cased by the simple Unicode mapping;
// invalid bytes stay as they are.
std::string toLower(std::string_view s);

// Returns s without Unicode white space at either end.
std::string_view trimSpace(std::string_view s);

struct [[nodiscard]] DurationResult {
  int64_t Nanos = 0;
  MaybeError Err;
};

// Parses a duration such as '100ms', '1.5s', '2m30s' or '0'; the error's
// text is "parse error" (kind Parse) or "value out of range" (kind
// OutOfRange).
DurationResult parseDuration(std::string_view s);

// Returns the canonical text of a duration: '0s', '1.5ms', '2m30s', '1h0m0s'.
std::string formatDuration(int64_t nanos);

struct [[nodiscard]] SizeResult {
  int64_t Bytes = 0;
  MaybeError Err;
};

// Parses a size in bytes: decimal digits, optionally followed by KiB, MiB or
// GiB ('4096', '512KiB', '64MiB'); the error's text is "parse error" (kind
// Parse) or "value out of range" (kind OutOfRange).
SizeResult parseSize(std::string_view s);

// Returns the text of a size in the largest unit that divides it: '1GiB',
// '64MiB', '1536KiB', '1000'.
std::string formatSize(int64_t bytes);

}  // namespace segsift
