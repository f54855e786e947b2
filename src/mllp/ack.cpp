/*
 * Builds the acknowledgment of a message from the fields of its first segment. buildACKAt does the
 * work for a given time, so its result depends on its arguments alone; the buildACK forms add the
 * current time and, without a code, AA.
 */
#include "mllp/mllp.h"

#include <string>
#include <vector>

#include "message/message.h"

namespace segsift {
namespace {

// Pads on the left but never cuts: 5 at width 4 gives 0005, while 12345 stays whole. A negative
// value is written as 0.
void appendDigits(std::string& out, int v, int width) {
  std::string digits = std::to_string(v < 0 ? 0 : v);
  if (digits.size() < static_cast<size_t>(width)) {
    out.append(static_cast<size_t>(width) - digits.size(), '0');
  }
  out += digits;
}

}  // namespace

std::string formatStamp(const LocalTime& t) {
  std::string out;
  out.reserve(14);
  appendDigits(out, t.Year, 4);
  appendDigits(out, t.Month, 2);
  appendDigits(out, t.Day, 2);
  appendDigits(out, t.Hour, 2);
  appendDigits(out, t.Minute, 2);
  appendDigits(out, t.Second, 2);
  return out;
}

std::string buildACKAt(std::string_view text, std::string_view code,
                       const LocalTime& t) {
  // Only the first segment is read, whatever its name, and in place: a
  // large message is not copied to answer it.
  FirstSegment first = readFirstSegment(text);
  const std::vector<std::string_view>& f = first.Fields;
  std::string_view sep = byteText(first.D.field);
  std::string stamp = formatStamp(t);
  std::string out;
  out.reserve(text.size() < 256 ? 160 : 256);
  out += "MSH";
  out += sep;
  out += at(f, 2);
  out += sep;
  // Receiver and sender change places: fields 5 and 6 come first, then 3 and 4.
  out += at(f, 5);
  out += sep;
  out += at(f, 6);
  out += sep;
  out += at(f, 3);
  out += sep;
  out += at(f, 4);
  out += sep;
  out += stamp;
  out += sep;
  out += sep;
  out += "ACK";
  out += sep;
  // The ACK's own ID is made from the same stamp as its time field.
  out += "ACK";
  out += stamp;
  out += sep;
  out += at(f, 11);
  out += sep;
  out += at(f, 12);
  out += "\rMSA";
  out += sep;
  out += code;
  out += sep;
  // Field 10 is the sender's message ID, by which it matches the answer.
  out += at(f, 10);
  out += '\r';
  return out;
}

std::string buildACK(std::string_view text, std::string_view code) {
  return buildACKAt(text, code, localNow());
}

std::string buildACK(std::string_view text) { return buildACK(text, "AA"); }

}  // namespace segsift
