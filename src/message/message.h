#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace segsift {

// The five delimiter bytes of one message.
struct Delims {
  unsigned char field = '|';
  unsigned char comp = '^';
  unsigned char rep = '~';
  unsigned char esc = '\\';
  unsigned char sub = '&';
  bool operator==(const Delims&) const = default;
};

// One segment: a byte range of its message's Raw text, without the CR that
// ends it. Offsets keep a parsed message small (a set holds millions) and
// stay valid when the message is moved or copied; the name is found again
// when asked for, since it is nearly always the first three bytes.
struct Segment {
  uint32_t Off = 0;
  uint32_t Len = 0;
};

// One parsed message. Raw is owned once; segments refer into it.
struct Message {
  std::string Label;
  std::string Source;
  std::vector<Segment> Segments;
  std::string Raw;
};

// The largest message text whose segments offsets can address.
inline constexpr size_t kMaxMessageBytes = UINT32_MAX;

// A parsed message with the delimiters read from its header.
struct Parsed {
  Message Msg;
  Delims D;
};

// Cuts file text into message texts (segments joined by CR); never fails.
std::vector<std::string> splitMessages(std::string_view text);

// Where one message of a file text stands: from the start of its first line
// to the end of its last. Joined tells that its lines are not separated by
// single CRs, so its text must be joined from them.
struct MessageSpan {
  size_t Off = 0;
  size_t Len = 0;
  bool Joined = false;
};

// Finds the messages of file text as splitMessages cuts them, without
// copying them; never fails.
std::vector<MessageSpan> splitMessageSpans(std::string_view text);

// Returns the spans of the messages of text that begin in [from, to), as
// splitMessageSpans finds them in the whole text: the spans of consecutive
// ranges, joined, are those of the whole text. Lets a text be split in
// pieces on several threads; never fails.
std::vector<MessageSpan> splitMessageSpansIn(std::string_view text, size_t from,
                                             size_t to);

// Returns the text of the message at span in the file text it was found in,
// the same as splitMessages gives for it.
std::string spanText(std::string_view text, const MessageSpan& span);

// Parses one message text into segments and delimiters; never fails.
// Texts longer than kMaxMessageBytes keep only the segments that start
// within the first kMaxMessageBytes bytes, the last of them cut at that
// limit; Raw and the delimiters are those of the whole text.
Parsed parseMessage(std::string text);

// Returns the text of segment s of m.
std::string_view segText(const Message& m, const Segment& s);

// Returns the name of segment s of m.
std::string_view segName(const Message& m, const Segment& s);

// Cuts segment s into out: element 0 the name, then the fields; in a segment
// named MSH element 1 is the field separator itself, so element n is field n.
// The views point into m.Raw or into static storage. Never fails.
void splitFields(const Message& m, const Segment& s, const Delims& d,
                 std::vector<std::string_view>& out);

// Returns the fields of segment s as splitFields cuts them.
std::vector<std::string_view> fieldsOf(const Message& m, const Segment& s,
                                       const Delims& d);

// The delimiters of a message text and the fields of its first segment.
struct FirstSegment {
  Delims D;
  std::vector<std::string_view> Fields;
};

// Reads the delimiters and the first segment's fields of text as
// parseMessage and splitFields give them, without copying the text: the
// views point into text or into static storage. Never fails.
FirstSegment readFirstSegment(std::string_view text);

// Rebuilds the text of a segment for display; never fails.
std::string joinSeg(const Message& m, const Segment& s, const Delims& d);

// Returns a one-byte text holding b, valid for the life of the program.
std::string_view byteText(unsigned char b);

// Returns element n of items, or the empty text when there is none.
std::string_view at(std::span<const std::string_view> items, int64_t n);

// Returns items without their trailing empty items (possibly none).
std::span<const std::string_view> trimTrailing(
    std::span<const std::string_view> items);

// The address of a segment (Field 0), a field (Comp 0) or a component.
struct Path {
  std::string Seg;
  int64_t Field = 0;
  int64_t Comp = 0;
};

struct [[nodiscard]] PathResult {
  Path P;
  MaybeError Err;
};

// Parses 'SEG', 'SEG-F' or 'SEG-F.C'; fails with 'bad path "..."'.
PathResult parsePath(std::string_view text);

struct [[nodiscard]] IgnoreResult {
  std::vector<Path> Paths;
  MaybeError Err;
};

// Parses a comma list of paths, skipping blank entries; fails with the
// first bad entry's error and no paths.
IgnoreResult parseIgnore(std::string_view text);

// Returns getValue at p of the message text as parseMessage parses it,
// reading the text only up to the first segment that p names; never fails.
std::string valueInText(std::string_view text, const Path& p);

// Returns the value at p in m read with d, or the empty text; never fails.
// The view points into m.Raw or into static storage.
std::string_view getValue(const Message& m, const Delims& d, const Path& p);

}  // namespace segsift
