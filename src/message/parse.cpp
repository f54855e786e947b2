#include "message/message.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "message/parse_internal.h"
#include "message/scan.h"

namespace segsift {
namespace {

constexpr std::array<char, 256> makeBytes() {
  std::array<char, 256> b{};
  for (int i = 0; i < 256; ++i) {
    b[static_cast<size_t>(i)] = static_cast<char>(i);
  }
  return b;
}

constexpr std::array<char, 256> kBytes = makeBytes();

bool isMSH(std::string_view name) { return name == "MSH"; }

// Tells whether text names its own delimiters in a header.
bool hasHeader(std::string_view text) {
  return text.size() >= 8 && text.substr(0, 3) == "MSH";
}

Delims readDelims(std::string_view text) {
  Delims d;
  if (!hasHeader(text)) {
    return d;
  }
  d.field = static_cast<unsigned char>(text[3]);
  // The encoding characters run to the next field separator anywhere in the
  // text, not only in the header segment.
  std::string_view enc = text.substr(4);
  if (const size_t stop = enc.find(static_cast<char>(d.field));
      stop != std::string_view::npos) {
    enc = enc.substr(0, stop);
  }
  unsigned char* const slots[] = {&d.comp, &d.rep, &d.esc, &d.sub};
  for (size_t i = 0; i < enc.size() && i < 4; ++i) {
    *slots[i] = static_cast<unsigned char>(enc[i]);
  }
  return d;
}

// Calls emit(piece) for each piece of seg cut at every sep byte.
template <typename Emit>
void forEachPiece(std::string_view seg, char sep, Emit emit) {
  const char* p = seg.data();
  const char* const end = p + seg.size();
  for (;;) {
    const void* hit = std::memchr(p, sep, static_cast<size_t>(end - p));
    if (hit == nullptr) {
      emit(std::string_view(p, static_cast<size_t>(end - p)));
      return;
    }
    const char* q = static_cast<const char*>(hit);
    emit(std::string_view(p, static_cast<size_t>(q - p)));
    p = q + 1;
  }
}

// Returns piece n (from 0) of s cut at sep, or the empty text.
std::string_view pieceAt(std::string_view s, char sep, int64_t n) {
  if (n < 0) {
    return {};
  }
  size_t pos = 0;
  for (int64_t i = 0; i < n; ++i) {
    const size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      return {};
    }
    pos = next + 1;
  }
  const size_t stop = s.find(sep, pos);
  return s.substr(pos, stop == std::string_view::npos ? stop : stop - pos);
}

// Returns the length of the name of a segment: up to its first separator.
size_t nameLength(const char* seg, size_t len, char field) {
  // Names are nearly always three bytes; look at the first few directly.
  const size_t head = std::min<size_t>(len, 8);
  for (size_t i = 0; i < head; ++i) {
    if (seg[i] == field) {
      return i;
    }
  }
  if (len == head) {
    return len;
  }
  const void* hit = std::memchr(seg + head, field, len - head);
  return hit == nullptr
             ? len
             : static_cast<size_t>(static_cast<const char*>(hit) - seg);
}

}  // namespace

std::string_view byteText(unsigned char b) {
  return std::string_view(&kBytes[b], 1);
}

Parsed parseMessageWithin(std::string text, size_t limit) {
  Parsed r;
  r.D = readDelims(text);
  r.Msg.Raw = std::move(text);
  const char* const raw = r.Msg.Raw.data();
  // Offsets are 32-bit: in a text longer than the limit, segments that
  // start at or beyond it are dropped and the last one kept is cut at it. A
  // text of exactly the limit keeps its empty last segment after a final CR.
  const size_t usable = std::min(r.Msg.Raw.size(), limit);
  const bool overLimit = r.Msg.Raw.size() > limit;
  // Segments are gathered in a reused list and copied once, so the message
  // holds exactly as many as it has without a counting pass.
  thread_local std::vector<Segment> scratch;
  scratch.clear();
  byteScanner<false> crs(raw, usable);
  size_t pos = 0;
  for (;;) {
    const size_t stop = crs.next();
    scratch.push_back(
        Segment{static_cast<uint32_t>(pos), static_cast<uint32_t>(stop - pos)});
    if (stop == usable || (overLimit && stop + 1 >= limit)) {
      break;
    }
    pos = stop + 1;
  }
  r.Msg.Segments.assign(scratch.begin(), scratch.end());
  return r;
}

Parsed parseMessage(std::string text) {
  return parseMessageWithin(std::move(text), kMaxMessageBytes);
}

std::string valueInText(std::string_view text, const Path& p) {
  // Only the segments up to the first one of that name matter, and the
  // header for the delimiters; the rest of the text is not even copied.
  const char field = hasHeader(text) ? text[3] : '|';
  size_t end = text.size();
  for (size_t pos = 0;;) {
    const size_t stop = text.find('\r', pos);
    const size_t segEnd = stop == std::string_view::npos ? text.size() : stop;
    const std::string_view seg = text.substr(pos, segEnd - pos);
    if (seg.substr(0, nameLength(seg.data(), seg.size(), field)) == p.Seg) {
      end = segEnd;
      break;
    }
    if (stop == std::string_view::npos) break;
    pos = stop + 1;
  }
  // The header test looks at the first eight bytes.
  const size_t keep = std::max(end, std::min<size_t>(8, text.size()));
  if (keep > kMaxMessageBytes) {
    Parsed whole = parseMessage(std::string(text));
    return std::string(getValue(whole.Msg, whole.D, p));
  }
  Parsed head = parseMessage(std::string(text.substr(0, keep)));
  const Delims d = readDelims(text);
  return std::string(getValue(head.Msg, d, p));
}

std::string_view segText(const Message& m, const Segment& s) {
  return std::string_view(m.Raw).substr(s.Off, s.Len);
}

std::string_view segName(const Message& m, const Segment& s) {
  // The separator the segments were cut at, as parseMessage read it.
  const char field = hasHeader(m.Raw) ? m.Raw[3] : '|';
  const std::string_view seg = segText(m, s);
  return seg.substr(0, nameLength(seg.data(), seg.size(), field));
}

namespace {

// Cuts the text of one segment, whose name is given, as splitFields does.
void splitSegment(std::string_view seg, std::string_view name, const Delims& d,
                  std::vector<std::string_view>& out) {
  out.clear();
  const char field = static_cast<char>(d.field);
  if (!isMSH(name)) {
    forEachPiece(seg, field, [&](std::string_view p) { out.push_back(p); });
    return;
  }
  out.push_back(seg.substr(0, 3));
  if (seg.size() == 3) {
    out.push_back(byteText(d.field));
    return;
  }
  // The byte after the name is the separator itself; pointing at it keeps
  // the field inside Raw.
  out.push_back(seg.substr(3, 1));
  forEachPiece(seg.substr(4), field,
               [&](std::string_view p) { out.push_back(p); });
}

}  // namespace

void splitFields(const Message& m, const Segment& s, const Delims& d,
                 std::vector<std::string_view>& out) {
  splitSegment(segText(m, s), segName(m, s), d, out);
}

FirstSegment readFirstSegment(std::string_view text) {
  FirstSegment r;
  r.D = readDelims(text);
  // The segment parseMessage would make first: up to the first CR, and
  // within the text's addressable part.
  const std::string_view seg =
      text.substr(0, std::min(text.find('\r'), kMaxMessageBytes));
  const char field = hasHeader(text) ? text[3] : '|';
  const std::string_view name =
      seg.substr(0, nameLength(seg.data(), seg.size(), field));
  splitSegment(seg, name, r.D, r.Fields);
  return r;
}

std::vector<std::string_view> fieldsOf(const Message& m, const Segment& s,
                                       const Delims& d) {
  std::vector<std::string_view> out;
  splitFields(m, s, d, out);
  return out;
}

std::string joinSeg(const Message& m, const Segment& s, const Delims& d) {
  std::string out(segText(m, s));
  if (isMSH(segName(m, s))) {
    if (out.size() == 3) {
      // Only two elements: joined with '|' like any short segment.
      out.push_back('|');
      out.append(byteText(d.field));
    }
    return out;
  }
  // Fields joined with '|' is the text with every separator replaced.
  std::replace(out.begin(), out.end(), static_cast<char>(d.field), '|');
  return out;
}

std::string_view at(std::span<const std::string_view> items, int64_t n) {
  if (n < 0 || static_cast<uint64_t>(n) >= items.size()) {
    return {};
  }
  return items[static_cast<size_t>(n)];
}

std::span<const std::string_view> trimTrailing(
    std::span<const std::string_view> items) {
  size_t n = items.size();
  while (n > 0 && items[n - 1].empty()) {
    --n;
  }
  return items.first(n);
}

// Used by getValue in path.cpp; kept here beside the other cutting rules.
std::string_view fieldAt(const Message& m, const Segment& s, const Delims& d,
                         int64_t n) {
  if (n < 0) {
    return {};
  }
  const std::string_view seg = segText(m, s);
  if (n == 0) {
    return segName(m, s);
  }
  const char field = static_cast<char>(d.field);
  if (!isMSH(segName(m, s))) {
    return pieceAt(seg, field, n);
  }
  if (n == 1) {
    return seg.size() == 3 ? byteText(d.field) : seg.substr(3, 1);
  }
  if (seg.size() == 3) {
    return {};
  }
  return pieceAt(seg.substr(4), field, n - 2);
}

std::string_view componentAt(std::string_view fieldText, const Delims& d,
                             int64_t comp) {
  const size_t stop = fieldText.find(static_cast<char>(d.rep));
  const std::string_view first = fieldText.substr(0, stop);
  return pieceAt(first, static_cast<char>(d.comp), comp - 1);
}

}  // namespace segsift
