#include "report/report.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "os/os.h"
#include "text/text.h"

namespace segsift {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// Appends s as XML 1.0 text or attribute value. Characters that XML 1.0
// does not allow become \x.. (or \u.... for U+FFFE and U+FFFF) escapes, so
// no reader rejects the file; a CR becomes a line feed. In attributes line
// feeds and tabs are written as references, which readers keep.
void appendXml(std::string& out, std::string_view s, bool attr) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      Utf8Char c = decodeUtf8(s, i);
      if (!c.Valid) {
        appendByteEscape(out, b);
      } else if (c.Cp == 0xFFFE || c.Cp == 0xFFFF) {
        out += c.Cp == 0xFFFE ? "\\ufffe" : "\\uffff";
      } else {
        out.append(s.substr(i, c.Len));
      }
      i += c.Len;
      continue;
    }
    ++i;
    switch (b) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      // Escaping every '>' keeps "]]>" out of the file altogether.
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += attr ? "&quot;" : "\"";
        continue;
      case '\r':
      case '\n':
        out += attr ? "&#10;" : "\n";
        continue;
      case '\t':
        out += attr ? "&#9;" : "\t";
        continue;
      default:
        break;
    }
    if (b < 0x20 || b == 0x7F) {
      appendByteEscape(out, b);
      continue;
    }
    out += static_cast<char>(b);
  }
}

void appendAttr(std::string& out, std::string_view name,
                std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  appendXml(out, value, true);
  out += '"';
}

// Makes test case names unique within a file: a name seen before gets
// " (2)", " (3)" ... appended.
struct UniqueNames {
  std::unordered_map<std::string, int64_t> Seen;
};

std::string uniqueName(UniqueNames& u, const std::string& name) {
  int64_t& n = u.Seen[name];
  ++n;
  if (n == 1) return name;
  std::string out = name + " (" + std::to_string(n) + ")";
  // The suffixed name may itself be taken by a later real name; the map
  // counts it too, so that one gets a suffix in its turn.
  ++u.Seen[out];
  return out;
}

struct SuiteCounts {
  int64_t Tests = 0, Failures = 0, Errors = 0, Skipped = 0;
};

void appendCounts(std::string& out, const SuiteCounts& c,
                  std::string_view time) {
  appendAttr(out, "tests", std::to_string(c.Tests));
  appendAttr(out, "failures", std::to_string(c.Failures));
  appendAttr(out, "errors", std::to_string(c.Errors));
  appendAttr(out, "skipped", std::to_string(c.Skipped));
  appendAttr(out, "time", time);
}

// Writes the XML declaration, the root and the suite's opening tag.
std::string suiteHead(std::string_view name, const SuiteCounts& c,
                      const RunInfo& run) {
  const std::string time = formatSeconds(monoNanos() - run.StartNanos);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites";
  appendAttr(out, "name", name);
  appendCounts(out, c, time);
  out += ">\n  <testsuite";
  appendAttr(out, "name", name);
  appendCounts(out, c, time);
  // The schema's timestamp has no zone; the time is UTC.
  std::string stamp = run.Started;
  if (!stamp.empty() && stamp.back() == 'Z') stamp.pop_back();
  appendAttr(out, "timestamp", stamp);
  out += ">\n    <properties>\n      <property";
  appendAttr(out, "name", "command");
  appendAttr(out, "value", commandLine(run));
  out += "/>\n      <property";
  appendAttr(out, "name", "version");
  appendAttr(out, "value", kVersionNumber);
  out += "/>\n    </properties>\n";
  return out;
}

constexpr std::string_view kSuiteTail = "  </testsuite>\n</testsuites>\n";

void openCase(std::string& out, std::string_view classname,
              std::string_view name, int64_t nanos) {
  out += "    <testcase";
  appendAttr(out, "classname", classname);
  appendAttr(out, "name", name);
  appendAttr(out, "time", formatSeconds(nanos));
}

// The differences of one batch file as compare lists them, the first
// kListedDiffs of them, then a line saying how many more there are.
std::string batchBody(const BatchFile& b) {
  std::string body;
  size_t i = 0;
  while (i < b.Listed.size()) {
    size_t j = i;
    while (j < b.Listed.size() && b.Listed[j].Label == b.Listed[i].Label)
      ++j;
    const std::string& label = b.Listed[i].Label;
    appendPairReport(body, label, b.PathA.value_or("") + label,
                     b.PathB.value_or("") + label, &b.Listed[i], j - i);
    i = j;
  }
  if (b.Diffs > b.Listed.size()) {
    body += "... " + std::to_string(b.Diffs - b.Listed.size()) +
            " more difference(s)\n";
  }
  return body;
}

MaybeError writeWhole(const std::string& path, std::string_view head,
                      std::string_view cases) {
  BufferedFile f;
  if (MaybeError err = createFile(f, path)) return err;
  bufferedWrite(f, head);
  bufferedWrite(f, cases);
  bufferedWrite(f, kSuiteTail);
  MaybeError err = bufferedFlush(f);
  closeFile(f);
  return err;
}

}  // namespace

MaybeError writeBatchJUnit(const std::string& path, const BatchReport& r) {
  SuiteCounts c;
  UniqueNames names;
  std::string cases;
  for (const BatchFile& b : r.Files) {
    ++c.Tests;
    openCase(cases, "segsift.batch", uniqueName(names, b.Name), b.Nanos);
    if (b.Tag == "MATCH") {
      cases += "/>\n";
      continue;
    }
    const bool error = b.Tag == "ERROR";
    ++(error ? c.Errors : c.Failures);
    cases += ">\n      <";
    cases += error ? "error" : "failure";
    appendAttr(cases, "message", b.Detail);
    appendAttr(cases, "type", b.Tag);
    std::string body = b.Tag == "DIFF" ? batchBody(b) : std::string();
    if (body.empty()) {
      cases += "/>\n";
    } else {
      cases += '>';
      appendXml(cases, body, false);
      cases += error ? "</error>\n" : "</failure>\n";
    }
    cases += "    </testcase>\n";
  }
  return writeWhole(path, suiteHead("segsift batch", c, r.Run), cases);
}

MaybeError writeSendJUnit(const std::string& path, const SendReport& r) {
  SuiteCounts c;
  UniqueNames names;
  std::string cases;
  for (const SentMessage& m : r.Messages) {
    ++c.Tests;
    openCase(cases, "segsift.send", uniqueName(names, m.Label),
             m.WaitNanos.value_or(0));
    if (m.Outcome == "ok" || m.Outcome == "not-checked") {
      cases += "/>\n";
      continue;
    }
    cases += ">\n      ";
    if (m.Outcome == "skipped") {
      ++c.Skipped;
      cases += "<skipped";
      appendAttr(cases, "message", "not sent: the run stopped");
    } else if (m.Outcome == "error") {
      ++c.Errors;
      cases += "<error";
      appendAttr(cases, "message", m.Error.value_or(""));
      appendAttr(cases, "type", "error");
    } else {
      ++c.Failures;
      cases += "<failure";
      appendAttr(cases, "message", m.Status);
      appendAttr(cases, "type", m.Outcome);
    }
    cases += "/>\n    </testcase>\n";
  }
  return writeWhole(path, suiteHead("segsift send", c, r.Run), cases);
}

}  // namespace segsift
