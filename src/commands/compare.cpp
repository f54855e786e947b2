#include "commands/commands.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "cli/cli.h"
#include "os/os.h"
#include "report/report.h"
#include "text/text.h"

namespace segsift {
namespace {

// One row of the tally: a normalized location and its number of differences.
struct kv {
  std::string k;
  int64_t v = 0;
};

std::vector<kv> sortedTally(
    const std::unordered_map<std::string, int64_t>& counts) {
  std::vector<kv> rows;
  rows.reserve(counts.size());
  for (const auto& [k, v] : counts)
    rows.push_back(kv{k, v});
  // Locations are unique, so this order is total and the map's own order
  // never shows.
  std::sort(rows.begin(), rows.end(), [](const kv& a, const kv& b) {
    if (a.v != b.v) return a.v > b.v;
    return a.k < b.k;
  });
  return rows;
}

// Writes the error of a run without messages on either side; true then.
bool noMessages(const CompareRequest& req, const CompareOutput& out,
                size_t oldCount, size_t newCount) {
  if (oldCount > 0 || newCount > 0) return false;
  out.Err("no HL7 messages found in " + req.Pair.OldPath + " or " +
          req.Pair.NewPath + "\n");
  return true;
}

std::string summaryLine(int64_t matched, int64_t identical, size_t onlyOld,
                        size_t onlyNew) {
  std::string s = "\nSUMMARY  matched=" + std::to_string(matched);
  s += " identical=" + std::to_string(identical);
  s += " different=" + std::to_string(matched - identical);
  s += " only-old=" + std::to_string(onlyOld);
  s += " only-new=" + std::to_string(onlyNew);
  s += '\n';
  return s;
}

// The consumers of a run: the console report, the tally, and the records
// of the CSV and report files, fed in report order.
struct reportState {
  const CompareRequest& req;
  const CompareOutput& out;
  CompareReport files;  // for the CSV and report files
  std::unordered_map<std::string, int64_t> tally;
  std::vector<std::string> onlyOld, onlyNew;
  std::string buf;
};

std::vector<ReportSink> reportSinks(reportState& r) {
  ReportSink console;
  console.Pair = [&r](const PairReport& p) {
    if (r.req.Quiet) return;
    r.buf.clear();
    appendPairReport(r.buf, p.Label, p.Old.Msg.Source, p.New.Msg.Source,
                     p.Diffs.data(), p.Diffs.size());
    r.out.Out(r.buf);
  };
  console.OnlyOld = [&r](std::string_view label, std::string_view) {
    r.onlyOld.emplace_back(label);
  };
  console.OnlyNew = [&r](std::string_view label, std::string_view) {
    r.onlyNew.emplace_back(label);
  };
  ReportSink tally;
  tally.Pair = [&r](const PairReport& p) {
    for (const Diff& d : p.Diffs)
      ++r.tally[normalizeWhere(d.Where)];
  };
  std::vector<ReportSink> sinks{console, tally};
  // Only the files need the differences kept; the tally needs counts.
  if (r.files.Csv || r.files.Json || r.files.Html) {
    ReportSink files;
    files.Pair = [&r](const PairReport& p) {
      addPair(r.files, p.Old.Msg, p.New.Msg, p.Diffs);
    };
    files.OnlyOld = [&r](std::string_view label, std::string_view source) {
      addOneSided(r.files, label, source, {}, true);
    };
    files.OnlyNew = [&r](std::string_view label, std::string_view source) {
      addOneSided(r.files, label, source, {}, false);
    };
    sinks.push_back(std::move(files));
  }
  return sinks;
}

// Lists and checks both operands; writes the error and returns false when
// the run cannot go on.
bool loadSides(const CompareRequest& req, const CompareOutput& out,
               Sides& sides) {
  SidesResult r = openSides(req.Pair);
  if (r.Err) {
    out.Err(r.Err->Msg + "\n");
    return false;
  }
  sides = std::move(r.S);
  if (sides.Streamed) return true;
  if (!req.Pair.Key && sides.OldIsDir != sides.NewIsDir) {
    out.Err(
        "OLD and NEW must both be files or both be directories (or use "
        "-key)\n");
    return false;
  }
  return !noMessages(req, out, sides.Old.Messages.size(),
                     sides.New.Messages.size());
}

// Writes the JSON and HTML files asked for, each error as one line.
void writeReportFiles(reportState& r, const PairCounts& c,
                      std::vector<kv>& rows) {
  const ReportPaths& paths = r.req.Reports;
  if (paths.Json.empty() && paths.Html.empty()) return;
  CompareReport& f = r.files;
  f.Run = r.req.Run;
  f.Matched = c.Matched;
  f.Identical = c.Identical;
  for (kv& row : rows)
    f.Tally.push_back(TallyRow{std::move(row.k), row.v});
  if (!paths.Json.empty()) {
    if (MaybeError err = writeCompareJSON(paths.Json, f))
      r.out.Err("json: " + err->Msg + "\n");
  }
  if (!paths.Html.empty()) {
    if (MaybeError err = writeCompareHTML(paths.Html, f))
      r.out.Err("html: " + err->Msg + "\n");
  }
}

// Writes what follows the pair reports and returns the exit status.
int finishReport(reportState& r, const PairCounts& c) {
  const CompareOutput& out = r.out;
  if (!r.req.Quiet) {
    for (const std::string& label : r.onlyOld)
      out.Out("ONLY IN OLD: " + label + "\n");
    for (const std::string& label : r.onlyNew)
      out.Out("ONLY IN NEW: " + label + "\n");
  }
  out.Out(
      summaryLine(c.Matched, c.Identical, r.onlyOld.size(), r.onlyNew.size()));
  std::vector<kv> rows = sortedTally(r.tally);
  if (!rows.empty()) {
    out.Out("Differences by field:\n");
    std::string line;
    for (size_t i = 0; i < rows.size() && i < 20; ++i) {
      line = "  ";
      appendPadded(line, rows[i].k, 18);
      line += ' ';
      line += std::to_string(rows[i].v);
      line += '\n';
      out.Out(line);
    }
  }
  if (!r.req.CSVPath.empty()) {
    if (MaybeError err = writeCSV(r.req.CSVPath, r.files.Diffs))
      out.Err(err->Msg + "\n");
  }
  writeReportFiles(r, c, rows);
  const bool differs = c.Diffs > 0 || !r.onlyOld.empty() || !r.onlyNew.empty();
  return differs ? 1 : 0;
}

// Parses the words into req and whether progress may show; returns -1 to go
// on, else the exit status.
int parseRequest(const std::vector<std::string>& words, CompareRequest& req,
                 bool& progress) {
  OptionSet opts{"compare", {}, {}};
  addText(opts, "ignore", "MSH-7,MSH-10",
          "comma list of SEG, SEG-F or SEG-F.C to ignore (\"\" = none)");
  addText(opts, "key", "",
          "match messages by field value (e.g. MSH-10, PID-3.1, OBR-3.1) "
          "instead of position");
  addSwitch(opts, "strict", "treat trailing empty delimiters as differences");
  addSwitch(opts, "quiet", "summary only");
  addText(opts, "csv", "", "also write differences to CSV file");
  addReportOptions(opts, true, false, true);
  addSwitch(opts, "noprogress", std::string(kNoProgressHelp));
  parseOrExit(opts, words);
  if (opts.Operands.size() != 2) usage();
  req.Pair.OldPath = opts.Operands[0];
  req.Pair.NewPath = opts.Operands[1];
  req.Pair.Workers = std::min<size_t>(processorCount(), 64);
  req.Quiet = switchOpt(opts, "quiet");
  req.Strict = switchOpt(opts, "strict");
  req.CSVPath = textOpt(opts, "csv");
  req.Reports = reportPaths(opts);
  req.Run = makeRunInfo("compare", words, opts);
  progress = !switchOpt(opts, "noprogress");
  IgnoreResult ignore = parseIgnore(textOpt(opts, "ignore"));
  if (ignore.Err) {
    errWrite(ignore.Err->Msg + "\n");
    return 2;
  }
  req.Ignore = std::move(ignore.Paths);
  if (const std::string& keyText = textOpt(opts, "key"); !keyText.empty()) {
    PathResult p = parsePath(keyText);
    if (p.Err || p.P.Field < 1) {
      errWrite("bad -key\n");
      return 2;
    }
    req.Pair.Key = std::move(p.P);
  }
  return -1;
}

// What a run has done, for the line of progress.
struct runCount {
  std::atomic<size_t> files{0}, totalFiles{0};
  std::atomic<uint64_t> bytes{0}, totalBytes{0};
  std::atomic<int64_t> pairs{0};
};

PairWatch watchRun(Progress& progress, runCount& c) {
  auto text = [&c] {
    return "read " + std::to_string(c.files.load()) + "/" +
           std::to_string(c.totalFiles.load()) + " files, " +
           byteText(c.bytes.load()) + " of " + byteText(c.totalBytes.load()) +
           "; compared " + std::to_string(c.pairs.load()) + " pairs";
  };
  PairWatch w;
  w.Total = [&progress, &c, text](size_t files, uint64_t bytes) {
    c.totalFiles = files;
    c.totalBytes = bytes;
    showProgress(progress, text, true);
  };
  w.FileRead = [&progress, &c, text](uint64_t bytes) {
    c.bytes += bytes;
    ++c.files;
    showProgress(progress, text);
  };
  w.Compared = [&progress, &c, text](int64_t pairs) {
    c.pairs = pairs;
    showProgress(progress, text);
  };
  return w;
}

}  // namespace

int runCompare(const CompareRequest& req, const CompareOutput& out) {
  Sides sides;
  if (!loadSides(req, out, sides)) return 2;
  const Comparer cmp(IgnoreSet{req.Ignore}, req.Strict);
  reportState report{req, out, {}, {}, {}, {}, {}};
  report.files.Csv = !req.CSVPath.empty();
  report.files.Json = !req.Reports.Json.empty();
  report.files.Html = !req.Reports.Html.empty();
  PairingResult paired = pairSides(sides, req.Pair, cmp, reportSinks(report));
  if (paired.Err) {
    out.Err(paired.Err->Msg + "\n");
    return 2;
  }
  // Trees are read only while they are paired; until then no line was
  // written, since only pairs of messages make report lines.
  if (sides.Streamed && noMessages(req, out, paired.Counts.OldMessages,
                                   paired.Counts.NewMessages)) {
    return 2;
  }
  return finishReport(report, paired.Counts);
}

int cmdCompare(const std::vector<std::string>& words) {
  CompareRequest req;
  bool wanted = true;
  if (int status = parseRequest(words, req, wanted); status >= 0) return status;
  Progress progress;
  startProgress(progress, wanted);
  runCount count;
  const PairWatch watch = watchRun(progress, count);
  if (progress.On) req.Pair.Watch = &watch;
  const int status = runCompare(req, CompareOutput{outWrite, errWrite});
  endProgress(progress);
  return status;
}

}  // namespace segsift
