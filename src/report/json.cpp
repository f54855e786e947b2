/*
 * Writes the compare, batch and send reports as text files holding one JSON object per line, each
 * opening with a "type" member. A writer creates the file, puts out a run record and then the
 * records of its report, and returns through finish(), which flushes and closes. One string, line,
 * is reused throughout: beginObject empties it, the add functions extend it, endObject closes it,
 * and bufferedWrite takes it before the next record begins. Members appear in the order of the add
 * calls. Pair records are different: they arrive as ready text in r.JsonPairs.
 */
#include "report/report.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "os/os.h"
#include "text/text.h"

namespace segsift {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends s as a quoted base64 string; its alphabet needs no JSON escapes. Three bytes form 24
// bits, read as four 6-bit indexes: "-js" is 2D 6A 73, which gives 11, 22, 41, 51 and so "LWpz".
void appendBase64(std::string& out, std::string_view s) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or above would sign-extend and
    // overwrite the bits of its neighbours.
    const uint32_t v = (static_cast<unsigned char>(s[i]) << 16) |
                       (static_cast<unsigned char>(s[i + 1]) << 8) |
                       static_cast<unsigned char>(s[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One byte left over gives two digits and "==", two give three digits and "=". The bytes 61 FF
  // become 0x61FF00, indexes 24, 31 and 60, hence "Yf8=".
  if (i < s.size()) {
    uint32_t v = static_cast<unsigned char>(s[i]) << 16;
    const bool two = i + 1 < s.size();
    if (two) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += two ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

// Appends s as a JSON string; a byte that does not begin a well-formed
// UTF-8 sequence becomes U+FFFD. Tells whether s was valid UTF-8.
bool appendString(std::string& out, std::string_view s) {
  bool valid = true;
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      // Runs of plain ASCII, the bulk of message text, go in one append.
      size_t j = i + 1;
      // The stop condition must stay the exact opposite of the test above, or a byte that needs an
      // escape would be copied raw.
      while (j < s.size()) {
        const auto c = static_cast<unsigned char>(s[j]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (b >= 0x80) {
      Utf8Char c = decodeUtf8(s, i);
      if (c.Valid) {
        out.append(s.substr(i, c.Len));
      } else {
        out += "\xEF\xBF\xBD";
        valid = false;
      }
      // An invalid sequence also advances by c.Len, so that length must be at least 1 or the loop
      // would never end.
      i += c.Len;
      continue;
    }
    // The index moves on before the switch because its cases continue the while loop directly.
    ++i;
    switch (b) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
  }
  out += '"';
  return valid;
}

// One JSON object being built as one line: every member after the first
// begins with a comma.
void beginObject(std::string& out, std::string_view type) {
  // Clearing happens here and not in endObject, so the finished line is still there for the caller
  // to write.
  out.clear();
  out += "{\"type\":";
  appendString(out, type);
}

// appendString escapes line feeds inside values, so the one added here marks the end of the
// record.
void endObject(std::string& out) { out += "}\n"; }

// The name goes out unescaped and must therefore hold no quote, backslash or control character.
// The comma assumes a member stands before this one; firstMember handles the other case.
void appendKey(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

// A text member; when the text is not valid UTF-8 its exact bytes follow in
// base64 as NAME_base64.
void addText(std::string& out, std::string_view name, std::string_view v) {
  appendKey(out, name);
  if (appendString(out, v)) return;
  out += ",\"";
  out += name;
  out += "_base64\":";
  appendBase64(out, v);
}

// The key is written even without a value, so readers can tell an absent text (null) from an empty
// one ("").
void addMaybeText(std::string& out, std::string_view name,
                  const std::optional<std::string>& v) {
  if (v) {
    addText(out, name, *v);
    return;
  }
  appendKey(out, name);
  out += "null";
}

void addNumber(std::string& out, std::string_view name, int64_t v) {
  appendKey(out, name);
  out += std::to_string(v);
}

void addMaybeNumber(std::string& out, std::string_view name,
                    const std::optional<int64_t>& v) {
  appendKey(out, name);
  out += v ? std::to_string(*v) : "null";
}

void addBool(std::string& out, std::string_view name, bool v) {
  appendKey(out, name);
  out += v ? "true" : "false";
}

// A list of texts; when one is not valid UTF-8, NAME_base64 holds the exact
// bytes of every item.
void addTexts(std::string& out, std::string_view name,
              const std::vector<std::string>& items) {
  appendKey(out, name);
  out += '[';
  bool valid = true;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    // appendString stands left of && so that it runs for every item; the other way round, items
    // after the first invalid one would be missing from the list.
    valid = appendString(out, items[i]) && valid;
  }
  out += ']';
  if (valid) return;
  out += ",\"";
  out += name;
  out += "_base64\":[";
  // Valid items are encoded too, so that both arrays have the same length and an index means the
  // same item in each.
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    appendBase64(out, items[i]);
  }
  out += ']';
}

// Appends a member without its leading comma, for the first member of a
// nested object.
template <typename F>
void firstMember(std::string& out, F add) {
  // add must append its comma first, as appendKey does. With out as "{", at is 1, and erasing one
  // character turns {,"where": into {"where":.
  const size_t at = out.size();
  add();
  out.erase(at, 1);
}

// Nests the options as one object, in the order of set.Options; an empty set gives {}.
void addOptions(std::string& out, const OptionSet& set) {
  appendKey(out, "options");
  out += '{';
  bool first = true;
  for (const Option& o : set.Options) {
    auto add = [&] {
      switch (o.Kind) {
        case OptKind::Text:
          addText(out, o.Name, o.Text);
          return;
        case OptKind::Int:
        case OptKind::Size:
          addNumber(out, o.Name, o.Num);
          return;
        // A duration goes out as formatted text, not as a number: a Num of 1,500,000,000 reads
        // "1.5s".
        case OptKind::Duration:
          addText(out, o.Name, formatDuration(o.Num));
          return;
        case OptKind::Switch:
          addBool(out, o.Name, o.On);
          return;
      }
    };
    if (first) {
      firstMember(out, add);
      first = false;
    } else {
      add();
    }
  }
  out += '}';
}

void writeRun(BufferedFile& f, std::string& line, const RunInfo& run) {
  beginObject(line, "run");
  addText(line, "tool", "segsift");
  addText(line, "version", kVersionNumber);
  addText(line, "command", run.Command);
  addTexts(line, "args", run.Words);
  addOptions(line, run.Options);
  addTexts(line, "operands", run.Options.Operands);
  addText(line, "started", run.Started);
  endObject(line);
  bufferedWrite(f, line);
}

void appendDiff(std::string& out, const Diff& d) {
  out += '{';
  firstMember(out, [&] { addText(out, "where", d.Where); });
  addText(out, "old", d.Old);
  addText(out, "new", d.New);
  out += '}';
}

// Flushing must come before closing, while the file can still take the buffered bytes. The file is
// closed even when the flush fails, and the flush's error is what the caller gets.
MaybeError finish(BufferedFile& f) {
  MaybeError err = bufferedFlush(f);
  closeFile(f);
  return err;
}

void writeOneSided(BufferedFile& f, std::string& line, std::string_view type,
                   const std::vector<OneSided>& list) {
  for (const OneSided& s : list) {
    beginObject(line, type);
    addText(line, "label", s.Label);
    addText(line, "source", s.Source);
    endObject(line);
    bufferedWrite(f, line);
  }
}

}  // namespace

// Appends without clearing out, unlike beginObject, so several pairs can collect in one string.
// That is why the opening is spelled out here. A pair without differences gets an empty diffs
// array.
void appendPairLine(std::string& out, std::string_view label,
                    std::string_view oldSource, std::string_view newSource,
                    const std::vector<Diff>& diffs) {
  out += "{\"type\":\"pair\"";
  addText(out, "label", label);
  addText(out, "old_source", oldSource);
  addText(out, "new_source", newSource);
  appendKey(out, "diffs");
  out += '[';
  for (size_t i = 0; i < diffs.size(); ++i) {
    if (i > 0) out += ',';
    appendDiff(out, diffs[i]);
  }
  out += "]}\n";
}

MaybeError writeCompareJSON(const std::string& path, const CompareReport& r) {
  BufferedFile f;
  if (MaybeError err = createFile(f, path)) return err;
  std::string line;
  writeRun(f, line, r.Run);
  // These lines already carry their own line feeds, so they bypass the line buffer.
  bufferedWrite(f, r.JsonPairs);
  writeOneSided(f, line, "only-old", r.OnlyOld);
  writeOneSided(f, line, "only-new", r.OnlyNew);
  beginObject(line, "summary");
  addNumber(line, "matched", r.Matched);
  addNumber(line, "identical", r.Identical);
  // Derived, not stored: 2 matched and 1 identical give 1 different.
  addNumber(line, "different", r.Matched - r.Identical);
  addNumber(line, "only_old", static_cast<int64_t>(r.OnlyOld.size()));
  addNumber(line, "only_new", static_cast<int64_t>(r.OnlyNew.size()));
  endObject(line);
  bufferedWrite(f, line);
  for (const TallyRow& t : r.Tally) {
    beginObject(line, "tally");
    addText(line, "where", t.Where);
    addNumber(line, "count", t.Count);
    endObject(line);
    bufferedWrite(f, line);
  }
  return finish(f);
}

MaybeError writeBatchJSON(const std::string& path, const BatchReport& r) {
  BufferedFile f;
  if (MaybeError err = createFile(f, path)) return err;
  std::string line;
  writeRun(f, line, r.Run);
  for (const BatchFile& b : r.Files) {
    beginObject(line, "file");
    // Tags are upper case in the report and lower case in the file: ONLY-B becomes only-b.
    addText(line, "tag", toLower(b.Tag));
    addText(line, "name", b.Name);
    addMaybeText(line, "name_a", b.NameA);
    addMaybeText(line, "name_b", b.NameB);
    addMaybeText(line, "path_a", b.PathA);
    addMaybeText(line, "path_b", b.PathB);
    addMaybeNumber(line, "messages_a", b.MessagesA);
    addMaybeNumber(line, "messages_b", b.MessagesB);
    addNumber(line, "differences", static_cast<int64_t>(b.Diffs));
    addTexts(line, "locations", b.Locations);
    addMaybeText(line, "error_a", b.ErrA);
    addMaybeText(line, "error_b", b.ErrB);
    endObject(line);
    bufferedWrite(f, line);
  }
  beginObject(line, "totals");
  addNumber(line, "files", static_cast<int64_t>(r.Files.size()));
  addNumber(line, "match", r.Match);
  addNumber(line, "diff", r.Diff);
  addNumber(line, "only_a", r.OnlyA);
  addNumber(line, "only_b", r.OnlyB);
  addNumber(line, "errors", r.Errors);
  endObject(line);
  bufferedWrite(f, line);
  // This record exists only when there is a command to show; otherwise totals is the last line.
  if (!r.DrillIn.empty()) {
    beginObject(line, "drill-in");
    addText(line, "command", r.DrillIn);
    endObject(line);
    bufferedWrite(f, line);
  }
  return finish(f);
}

MaybeError writeSendJSON(const std::string& path, const SendReport& r) {
  BufferedFile f;
  if (MaybeError err = createFile(f, path)) return err;
  std::string line;
  writeRun(f, line, r.Run);
  for (const SentMessage& m : r.Messages) {
    // These messages get no line of their own. The error that stopped the run is written once,
    // after the loop.
    if (m.Outcome == "error" || m.Outcome == "skipped") continue;
    beginObject(line, "message");
    addText(line, "label", m.Label);
    addText(line, "file", m.File);
    addNumber(line, "position", m.Position);
    addText(line, "control_id", m.ControlID);
    addMaybeText(line, "code", m.Code);
    addText(line, "outcome", m.Outcome);
    addMaybeText(line, "error", m.Error);
    // No add function writes a fraction, so the key and its value are appended by hand.
    appendKey(line, "ms");
    if (m.WaitNanos) {
      // Microseconds, shown as milliseconds with three decimals.
      const int64_t us = *m.WaitNanos / 1000;
      std::string frac = std::to_string(us % 1000);
      line += std::to_string(us / 1000) + "." +
              std::string(3 - frac.size(), '0') + frac;
    } else {
      line += "null";
    }
    endObject(line);
    bufferedWrite(f, line);
  }
  if (r.StopError) {
    beginObject(line, "error");
    addText(line, "message", *r.StopError);
    addText(line, "at", r.StopAt);
    endObject(line);
    bufferedWrite(f, line);
  }
  beginObject(line, "summary");
  addNumber(line, "sent", r.Sent);
  addNumber(line, "failed", r.Failed);
  // Taken from the same optional as the error record, so the two cannot disagree.
  addBool(line, "stopped", r.StopError.has_value());
  endObject(line);
  bufferedWrite(f, line);
  return finish(f);
}

}  // namespace segsift
