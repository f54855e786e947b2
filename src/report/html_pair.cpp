/*
 * Turns message text into HTML and draws two messages next to each other with their differing
 * parts marked. For the table, both texts are parsed, each difference location is taken apart into
 * a Place, and the segments are lined up into rows. A row gathers the places that match its name
 * and occurrence and hands the same set to both sides, which narrow it from segment to field to
 * repetition to component. Message bytes reach the output through one escaping routine, so marks
 * and delimiters are added around text that is already split but not yet escaped.
 */
#include "report/report.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "message/message.h"
#include "report/html_internal.h"
#include "text/text.h"

namespace segsift {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// With marked false no tags are written, because a span cannot stand inside an attribute value.
// Byte 0x85 gives \x85: the high four bits pick the 8, the low four the 5.
void appendEscape(std::string& out, unsigned char b, bool marked) {
  if (marked) out += "<span class=\"x\">";
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
  if (marked) out += "</span>";
}

void appendText(std::string& out, std::string_view s, bool marked) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      // Decoding starts at the lead byte, so a multi-byte character is copied or escaped as a unit
      // and never cut in the middle.
      Utf8Char c = decodeUtf8(s, i);
      // C1 controls are allowed in the file but show as nothing.
      if (!c.Valid || c.Cp < 0xA0) {
        // A valid code point below 0xA0 that starts with a byte of 0x80 or more takes exactly two
        // bytes in UTF-8, so s[i + 1] exists. U+0085 is C2 85 and comes out as two escapes.
        appendEscape(out, b, marked);
        if (c.Valid)
          appendEscape(out, static_cast<unsigned char>(s[i + 1]), marked);
      } else {
        out.append(s.substr(i, c.Len));
      }
      i += c.Len;
      continue;
    }
    // The index moves on before the switch, so the continue statements below cannot loop on the
    // same byte.
    ++i;
    switch (b) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      default:
        break;
    }
    // Tab is the one control character kept as it is; carriage return and line feed are escaped,
    // so a value cannot break a table row over two lines.
    if ((b < 0x20 && b != '\t') || b == 0x7F) {
      appendEscape(out, b, marked);
      continue;
    }
    out += static_cast<char>(b);
  }
}

// Reads a decimal number at s[i]; moves i past it. 0 when there is none.
int64_t readNumber(std::string_view s, size_t& i) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  // Covers both no digits and a number too large for int64_t; i then stays put. A minus sign is
  // accepted, so callers test for less than 1 rather than for 0.
  if (ec != std::errc()) return 0;
  i = static_cast<size_t>(p - s.data());
  return v;
}

std::vector<std::string_view> splitAt(std::string_view s, unsigned char d) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Running to s.size() inclusive pushes the last piece too. The result is never empty: "" gives
  // one empty piece and "a~" gives "a" and "". The pieces are views into s and must not outlive
  // it.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || static_cast<unsigned char>(s[i]) == d) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Writes a part of a message as changed; an empty part shows a gap marker,
// drawn by the style sheet so that copied text stays the message's own.
void appendMarked(std::string& out, std::string_view tag,
                  std::string_view text) {
  out += '<';
  out += tag;
  if (text.empty()) out += " class=\"gap\" title=\"empty or missing\"";
  out += '>';
  appendText(out, text, true);
  out += "</";
  out += tag;
  out += '>';
}

void appendDelim(std::string& out, unsigned char d) {
  out += "<span class=\"d\">";
  appendText(out, byteText(d), true);
  out += "</span>";
}

// The marks of one field: its repetition (from 1) and component (0 for the
// whole repetition); Rep 0 marks the whole field.
struct FieldMark {
  int64_t Rep = 0;
  int64_t Comp = 0;
};

// Marks the smallest parts the locations name. Without marks the value is plain text; a
// whole-field mark outranks the finer ones. With Rep 2 and Comp 0, "a~b" becomes a~<del>b</del>.
void appendField(std::string& out, std::string_view value,
                 const std::vector<FieldMark>& marks, const Delims& d,
                 std::string_view tag, bool whole) {
  if (marks.empty()) {
    appendText(out, value, true);
    return;
  }
  for (const FieldMark& m : marks) {
    if (whole || m.Rep == 0) {
      appendMarked(out, tag, value);
      return;
    }
  }
  std::vector<std::string_view> reps = splitAt(value, d.rep);
  bool gap = false;
  for (const FieldMark& m : marks) {
    // This side has fewer repetitions than the location names, so there is nothing to wrap. One
    // gap marker at the end of the field stands for however many are missing.
    if (static_cast<size_t>(m.Rep) > reps.size()) gap = true;
  }
  for (size_t r = 1; r <= reps.size(); ++r) {
    if (r > 1) appendDelim(out, d.rep);
    bool wholeRep = false;
    std::vector<int64_t> comps;
    for (const FieldMark& m : marks) {
      if (static_cast<size_t>(m.Rep) != r) continue;
      if (m.Comp == 0) wholeRep = true;
      comps.push_back(m.Comp);
    }
    // A mark on the whole repetition covers its components, so wrapping them again would nest the
    // tags.
    if (wholeRep) {
      appendMarked(out, tag, reps[r - 1]);
      continue;
    }
    if (comps.empty()) {
      appendText(out, reps[r - 1], true);
      continue;
    }
    std::vector<std::string_view> items = splitAt(reps[r - 1], d.comp);
    bool compGap = false;
    for (int64_t c : comps) {
      // The same rule one level down: Comp 3 on "AA^BB" finds two items, and the gap marker
      // follows BB.
      if (static_cast<size_t>(c) > items.size()) compGap = true;
    }
    for (size_t c = 1; c <= items.size(); ++c) {
      if (c > 1) appendDelim(out, d.comp);
      bool marked = false;
      for (int64_t m : comps)
        marked = marked || static_cast<size_t>(m) == c;
      if (marked) {
        appendMarked(out, tag, items[c - 1]);
      } else {
        appendText(out, items[c - 1], true);
      }
    }
    if (compGap) appendMarked(out, tag, "");
  }
  if (gap) appendMarked(out, tag, "");
}

// One row of the side-by-side table.
struct SegRow {
  std::string Name;
  int64_t Occ = 1;
  const Segment* Old = nullptr;
  const Segment* New = nullptr;
};

// The zero byte keeps name and number apart. Without it, PV with occurrence 11 and PV1 with
// occurrence 1 would both give "PV11" and share a row.
std::string rowKey(std::string_view name, int64_t occ) {
  std::string k(name);
  k += '\0';
  k += std::to_string(occ);
  return k;
}

// Lines the segments of both messages up by name and occurrence: the old
// message's order, each segment of the new one that the old one lacks
// placed after the row of the new segment before it.
std::vector<SegRow> alignSegments(const Message& a, const Message& b) {
  std::vector<SegRow> olds;
  std::unordered_map<std::string, size_t> rowOf;
  std::unordered_map<std::string, int64_t> seen;
  for (const Segment& s : a.Segments) {
    std::string_view name = segName(a, s);
    // Occurrences count from 1 per name, as the locations do: the first increment turns the new
    // entry's 0 into 1.
    const int64_t occ = ++seen[std::string(name)];
    rowOf.emplace(rowKey(name, occ), olds.size());
    olds.push_back(SegRow{std::string(name), occ, &s, nullptr});
  }
  seen.clear();
  // before[j]: rows of the new message alone that go before old row j.
  std::vector<std::vector<SegRow>> before(olds.size() + 1);
  // Index of the old row after the last matched one. Before any match it is 0, so leading new
  // segments come first; after the last old row it is olds.size(), which is why before has one
  // slot more.
  size_t next = 0;
  for (const Segment& s : b.Segments) {
    std::string_view name = segName(b, s);
    const int64_t occ = ++seen[std::string(name)];
    auto it = rowOf.find(rowKey(name, occ));
    if (it != rowOf.end()) {
      // The rows hold pointers into both messages, so the messages must stay alive and unchanged
      // while the rows are used.
      olds[it->second].New = &s;
      next = it->second + 1;
      continue;
    }
    before[next].push_back(SegRow{std::string(name), occ, nullptr, &s});
  }
  std::vector<SegRow> rows;
  rows.reserve(olds.size() + b.Segments.size());
  for (size_t j = 0; j <= olds.size(); ++j) {
    for (SegRow& r : before[j])
      rows.push_back(std::move(r));
    if (j < olds.size()) rows.push_back(std::move(olds[j]));
  }
  return rows;
}

void appendSegment(std::string& out, const Message& m, const Segment& s,
                   const Delims& d, const std::vector<const Place*>& marks,
                   std::string_view tag) {
  const std::string_view name = segName(m, s);
  for (const Place* p : marks) {
    // Field 0 means the location names the segment itself, so the joined segment is wrapped once
    // and finer marks are dropped.
    if (p->Field == 0) {
      appendMarked(out, tag, joinSeg(m, s, d));
      return;
    }
  }
  const bool msh = name == "MSH";
  std::vector<std::string_view> fields = fieldsOf(m, s, d);
  appendText(out, name, true);
  bool gap = false;
  for (const Place* p : marks) {
    // Index 0 holds the name, so the last field present is fields.size() - 1. With PID|1|a~b the
    // size is 3, and a mark on field 3 ends in a gap marker.
    if (static_cast<size_t>(p->Field) >= fields.size()) gap = true;
  }
  for (size_t k = 1; k < fields.size(); ++k) {
    // In MSH field 1 is the separator itself and field 2 follows it.
    if (!(msh && k <= 2)) appendDelim(out, d.field);
    std::vector<FieldMark> fm;
    for (const Place* p : marks) {
      if (static_cast<size_t>(p->Field) == k) fm.push_back({p->Rep, p->Comp});
    }
    // MSH-2 holds the delimiter characters as data. Splitting it at them would tear the value
    // apart, so both special fields are marked whole.
    const bool whole = msh && k <= 2;
    if (msh && k == 1 && fm.empty()) {
      out += "<span class=\"d\">";
      appendText(out, fields[k], true);
      out += "</span>";
      continue;
    }
    appendField(out, fields[k], fm, d, tag, whole);
  }
  if (gap) appendMarked(out, tag, "");
}

}  // namespace

void appendHtml(std::string& out, std::string_view s) {
  appendText(out, s, true);
}

void appendAttrText(std::string& out, std::string_view s) {
  appendText(out, s, false);
}

Place parsePlace(std::string_view where) {
  Place p;
  if (where == "STRUCTURE") {
    p.Known = true;
    p.Structure = true;
    return p;
  }
  // A location without '[' or '-' is all segment name: the search gives npos, which min turns into
  // the text's length.
  size_t i = std::min(where.find_first_of("[-"), where.size());
  p.Seg = where.substr(0, i);
  if (p.Seg.empty()) return p;
  if (i < where.size() && where[i] == '[') {
    ++i;
    p.Occ = readNumber(where, i);
    // Early returns leave Known false, though the parts read so far stay filled in; callers must
    // test Known first.
    if (p.Occ < 1 || i >= where.size() || where[i] != ']') return p;
    ++i;
  }
  if (i < where.size()) {
    if (where[i] != '-') return p;
    ++i;
    p.Field = readNumber(where, i);
    if (p.Field < 1) return p;
  }
  if (i < where.size() && where[i] == '(') {
    ++i;
    p.Rep = readNumber(where, i);
    if (p.Rep < 1 || i >= where.size() || where[i] != ')') return p;
    ++i;
  }
  if (i < where.size() && where[i] == '.') {
    ++i;
    p.Comp = readNumber(where, i);
    if (p.Comp < 1) return p;
    // A component location without a repetition number names the field's
    // only repetition.
    if (p.Rep == 0) p.Rep = 1;
  }
  // Leftover characters make the location unknown: 'PID-5.2x' stops at the x, one short of the
  // end.
  p.Known = i == where.size();
  return p;
}

void appendSideBySide(std::string& out, const std::string& oldText,
                      const std::string& newText, const Diff* diffs,
                      size_t count) {
  const Parsed a = parseMessage(oldText);
  const Parsed b = parseMessage(newText);
  std::vector<Place> places;
  // The rows below keep pointers to these elements, so the vector must be filled before the first
  // row and not grow afterwards.
  places.reserve(count);
  for (size_t i = 0; i < count; ++i)
    places.push_back(parsePlace(diffs[i].Where));
  std::unordered_map<std::string, int64_t> countA, countB;
  for (const Segment& s : a.Msg.Segments)
    ++countA[std::string(segName(a.Msg, s))];
  for (const Segment& s : b.Msg.Segments)
    ++countB[std::string(segName(b.Msg, s))];

  out +=
      "<table class=\"sbs\"><thead><tr><th scope=\"col\">Segment</th>"
      "<th scope=\"col\">Old</th><th scope=\"col\">New</th></tr></thead>"
      "<tbody>\n";
  for (const SegRow& row : alignSegments(a.Msg, b.Msg)) {
    std::vector<const Place*> marks;
    for (const Place& p : places) {
      if (!p.Known || p.Structure || p.Seg != row.Name) continue;
      // A location without an occurrence number means the first one: 'PID-8' marks the row PID 1
      // and not PID 2.
      if ((p.Occ == 0 ? 1 : p.Occ) == row.Occ) marks.push_back(&p);
    }
    out += marks.empty() ? "<tr>" : "<tr class=\"chg\">";
    out += "<th scope=\"row\">";
    appendText(out, row.Name, true);
    // The number is shown as soon as either message repeats the name, so a lone OBX facing two is
    // labelled OBX[1].
    if (countA[row.Name] > 1 || countB[row.Name] > 1) {
      out += '[' + std::to_string(row.Occ) + ']';
    }
    if (!marks.empty())
      out += " <span class=\"mark\" title=\"differs\">≠</span>";
    out += "</th>";
    for (int side = 0; side < 2; ++side) {
      const Segment* s = side == 0 ? row.Old : row.New;
      if (s == nullptr) {
        out += "<td class=\"none\">(none)</td>";
        continue;
      }
      out += "<td>";
      // Each side is split with its own message's delimiters, since the two may declare different
      // ones.
      appendSegment(out, side == 0 ? a.Msg : b.Msg, *s, side == 0 ? a.D : b.D,
                    marks, side == 0 ? "del" : "ins");
      out += "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody></table>\n";
}

}  // namespace segsift
