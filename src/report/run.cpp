/*
 * Holds what the report writers and commands share: defining and reading the report options,
 * recording a run, and formatting its command line, times and differences. A command defines the
 * options before parsing and reads their paths afterwards. During a compare run, addPair and
 * addOneSided collect results in a CompareReport and keep no more than the requested files need,
 * which limits memory on large inputs.
 */
#include "report/report.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "os/os.h"
#include "report/html_internal.h"
#include "text/text.h"

namespace segsift {
namespace {

// Bytes a shell reads as themselves in an unquoted word.
bool shellPlain(std::string_view word) {
  // An empty word has to be quoted, or it would vanish from the command line.
  if (word.empty()) return false;
  for (char ch : word) {
    const auto b = static_cast<unsigned char>(ch);
    const bool plain =
        (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
        (b >= '0' && b <= '9') ||
        std::string_view("_-./:=,@%+^#").find(ch) != std::string_view::npos;
    if (!plain) return false;
  }
  // '#' begins a comment only at the start of a word.
  return word[0] != '#';
}

void appendShellWord(std::string& out, std::string_view word) {
  if (shellPlain(word)) {
    out += word;
    return;
  }
  out += '\'';
  for (char ch : word) {
    if (ch == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
      // added and the quote is opened again: it's becomes 'it'\''s'.
      out += "'\\''";
      continue;
    }
    out += ch;
  }
  out += '\'';
}

}  // namespace

void addReportOptions(OptionSet& set, bool json, bool junit, bool html) {
  if (html) addText(set, "html", "", "also write an HTML report to file");
  if (json) addText(set, "json", "", "also write a JSON Lines report to file");
  if (junit) addText(set, "junit", "", "also write a JUnit XML report to file");
}

ReportPaths reportPaths(const OptionSet& set) {
  ReportPaths p;
  for (const Option& o : set.Options) {
    if (o.Name == "json") p.Json = o.Text;
    if (o.Name == "junit") p.JUnit = o.Text;
    if (o.Name == "html") p.Html = o.Text;
  }
  return p;
}

RunInfo makeRunInfo(std::string_view command,
                    const std::vector<std::string>& words,
                    const OptionSet& set) {
  RunInfo r;
  r.Command = command;
  r.Words = words;
  r.Options = set;
  // The monotonic clock serves for measuring elapsed time, as changes to the wall clock do not
  // affect it; the UTC time is for display.
  r.StartNanos = monoNanos();
  const LocalTime t = utcNow();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.Year,
                t.Month, t.Day, t.Hour, t.Minute, t.Second);
  r.Started = buf;
  return r;
}

std::string commandLine(const RunInfo& run) {
  std::string out = "segsift ";
  out += run.Command;
  for (const std::string& w : run.Words) {
    out += ' ';
    appendShellWord(out, w);
  }
  return out;
}

std::string formatSeconds(int64_t nanos) {
  if (nanos < 0) nanos = 0;
  // Rounded to the millisecond, trailing zeros dropped.
  const int64_t ms = (nanos + 500'000) / 1'000'000;
  std::string out = std::to_string(ms / 1000);
  int64_t frac = ms % 1000;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  // The zeros in front restore the place value: 1 ms becomes "001", while 250 stays as it is and
  // then loses its last zero to give "25".
  digits.insert(0, 3 - digits.size(), '0');
  // Ends before the string is empty, because frac is not zero here and so has a nonzero digit.
  while (digits.back() == '0')
    digits.pop_back();
  out += '.';
  out += digits;
  return out;
}

void appendPairReport(std::string& out, std::string_view label,
                      std::string_view oldSource, std::string_view newSource,
                      const Diff* diffs, size_t count) {
  out += "=== ";
  out += label;
  out += "\n    old: ";
  out += oldSource;
  out += "\n    new: ";
  out += newSource;
  out += '\n';
  for (size_t i = 0; i < count; ++i) {
    const Diff& d = diffs[i];
    out += "  ";
    appendPadded(out, d.Where, 18);
    out += " old=";
    appendQuoted(out, d.Old);
    out += "\n  ";
    // An empty location fills the same 18 columns, so that new= stands below old=.
    appendPadded(out, "", 18);
    out += " new=";
    appendQuoted(out, d.New);
    out += '\n';
  }
}

void reportError(std::string_view prefix, const MaybeError& err) {
  if (!err) return;
  std::string line(prefix);
  line += ": ";
  line += err->Msg;
  line += '\n';
  errWrite(line);
}

void addPair(CompareReport& r, const Message& o, const Message& n,
             const std::vector<Diff>& diffs) {
  if (r.Json) appendPairLine(r.JsonPairs, o.Label, o.Source, n.Source, diffs);
  // Decided once, before the pair is added, because push_back changes the size that the test looks
  // at. The same answer must govern the differences below.
  const bool page = r.Html && r.Pairs.size() < kHtmlMaxPairs;
  if (page) {
    // First is the size of r.Diffs before this pair's differences are appended, so the append must
    // come after this. With 5 differences already stored and 3 new ones, the pair covers 5 to 7.
    r.Pairs.push_back(ComparePair{o.Label, o.Source, n.Source, r.Diffs.size(),
                                  diffs.size(), o.Raw, n.Raw});
  } else if (r.Html) {
    // Past the pairs shown only their list items are kept, a few bytes each.
    appendMoreItem(r.MorePairs, o.Label, diffs.size());
    ++r.MoreCount;
  }
  if (r.Csv || page) r.Diffs.insert(r.Diffs.end(), diffs.begin(), diffs.end());
}

void addOneSided(CompareReport& r, std::string_view label,
                 std::string_view source, std::string_view text, bool old) {
  if (!r.Json && !r.Html) return;
  OneSided s;
  s.Label = label;
  s.Source = source;
  // The limit is shared by both sides. Later messages keep their label and source, and HasText
  // stays false.
  if (r.Html && r.OnlyOld.size() + r.OnlyNew.size() < kHtmlMaxPairs) {
    s.HasText = true;
    s.Text = text;
  }
  (old ? r.OnlyOld : r.OnlyNew).push_back(std::move(s));
}

}  // namespace segsift
