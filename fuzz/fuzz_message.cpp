// Splits arbitrary file text into messages and parses each, checking that
// splitting is stable, that segments address their own text and that joining
// a segment rebuilds it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "message/message.h"

namespace {

using segsift::Delims;
using segsift::Message;
using segsift::Segment;

std::string joined(const std::vector<std::string_view>& items,
                   std::string_view sep, size_t from) {
  std::string out;
  for (size_t i = from; i < items.size(); i++) {
    if (i > from) out += sep;
    out += items[i];
  }
  return out;
}

// Up to five indices from [lo, hi]: the first two, the middle and the last
// two. getValue finds its segment and field afresh on each call, so
// reading every field of every segment through it would make the work per
// input quadratic in the fields.
std::vector<int64_t> picks(int64_t lo, int64_t hi) {
  std::vector<int64_t> out;
  for (int64_t k : {lo, lo + 1, lo + (hi - lo) / 2, hi - 1, hi}) {
    if (k < lo || k > hi) continue;
    if (!out.empty() && k <= out.back()) continue;
    out.push_back(k);
  }
  return out;
}

// Reads a few fields and components of the first segments of two names
// through getValue and checks them against the split fields.
void checkValues(const Message& m, const Delims& d) {
  std::vector<std::string_view> seen;
  for (const Segment& s : m.Segments) {
    if (seen.size() == 2) break;
    std::string_view name = segsift::segName(m, s);
    bool first = true;
    for (std::string_view n : seen)
      first = first && n != name;
    if (!first) continue;
    seen.push_back(name);
    std::vector<std::string_view> fields = segsift::fieldsOf(m, s, d);
    segsift::Path p{std::string(name), 0, 0};
    p.Field = -1;
    FUZZ_CHECK(segsift::getValue(m, d, p).empty());
    for (int64_t k : picks(0, static_cast<int64_t>(fields.size()))) {
      p.Field = k;
      p.Comp = 0;
      std::string_view field = segsift::at(fields, k);
      FUZZ_CHECK(segsift::getValue(m, d, p) == field);
      std::string_view rep =
          field.substr(0, field.find(static_cast<char>(d.rep)));
      std::vector<std::string_view> comps;
      for (size_t start = 0;;) {
        size_t cut = rep.find(static_cast<char>(d.comp), start);
        comps.push_back(rep.substr(start, cut - start));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
      }
      const int64_t past = static_cast<int64_t>(comps.size()) + 1;
      for (int64_t c : {int64_t{1}, past - 1, past}) {
        p.Comp = c;
        FUZZ_CHECK(segsift::getValue(m, d, p) == segsift::at(comps, c - 1));
      }
      p.Comp = -1;
      FUZZ_CHECK(segsift::getValue(m, d, p) == field);
    }
  }
}

void checkParsed(const std::string& text) {
  segsift::Parsed p = segsift::parseMessage(text);
  const Message& m = p.Msg;
  const Delims& d = p.D;
  FUZZ_CHECK(m.Raw == text);
  FUZZ_CHECK(m.Label.empty() && m.Source.empty());
  if (text.size() >= 8 && text.compare(0, 3, "MSH") == 0) {
    FUZZ_CHECK(d.field == static_cast<unsigned char>(text[3]));
  } else {
    FUZZ_CHECK(d == Delims{});
  }

  // Every piece between CRs is a segment, in order and back to back.
  size_t crs = 0;
  for (char c : text)
    crs += c == '\r';
  FUZZ_CHECK(m.Segments.size() == crs + 1);
  size_t next = 0;
  std::vector<std::string_view> fields;
  for (const Segment& s : m.Segments) {
    FUZZ_CHECK(s.Off == next);
    FUZZ_CHECK(size_t{s.Off} + s.Len <= m.Raw.size());
    next = size_t{s.Off} + s.Len + 1;
    std::string_view segText = segsift::segText(m, s);
    FUZZ_CHECK(segText.find('\r') == std::string_view::npos);
    std::string_view name = segsift::segName(m, s);
    FUZZ_CHECK(name == segText.substr(0, name.size()));
    FUZZ_CHECK(name.find(static_cast<char>(d.field)) == std::string_view::npos);
    FUZZ_CHECK(name.size() == segText.size() ||
               segText[name.size()] == static_cast<char>(d.field));

    segsift::splitFields(m, s, d, fields);
    FUZZ_CHECK(!fields.empty() && fields[0] == name);
    FUZZ_CHECK(segsift::fieldsOf(m, s, d) == fields);
    std::string rebuilt = segsift::joinSeg(m, s, d);
    std::string_view sep = segsift::byteText(d.field);
    if (name == "MSH") {
      FUZZ_CHECK(fields.size() >= 2 && fields[1] == sep);
      if (fields.size() >= 3) {
        FUZZ_CHECK(rebuilt == segText);
        FUZZ_CHECK("MSH" + std::string(sep) + joined(fields, sep, 2) ==
                   segText);
      } else {
        FUZZ_CHECK(rebuilt == "MSH|" + std::string(sep));
      }
    } else {
      FUZZ_CHECK(joined(fields, sep, 0) == segText);
      FUZZ_CHECK(rebuilt == joined(fields, "|", 0));
    }
  }
  FUZZ_CHECK(next == m.Raw.size() + 1);
  checkValues(m, d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts = segsift::splitMessages(input);

  std::string all;
  for (const std::string& t : texts) {
    // A message text is non-empty lines joined by CR, led by an MSH line.
    FUZZ_CHECK(t.compare(0, 3, "MSH") == 0);
    FUZZ_CHECK(t.back() != '\r');
    FUZZ_CHECK(t.find("\r\r") == std::string::npos);
    FUZZ_CHECK(t.find_first_of("\n\x0b\x1c") == std::string::npos);
    if (!all.empty()) all += '\r';
    all += t;
    checkParsed(t);
  }
  FUZZ_CHECK(segsift::splitMessages(all) == texts);

  checkParsed(std::string(input));
  return 0;
}
