#include <algorithm>
#include <unordered_map>

#include "cli/cli.h"
#include "commands/commands.h"
#include "os/os.h"
#include "text/text.h"

namespace segsift {
namespace {

// One row of the tally: a normalized location and its number of differences.
struct kv {
  std::string k;
  int64_t v = 0;
};

void appendPairReport(std::string& out, std::string_view label,
                      const Message& oldM, const Message& newM,
                      const std::vector<Diff>& diffs) {
  out += "=== ";
  out += label;
  out += "\n    old: ";
  out += oldM.Source;
  out += "\n    new: ";
  out += newM.Source;
  out += '\n';
  for (const Diff& d : diffs) {
    out += "  ";
    appendPadded(out, d.Where, 18);
    out += " old=";
    appendQuoted(out, d.Old);
    out += "\n  ";
    appendPadded(out, "", 18);
    out += " new=";
    appendQuoted(out, d.New);
    out += '\n';
  }
}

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

}  // namespace

int cmdCompare(const std::vector<std::string>& words) {
  OptionSet opts{"compare", {}, {}};
  addText(opts, "ignore", "MSH-7,MSH-10",
          "comma list of SEG, SEG-F or SEG-F.C to ignore (\"\" = none)");
  addText(opts, "key", "",
          "match messages by field value (e.g. MSH-10, PID-3.1, OBR-3.1) "
          "instead of position");
  addSwitch(opts, "strict", "treat trailing empty delimiters as differences");
  addSwitch(opts, "quiet", "summary only");
  addText(opts, "csv", "", "also write differences to CSV file");
  parseOrExit(opts, words);
  if (opts.Operands.size() != 2) usage();
  const std::string& oldPath = opts.Operands[0];
  const std::string& newPath = opts.Operands[1];
  const bool quiet = switchOpt(opts, "quiet");
  const std::string& csvPath = textOpt(opts, "csv");

  IgnoreResult ignore = parseIgnore(textOpt(opts, "ignore"));
  if (ignore.Err) {
    errWrite(ignore.Err->Msg + "\n");
    return 2;
  }
  std::optional<Path> key;
  if (const std::string& keyText = textOpt(opts, "key"); !keyText.empty()) {
    PathResult p = parsePath(keyText);
    if (p.Err || p.P.Field < 1) {
      errWrite("bad -key\n");
      return 2;
    }
    key = std::move(p.P);
  }

  LoadResult oldLoad = load(oldPath, key);
  if (oldLoad.Err) {
    errWrite(oldLoad.Err->Msg + "\n");
    return 2;
  }
  LoadResult newLoad = load(newPath, key);
  if (newLoad.Err) {
    errWrite(newLoad.Err->Msg + "\n");
    return 2;
  }
  const MessageSet& oldSet = oldLoad.Set;
  const MessageSet& newSet = newLoad.Set;
  if (!key && oldSet.IsDir != newSet.IsDir) {
    errWrite(
        "OLD and NEW must both be files or both be directories (or use "
        "-key)\n");
    return 2;
  }
  if (oldSet.Messages.empty() && newSet.Messages.empty()) {
    errWrite("no HL7 messages found in " + oldPath + " or " + newPath + "\n");
    return 2;
  }

  const Comparer cmp(IgnoreSet{std::move(ignore.Paths)},
                     switchOpt(opts, "strict"));
  int64_t matched = 0;
  int64_t identical = 0;
  size_t diffCount = 0;
  // Only the CSV file needs every difference kept; the tally needs counts.
  const bool keepDiffs = !csvPath.empty();
  std::vector<Diff> all;
  std::unordered_map<std::string, int64_t> tally;
  std::vector<std::string_view> onlyOld, onlyNew;
  // The pairs are compared on several cores, a window at a time so that
  // the differences waiting to be reported stay bounded; reports, counts
  // and the tally are then made in label order, as a walk one pair at a
  // time would.
  const std::vector<loaded>& oldList = oldSet.Messages;
  constexpr size_t kChunk = 512;
  const size_t workers = std::min<size_t>(processorCount(), 16);
  const size_t window = kChunk * workers * 4;
  std::vector<std::vector<Diff>> pairDiffs(std::min(window, oldList.size()));
  std::vector<const loaded*> partner(pairDiffs.size());
  std::string report;
  for (size_t first = 0; first < oldList.size(); first += window) {
    const size_t count = std::min(window, oldList.size() - first);
    const size_t chunks = (count + kChunk - 1) / kChunk;
    parallelFor(chunks, workers, [&](size_t c) {
      const size_t end = std::min(count, (c + 1) * kChunk);
      for (size_t j = c * kChunk; j < end; ++j) {
        const std::string& label = oldList[first + j].msg.Label;
        // A label produced twice meets the message stored last under it.
        const loaded* o = oldSet.find(label);
        const loaded* n = newSet.find(label);
        partner[j] = n;
        if (n == nullptr) continue;
        pairDiffs[j] = cmp.compareMessages(label, o->msg, o->d, n->msg, n->d);
      }
    });
    for (size_t j = 0; j < count; ++j) {
      const std::string& label = oldList[first + j].msg.Label;
      const loaded* n = partner[j];
      if (n == nullptr) {
        onlyOld.push_back(label);
        continue;
      }
      std::vector<Diff>& diffs = pairDiffs[j];
      ++matched;
      if (diffs.empty()) {
        ++identical;
        continue;
      }
      for (const Diff& d : diffs)
        ++tally[normalizeWhere(d.Where)];
      diffCount += diffs.size();
      if (!quiet) {
        report.clear();
        appendPairReport(report, label, oldSet.find(label)->msg, n->msg, diffs);
        outWrite(report);
      }
      if (keepDiffs) {
        for (Diff& d : diffs)
          all.push_back(std::move(d));
      }
      diffs = std::vector<Diff>();
    }
  }
  for (const loaded& entry : newSet.Messages) {
    if (oldSet.find(entry.msg.Label) == nullptr) {
      onlyNew.push_back(entry.msg.Label);
    }
  }
  if (!quiet) {
    for (std::string_view label : onlyOld) {
      outWrite("ONLY IN OLD: " + std::string(label) + "\n");
    }
    for (std::string_view label : onlyNew) {
      outWrite("ONLY IN NEW: " + std::string(label) + "\n");
    }
  }
  outWrite(summaryLine(matched, identical, onlyOld.size(), onlyNew.size()));
  std::vector<kv> rows = sortedTally(tally);
  if (!rows.empty()) {
    outWrite("Differences by field:\n");
    std::string line;
    for (size_t i = 0; i < rows.size() && i < 20; ++i) {
      line = "  ";
      appendPadded(line, rows[i].k, 18);
      line += ' ';
      line += std::to_string(rows[i].v);
      line += '\n';
      outWrite(line);
    }
  }
  if (!csvPath.empty()) {
    if (MaybeError err = writeCSV(csvPath, all)) errWrite(err->Msg + "\n");
  }
  const bool differs = diffCount > 0 || !onlyOld.empty() || !onlyNew.empty();
  // Freeing millions of records one by one would only delay the exit; the
  // sets stay reachable, so leak checkers do not count them.
  static std::vector<MessageSet>* kept = new std::vector<MessageSet>();
  kept->push_back(std::move(oldLoad.Set));
  kept->push_back(std::move(newLoad.Set));
  return differs ? 1 : 0;
}

}  // namespace segsift
