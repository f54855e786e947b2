/*
 * Turns path texts such as pid-3.1 into a segment name, a field number and a component number, and
 * looks such a path up in a parsed message. parsePath trims and upper-cases before it cuts, and
 * parseIgnore applies it to each non-blank entry of a comma list. getValue compares names exactly,
 * so a path built by hand must have the name just as the message spells it.
 */
#include "message/message.h"

#include <charconv>

#include "message/parse_internal.h"
#include "text/text.h"

namespace segsift {
namespace {

// Reads an optional sign and one or more digits filling all of s.
bool parseNumber(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // from_chars would take a second sign; only digits may follow.
    if (s.empty() || s[0] < '0' || s[0] > '9') {
      return false;
    }
  }
  if (s.empty()) {
    return false;
  }
  const char* const end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, out);
  // Stopping before the end rejects 1E3; a value beyond 64 bits sets ec.
  return ec == std::errc() && ptr == end;
}

}  // namespace

PathResult parsePath(std::string_view text) {
  PathResult r;
  const std::string upper = toUpper(text);
  const std::string_view t = trimSpace(upper);
  // Only the first dash separates, so PID--1 gives field -1.
  const size_t dash = t.find('-');
  if (dash == std::string_view::npos) {
    r.P.Seg = std::string(t);
    return r;
  }
  const std::string_view rest = t.substr(dash + 1);
  const size_t dot = rest.find('.');
  int64_t field = 0;
  int64_t comp = 0;
  const bool ok = parseNumber(rest.substr(0, dot), field) &&
                  (dot == std::string_view::npos ||
                   parseNumber(rest.substr(dot + 1), comp));
  if (!ok) {
    r.Err = Error{"bad path " + quote(t)};
    return r;
  }
  r.P.Seg = std::string(t.substr(0, dash));
  r.P.Field = field;
  r.P.Comp = comp;
  return r;
}

IgnoreResult parseIgnore(std::string_view text) {
  IgnoreResult r;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    if (!trimSpace(entry).empty()) {
      auto [p, err] = parsePath(entry);
      if (err) {
        // One bad entry voids the whole list, including paths already read.
        r.Paths.clear();
        r.Err = std::move(err);
        return r;
      }
      r.Paths.push_back(std::move(p));
    }
    if (comma == std::string_view::npos) {
      return r;
    }
    text.remove_prefix(comma + 1);
  }
}

std::string_view getValue(const Message& m, const Delims& d, const Path& p) {
  // A negative field number names nothing.
  if (p.Field < 0) {
    return {};
  }
  for (const Segment& s : m.Segments) {
    if (segName(m, s) != p.Seg) {
      continue;
    }
    const std::string_view field = fieldAt(m, s, d, p.Field);
    // Comp 0, which parsePath gives without a dot, and negative values mean the whole field.
    if (p.Comp < 1) {
      return field;
    }
    return componentAt(field, d, p.Comp);
  }
  return {};
}

}  // namespace segsift
