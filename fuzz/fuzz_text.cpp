// Runs the text helpers and the path, ignore-list and duration parsers on
// arbitrary bytes, checking their results against the rules they follow.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "message/message.h"
#include "text/text.h"

namespace {

using segsift::decodeUtf8;

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    segsift::Utf8Char c = decodeUtf8(s, i);
    if (!c.Valid) return false;
    i += c.Len;
  }
  return true;
}

void checkQuote(std::string_view s) {
  std::string q = segsift::quote(s);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  FUZZ_CHECK(validUtf8(q));
  for (char ch : q) {
    unsigned char b = static_cast<unsigned char>(ch);
    FUZZ_CHECK(b >= 0x20 && b != 0x7F);
  }
  // Every quote inside is escaped, so the literal cannot end early.
  for (size_t i = 1; i + 1 < q.size(); i++) {
    if (q[i] == '\\') {
      i++;
      FUZZ_CHECK(i + 1 < q.size());
      continue;
    }
    FUZZ_CHECK(q[i] != '"');
  }
  // ASCII text other than the two escaped bytes is copied as it stands.
  bool plain = true;
  for (char ch : s) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7F || ch == '"' || ch == '\\') plain = false;
  }
  if (plain) FUZZ_CHECK(q == "\"" + std::string(s) + "\"");
  std::string appended = "x";
  segsift::appendQuoted(appended, s);
  FUZZ_CHECK(appended == "x" + q);
}

void checkWidth(std::string_view s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); chars++) {
    segsift::Utf8Char c = decodeUtf8(s, i);
    FUZZ_CHECK(c.Len >= 1 && c.Len <= 4 && i + c.Len <= s.size());
    if (c.Valid) {
      std::string enc;
      segsift::appendUtf8(enc, c.Cp);
      FUZZ_CHECK(enc == s.substr(i, c.Len));
    } else {
      FUZZ_CHECK(c.Len == 1);
    }
    i += c.Len;
  }
  FUZZ_CHECK(segsift::utf8Width(s) == chars);
  std::string padded;
  segsift::appendPadded(padded, s, 18);
  if (chars >= 18) {
    FUZZ_CHECK(padded == s);
  } else {
    FUZZ_CHECK(padded == std::string(s) + std::string(18 - chars, ' '));
  }
}

void checkCase(std::string_view s) {
  // Simple case mapping maps one character to one.
  size_t width = segsift::utf8Width(s);
  FUZZ_CHECK(segsift::utf8Width(segsift::toUpper(s)) == width);
  FUZZ_CHECK(segsift::utf8Width(segsift::toLower(s)) == width);
  std::string_view t = segsift::trimSpace(s);
  FUZZ_CHECK(t.empty() || (t.data() >= s.data() &&
                           t.data() + t.size() <= s.data() + s.size()));
  FUZZ_CHECK(segsift::trimSpace(t) == t);
}

void checkPath(std::string_view s) {
  segsift::PathResult r = segsift::parsePath(s);
  std::string norm(segsift::trimSpace(segsift::toUpper(s)));
  if (r.Err) {
    FUZZ_CHECK(r.Err->Msg == "bad path " + segsift::quote(norm));
    FUZZ_CHECK(norm.find('-') != std::string::npos);
    return;
  }
  size_t dash = norm.find('-');
  if (dash == std::string::npos) {
    FUZZ_CHECK(r.P.Seg == norm && r.P.Field == 0 && r.P.Comp == 0);
    return;
  }
  FUZZ_CHECK(r.P.Seg == norm.substr(0, dash));
  // The numbers print back to texts the parser reads the same way.
  std::string again = r.P.Seg + "-" + std::to_string(r.P.Field);
  if (r.P.Comp != 0) again += "." + std::to_string(r.P.Comp);
  segsift::PathResult back = segsift::parsePath(again);
  if (!back.Err) {
    FUZZ_CHECK(back.P.Field == r.P.Field && back.P.Comp == r.P.Comp);
  }
}

void checkIgnore(std::string_view s) {
  segsift::IgnoreResult r = segsift::parseIgnore(s);
  size_t entries = 1;
  for (char c : s)
    entries += c == ',';
  FUZZ_CHECK(r.Paths.size() <= entries);
  if (r.Err) FUZZ_CHECK(r.Paths.empty());
}

void checkDuration(std::string_view s) {
  segsift::DurationResult r = segsift::parseDuration(s);
  if (r.Err) {
    FUZZ_CHECK(r.Nanos == 0);
    FUZZ_CHECK(r.Err->Msg == "parse error" ||
               r.Err->Msg == "value out of range");
    return;
  }
  std::string text = segsift::formatDuration(r.Nanos);
  segsift::DurationResult back = segsift::parseDuration(text);
  FUZZ_CHECK(!back.Err && back.Nanos == r.Nanos);
  // Numbers with units add up, so a text written twice means twice the time,
  // or is out of range.
  // A sign stands once, before all the numbers.
  bool signed_ = !s.empty() && (s[0] == '+' || s[0] == '-');
  std::string_view body = signed_ ? s.substr(1) : s;
  if (body.empty() || body == "0") return;
  segsift::DurationResult twice =
      segsift::parseDuration(std::string(s) + std::string(body));
  int64_t sum = 0;
  if (__builtin_add_overflow(r.Nanos, r.Nanos, &sum)) {
    FUZZ_CHECK(twice.Err);
  } else {
    FUZZ_CHECK(!twice.Err && twice.Nanos == sum);
  }
}

void checkFormat(std::string_view s) {
  if (s.size() < 8) return;
  int64_t v = 0;
  std::memcpy(&v, s.data(), sizeof v);
  segsift::DurationResult back =
      segsift::parseDuration(segsift::formatDuration(v));
  FUZZ_CHECK(!back.Err && back.Nanos == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkQuote(input);
  checkWidth(input);
  checkCase(input);
  checkPath(input);
  checkIgnore(input);
  checkDuration(input);
  checkFormat(input);
  return 0;
}
