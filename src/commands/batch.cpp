#include "commands/commands.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "compare/compare.h"
#include "message/message.h"
#include "os/os.h"
#include "report/report.h"
#include "text/text.h"

namespace segsift {
namespace {

constexpr std::string_view kDefaultIgnore = "MSH-7,MSH-10";
constexpr size_t kMaxLocations = 6;

// Where a pair of files stands after its comparison.
struct PairStats {
  std::string CountNote;
  size_t Diffs = 0;
  std::vector<std::string> Locations;  // distinct, in order first seen
};

// Compares two files message by message, by position; messages beyond the
// shorter file are not compared. Keeps the first kListedDiffs differences in
// listed, each labelled by its message's position, when listed is given.
PairStats comparePair(const Comparer& cmp, const MessageFile& a,
                      const MessageFile& b, std::vector<Diff>* listed) {
  PairStats r;
  const size_t na = a.Spans.size();
  const size_t nb = b.Spans.size();
  if (na != nb) {
    r.CountNote = " message count A=" + std::to_string(na) +
                  " B=" + std::to_string(nb) + ";";
  }
  std::set<std::string, std::less<>> seen;
  Parsed pa, pb;
  for (size_t i = 0; i < na && i < nb; ++i) {
    std::vector<Diff> diffs = compareSpans(cmp, a.Bytes.view(), a.Spans[i],
                                           b.Bytes.view(), b.Spans[i], pa, pb);
    r.Diffs += diffs.size();
    for (Diff& d : diffs) {
      std::string loc = normalizeWhere(d.Where);
      if (listed != nullptr && listed->size() < kListedDiffs) {
        d.Label = '#';
        d.Label += std::to_string(i + 1);
        listed->push_back(std::move(d));
      }
      if (seen.contains(loc)) continue;
      seen.insert(loc);
      r.Locations.push_back(std::move(loc));
    }
  }
  return r;
}

// Joins the locations with ", ", the first six only and "..." after them.
std::string locationList(const std::vector<std::string>& locs) {
  std::string out;
  for (size_t i = 0; i < locs.size(); ++i) {
    if (i > 0) out += ", ";
    if (i == kMaxLocations) {
      out += "...";
      break;
    }
    out += locs[i];
  }
  return out;
}

std::string errText(const MaybeError& err) {
  return err ? err->Msg : std::string("<nil>");
}

// Options that reproduce this run's comparison in the compare command.
std::string drillOptions(const std::string& ignore, bool strict) {
  std::string out;
  if (ignore != kDefaultIgnore) {
    out += " -ignore ";
    appendQuoted(out, ignore);
  }
  if (strict) out += " -strict";
  return out;
}

// Writes one report line unless it is hidden, and records it in the report
// when there is one.
void writeLine(BatchReport* rep, BatchFile& f, std::string_view tag,
               std::string_view name, std::string_view rest = {},
               bool shown = true) {
  std::string line(tag);
  line.resize(10, ' ');
  line += name;
  line += rest;
  line += '\n';
  if (shown) outWrite(line);
  if (rep == nullptr) return;
  f.Tag = tag;
  f.Name = name;
  f.Detail = line.substr(10, line.size() - 11);
  rep->Files.push_back(std::move(f));
}

// Records what is known of both sides of a pair in f.
void describeSides(BatchFile& f, const DirFile* a, const DirFile* b) {
  if (a != nullptr) {
    f.NameA = a->Name;
    f.PathA = a->FilePath;
  }
  if (b != nullptr) {
    f.NameB = b->Name;
    f.PathB = b->FilePath;
  }
}

// What a batch run has done, for the line of progress; only files that
// exist on both sides are read.
struct batchCount {
  size_t Files = 0, TotalFiles = 0, Pairs = 0;
  uint64_t Bytes = 0, TotalBytes = 0;
};

// Counts the files of both sides that will be read, and their size; a size
// that cannot be read counts 0, and reading the file tells why.
batchCount countFiles(const DirResult& a, const DirResult& b) {
  batchCount c;
  for (const auto& [key, f] : a.Files) {
    auto other = b.Files.find(key);
    if (other == b.Files.end()) continue;
    c.TotalFiles += 2;
    c.TotalBytes +=
        statPath(f.FilePath).Size + statPath(other->second.FilePath).Size;
  }
  return c;
}

std::string batchProgress(const batchCount& c) {
  return "read " + std::to_string(c.Files) + "/" +
         std::to_string(c.TotalFiles) + " files, " + byteText(c.Bytes) +
         " of " + byteText(c.TotalBytes) + "; compared " +
         std::to_string(c.Pairs) + " pairs";
}

}  // namespace

DirResult listDir(const std::string& dir, bool nocase) {
  DirResult r;
  ListResult list = listDirectory(dir);
  if (list.Err) {
    r.Err = std::move(list.Err);
    return r;
  }
  // Entries come sorted by name, so on a clash of keys the name that sorts
  // last is stored last and wins.
  for (DirEntry& e : list.Entries) {
    if (e.IsDir || e.Name.starts_with('.')) continue;
    std::string key = nocase ? toLower(e.Name) : e.Name;
    DirFile& f = r.Files[std::move(key)];
    f.FilePath = joinPath(dir, e.Name);
    f.Name = std::move(e.Name);
  }
  return r;
}

namespace {

// What the batch command was asked to do.
struct BatchSettings {
  std::string DirA, DirB;
  std::string IgnoreText;
  bool Strict = false, Nocase = false, All = false, Progress = false;
  ReportPaths Reports;
};

// Reads batch's options into set and settings; exits with the usage on
// options it cannot take.
BatchSettings parseBatchOptions(OptionSet& set,
                                const std::vector<std::string>& words) {
  set.Name = "batch";
  addText(set, "ignore", std::string(kDefaultIgnore),
          "comma list of SEG, SEG-F or SEG-F.C to ignore (\"\" = none)");
  addSwitch(set, "strict", "treat trailing empty delimiters as differences");
  addSwitch(set, "nocase", "match filenames case-insensitively");
  addSwitch(set, "all", "also list files that match");
  addReportOptions(set, true, true, true);
  addSwitch(set, "noprogress", std::string(kNoProgressHelp));
  parseOrExit(set, words);
  if (set.Operands.size() != 2) usage();
  BatchSettings s;
  s.DirA = set.Operands[0];
  s.DirB = set.Operands[1];
  s.IgnoreText = textOpt(set, "ignore");
  s.Strict = switchOpt(set, "strict");
  s.Nocase = switchOpt(set, "nocase");
  s.All = switchOpt(set, "all");
  s.Progress = !switchOpt(set, "noprogress");
  s.Reports = reportPaths(set);
  return s;
}

// Returns the keys of both sides, each once, sorted.
std::vector<std::string_view> pairNames(const DirResult& a,
                                        const DirResult& b) {
  std::vector<std::string_view> names;
  names.reserve(a.Files.size() + b.Files.size());
  for (const auto& [key, f] : a.Files)
    names.push_back(key);
  for (const auto& [key, f] : b.Files) {
    if (!a.Files.contains(key)) names.push_back(key);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// How many pairs ended which way, and the first pair that differed.
struct BatchTally {
  size_t Match = 0, Diff = 0, OnlyA = 0, OnlyB = 0, Errors = 0;
  const DirFile* FirstA = nullptr;
  const DirFile* FirstB = nullptr;
};

// What the loop over the pairs works with and adds up.
struct BatchRun {
  const Comparer& Cmp;
  BatchReport& Report;
  BatchReport* Rep;  // null when no report is written
  bool All = false;
  Progress& Shown;
  batchCount& Count;
  const std::function<std::string()>& ProgressText;
  MessageFile FileA, FileB;  // room reused from pair to pair
  BatchTally Tally;
};

// Reads both files of a pair into the run's room; returns false after
// writing the pair's ERROR line when either cannot be read or holds no
// message.
bool readPair(BatchRun& run, BatchFile& rec, const DirFile& fa,
              const DirFile& fb, int64_t started) {
  // Only one pair of files is held, so memory follows the largest pair,
  // not the trees.
  MessageFile& fileA = run.FileA;
  MessageFile& fileB = run.FileB;
  MaybeError errA = readMessages(fa.FilePath, fileA);
  MaybeError errB = readMessages(fb.FilePath, fileB);
  run.Count.Files += 2;
  run.Count.Bytes += (errA ? 0 : fileA.Bytes.view().size()) +
                     (errB ? 0 : fileB.Bytes.view().size());
  showProgress(run.Shown, run.ProgressText);
  if (errA || errB) {
    if (errA) rec.ErrA = errA->Msg;
    if (errB) rec.ErrB = errB->Msg;
    if (!errA) rec.MessagesA = static_cast<int64_t>(fileA.Spans.size());
    if (!errB) rec.MessagesB = static_cast<int64_t>(fileB.Spans.size());
    rec.Nanos = monoNanos() - started;
    writeLine(run.Rep, rec, "ERROR", fa.Name,
              "  " + errText(errA) + " " + errText(errB));
    ++run.Tally.Errors;
    return false;
  }
  rec.MessagesA = static_cast<int64_t>(fileA.Spans.size());
  rec.MessagesB = static_cast<int64_t>(fileB.Spans.size());
  if (fileA.Spans.empty() || fileB.Spans.empty()) {
    rec.Nanos = monoNanos() - started;
    writeLine(
        run.Rep, rec, "ERROR", fa.Name,
        "  no HL7 message found (A=" + std::to_string(fileA.Spans.size()) +
            " B=" + std::to_string(fileB.Spans.size()) + ")");
    ++run.Tally.Errors;
    return false;
  }
  return true;
}

// Reads and compares a pair of files found on both sides and writes its line.
void reportBothSides(BatchRun& run, BatchFile& rec, const DirFile& fa,
                     const DirFile& fb, int64_t started) {
  describeSides(rec, &fa, &fb);
  if (!readPair(run, rec, fa, fb, started)) return;
  PairStats pr = comparePair(run.Cmp, run.FileA, run.FileB,
                             run.Report.KeepListed ? &rec.Listed : nullptr);
  rec.Diffs = pr.Diffs;
  rec.Nanos = monoNanos() - started;
  ++run.Count.Pairs;
  if (pr.Diffs > 0 || !pr.CountNote.empty()) {
    const std::string rest = " " + pr.CountNote + " " +
                             std::to_string(pr.Diffs) +
                             " field(s): " + locationList(pr.Locations);
    rec.Locations = std::move(pr.Locations);
    writeLine(run.Rep, rec, "DIFF", fa.Name, rest);
    ++run.Tally.Diff;
    if (run.Tally.FirstA == nullptr) {
      run.Tally.FirstA = &fa;
      run.Tally.FirstB = &fb;
    }
    return;
  }
  writeLine(run.Rep, rec, "MATCH", fa.Name, {}, run.All);
  ++run.Tally.Match;
}

// Writes the line of the file pair under key: a file of one side only, or
// the outcome of comparing both.
void reportPair(BatchRun& run, const DirResult& a, const DirResult& b,
                std::string_view key) {
  auto ia = a.Files.find(key);
  auto ib = b.Files.find(key);
  BatchFile rec;
  const int64_t started = monoNanos();
  if (ib == b.Files.end()) {
    describeSides(rec, &ia->second, nullptr);
    writeLine(run.Rep, rec, "ONLY-A", ia->second.Name);
    ++run.Tally.OnlyA;
    return;
  }
  if (ia == a.Files.end()) {
    describeSides(rec, nullptr, &ib->second);
    writeLine(run.Rep, rec, "ONLY-B", ib->second.Name);
    ++run.Tally.OnlyB;
    return;
  }
  reportBothSides(run, rec, ia->second, ib->second, started);
}

// Writes the totals line and, after a difference, the command that shows
// the first differing pair; returns that command, or "" when none differed.
std::string writeTotals(const BatchTally& t, size_t files,
                        const BatchSettings& s) {
  outWrite("\nBATCH  files=" + std::to_string(files) + " match=" +
           std::to_string(t.Match) + " diff=" + std::to_string(t.Diff) +
           " only-A=" + std::to_string(t.OnlyA) +
           " only-B=" + std::to_string(t.OnlyB) +
           " errors=" + std::to_string(t.Errors) + "\n");
  if (t.FirstA == nullptr) return {};
  std::string drillIn = "segsift compare" +
                        drillOptions(s.IgnoreText, s.Strict) + " " +
                        t.FirstA->FilePath + " " + t.FirstB->FilePath;
  outWrite("Drill in:  " + drillIn + "\n");
  return drillIn;
}

// Completes the report with the totals and writes each report asked for.
void writeReports(BatchReport& report, const BatchTally& t, std::string drillIn,
                  const ReportPaths& reports) {
  report.Match = static_cast<int64_t>(t.Match);
  report.Diff = static_cast<int64_t>(t.Diff);
  report.OnlyA = static_cast<int64_t>(t.OnlyA);
  report.OnlyB = static_cast<int64_t>(t.OnlyB);
  report.Errors = static_cast<int64_t>(t.Errors);
  report.DrillIn = std::move(drillIn);
  if (!reports.Json.empty()) {
    reportError("json", writeBatchJSON(reports.Json, report));
  }
  if (!reports.JUnit.empty()) {
    reportError("junit", writeBatchJUnit(reports.JUnit, report));
  }
  if (!reports.Html.empty()) {
    reportError("html", writeBatchHTML(reports.Html, report));
  }
}

}  // namespace

int cmdBatch(const std::vector<std::string>& words) {
  OptionSet set;
  const BatchSettings s = parseBatchOptions(set, words);
  BatchReport report;
  report.Run = makeRunInfo("batch", words, set);
  report.KeepListed = !s.Reports.JUnit.empty() || !s.Reports.Html.empty();
  BatchReport* rep =
      s.Reports.Json.empty() && !report.KeepListed ? nullptr : &report;

  IgnoreResult ignore = parseIgnore(s.IgnoreText);
  if (ignore.Err) {
    errWrite(ignore.Err->Msg + "\n");
    return 2;
  }
  DirResult a = listDir(s.DirA, s.Nocase);
  if (a.Err) {
    errWrite(a.Err->Msg + "\n");
    return 2;
  }
  DirResult b = listDir(s.DirB, s.Nocase);
  if (b.Err) {
    errWrite(b.Err->Msg + "\n");
    return 2;
  }
  const std::vector<std::string_view> names = pairNames(a, b);

  Progress progress;
  startProgress(progress, s.Progress);
  batchCount count;
  if (progress.On) count = countFiles(a, b);
  const std::function<std::string()> progressText = [&count] {
    return batchProgress(count);
  };
  showProgress(progress, progressText, true);

  const Comparer cmp(IgnoreSet{std::move(ignore.Paths)}, s.Strict);
  BatchRun run{cmp,   report,       rep, s.All, progress,
               count, progressText, {},  {},    {}};
  for (std::string_view key : names)
    reportPair(run, a, b, key);

  endProgress(progress);
  const BatchTally& t = run.Tally;
  std::string drillIn = writeTotals(t, names.size(), s);
  if (rep != nullptr) writeReports(report, t, std::move(drillIn), s.Reports);
  return t.OnlyA + t.Diff + t.OnlyB + t.Errors >= 1 ? 1 : 0;
}

}  // namespace segsift
