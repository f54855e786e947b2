#pragma once

// Report files written beside the console reports: JSON Lines, JUnit XML
// and a self-contained HTML page. The commands fill plain records while they
// run; the writers turn them into files afterwards.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "compare/compare.h"
#include "error.h"
#include "message/message.h"

namespace segsift {

// The version number that the version text and the reports name.
inline constexpr std::string_view kVersionNumber = "1.0.0";

// Differing pairs (compare) shown in full on the HTML page; the rest are
// listed by label.
inline constexpr size_t kHtmlMaxPairs = 1000;

// Differences of one file kept for JUnit and HTML (batch).
inline constexpr size_t kListedDiffs = 200;

// The report files asked for in one run; an empty path asks for none.
struct ReportPaths {
  std::string Json;
  std::string JUnit;
  std::string Html;
};

// Defines the -json, -junit and -html options that a command offers.
void addReportOptions(OptionSet& set, bool json, bool junit, bool html);

// Reads the report options after parsing; those not defined stay empty.
ReportPaths reportPaths(const OptionSet& set);

// What every report says about the run that wrote it.
struct RunInfo {
  std::string Command;             // "compare", "batch" or "send"
  std::vector<std::string> Words;  // the words after the command, as given
  OptionSet Options;               // the parsed options and operands
  std::string Started;             // UTC, e.g. "2026-01-02T03:04:05Z"
  int64_t StartNanos = 0;          // monotonic clock at the start
};

// Records the command, its words and options, and the clock; never fails.
RunInfo makeRunInfo(std::string_view command,
                    const std::vector<std::string>& words,
                    const OptionSet& set);

// Returns the command line of the run as a shell would read it back.
std::string commandLine(const RunInfo& run);

// Returns seconds with a "." and at most three decimals: "0.25", "3", "1.5".
std::string formatSeconds(int64_t nanos);

// ---- compare

// One differing pair of a compare run that the HTML page shows in full.
struct ComparePair {
  std::string Label;
  std::string OldSource;
  std::string NewSource;
  size_t First = 0;  // its differences in CompareReport::Diffs
  size_t Count = 0;
  std::string OldText;  // Raw of each message
  std::string NewText;
};

// A message found on one side only.
struct OneSided {
  std::string Label;
  std::string Source;
  bool HasText = false;  // the text is kept for the HTML page
  std::string Text;
};

// One row of the tally: a normalized location and its count.
struct TallyRow {
  std::string Where;
  int64_t Count = 0;
};

// Everything the CSV and report files of a compare run hold, in report
// order. Each file keeps only what it writes: the JSON lines of the pairs
// are made as the pairs come, so that their differences need not be kept.
struct CompareReport {
  RunInfo Run;
  bool Csv = false;                // every Diff, for the CSV file
  bool Json = false;               // the pair lines and the one-sided labels
  bool Html = false;               // what the page shows
  std::vector<Diff> Diffs;         // all with Csv, else those the page shows
  std::string JsonPairs;           // the "pair" lines
  std::vector<ComparePair> Pairs;  // for the page, the first kHtmlMaxPairs
  std::string MorePairs;  // the page's list items of the pairs after them
  size_t MoreCount = 0;
  std::vector<OneSided> OnlyOld;
  std::vector<OneSided> OnlyNew;
  int64_t Matched = 0;
  int64_t Identical = 0;
  std::vector<TallyRow> Tally;  // all rows, in tally order
};

// Records a differing pair (both messages with their Label, Source and Raw)
// and its differences; keeps what the files asked for need.
void addPair(CompareReport& r, const Message& o, const Message& n,
             const std::vector<Diff>& diffs);

// Appends the JSON line of a differing pair.
void appendPairLine(std::string& out, std::string_view label,
                    std::string_view oldSource, std::string_view newSource,
                    const std::vector<Diff>& diffs);

// Records a message of one side only; its text is kept for the page.
void addOneSided(CompareReport& r, std::string_view label,
                 std::string_view source, std::string_view text, bool old);

// Writes the JSON Lines report of a compare run.
MaybeError writeCompareJSON(const std::string& path, const CompareReport& r);

// Writes the HTML page of a compare run.
MaybeError writeCompareHTML(const std::string& path, const CompareReport& r);

// ---- batch

// One file name of a batch run, as its console line reports it.
struct BatchFile {
  std::string Tag;   // "MATCH", "DIFF", "ONLY-A", "ONLY-B" or "ERROR"
  std::string Name;  // the name on the console line
  std::optional<std::string> NameA, NameB;  // the name on each side
  std::optional<std::string> PathA, PathB;
  std::optional<int64_t> MessagesA, MessagesB;  // when read
  size_t Diffs = 0;
  std::vector<std::string> Locations;  // every distinct one, in order
  std::optional<std::string> ErrA, ErrB;
  std::string Detail;  // the console line after its tag
  // The first kListedDiffs differences, each labelled "#N" by the position
  // of its message pair.
  std::vector<Diff> Listed;
  int64_t Nanos = 0;  // time taken to load and compare the pair
};

// Everything the report files of a batch run hold, in report order.
struct BatchReport {
  RunInfo Run;
  bool KeepListed = false;  // keep the differences, for -junit and -html
  std::vector<BatchFile> Files;
  int64_t Match = 0, Diff = 0, OnlyA = 0, OnlyB = 0, Errors = 0;
  std::string DrillIn;  // the drill-in command line, or empty
};

// Writes the JSON Lines report of a batch run.
MaybeError writeBatchJSON(const std::string& path, const BatchReport& r);

// Writes the JUnit XML report of a batch run.
MaybeError writeBatchJUnit(const std::string& path, const BatchReport& r);

// Writes the HTML page of a batch run.
MaybeError writeBatchHTML(const std::string& path, const BatchReport& r);

// ---- send

// One message of a send run. Outcome is "ok", "failed", "no-ack" or
// "not-checked" for a message sent, "error" for the one whose write stopped
// the run, "skipped" for one not sent because the run had stopped.
struct SentMessage {
  std::string Label;  // as on the console line: FILE#N
  std::string File;
  int64_t Position = 0;  // in its file, from 1
  std::string ControlID;
  std::optional<std::string> Code;  // MSA-1 of the reply
  std::string Outcome;
  std::string Status;                // the console line's status text
  std::optional<std::string> Error;  // the read or write error
  std::optional<int64_t> WaitNanos;  // end of the write to the reply
};

// Everything the report files of a send run hold, in order.
struct SendReport {
  RunInfo Run;
  std::vector<SentMessage> Messages;
  int64_t Sent = 0;
  int64_t Failed = 0;
  std::optional<std::string> StopError;  // the error that stopped the run
  std::string StopAt;                    // the message or path it happened on
  int64_t Nanos = 0;                     // the whole run
};

// Writes the JSON Lines report of a send run.
MaybeError writeSendJSON(const std::string& path, const SendReport& r);

// Writes the JUnit XML report of a send run.
MaybeError writeSendJUnit(const std::string& path, const SendReport& r);

// ---- shared pieces

// Appends the pair report that compare prints for one pair: the header with
// the label and both sources, then two lines per difference.
void appendPairReport(std::string& out, std::string_view label,
                      std::string_view oldSource, std::string_view newSource,
                      const Diff* diffs, size_t count);

// Writes the line "PREFIX: ERROR" on standard error when err is set.
void reportError(std::string_view prefix, const MaybeError& err);

}  // namespace segsift
