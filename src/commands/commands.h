#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "compare/compare.h"
#include "error.h"
#include "report/report.h"

namespace segsift {

// Runs the compare command on the words after its name; returns 0, 1 or 2.
int cmdCompare(const std::vector<std::string>& words);

// What a compare run is asked to do, as its options give it.
struct CompareRequest {
  PairSettings Pair;
  std::vector<Path> Ignore;
  bool Strict = false;
  bool Quiet = false;
  std::string CSVPath;
  ReportPaths Reports;  // the -json and -html files
  RunInfo Run;          // what the report files say about the run
};

// Where a compare run writes its report lines and its error lines, each line
// in one call.
struct CompareOutput {
  std::function<void(std::string_view)> Out;
  std::function<void(std::string_view)> Err;
};

// Runs a compare as cmdCompare does once its options are parsed; returns 0,
// 1 or 2.
int runCompare(const CompareRequest& req, const CompareOutput& out);

// Runs the batch command on the words after its name; returns 0, 1 or 2.
int cmdBatch(const std::vector<std::string>& words);

// Writes the differences to a CSV file at path, replacing what was there.
MaybeError writeCSV(const std::string& path, const std::vector<Diff>& diffs);

// ---- batch

// One file of a batch directory: the directory joined with the file's name,
// and the name as it stands in the directory.
struct DirFile {
  std::string FilePath;
  std::string Name;
};

struct [[nodiscard]] DirResult {
  // by key: the name, lower-cased with nocase
  std::map<std::string, DirFile, std::less<>> Files;
  MaybeError Err;
};

// Lists the files of one directory (subdirectories and names beginning with
// "." left out) by key; with nocase two names of one key keep the one that
// sorts last. Fails when the directory cannot be read.
DirResult listDir(const std::string& dir, bool nocase);

}  // namespace segsift
