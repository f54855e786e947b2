#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "compare/compare.h"
#include "error.h"

namespace segsift {

// Runs the compare command on the words after its name; returns 0, 1 or 2.
int cmdCompare(const std::vector<std::string>& words);

// Runs the batch command on the words after its name; returns 0, 1 or 2.
int cmdBatch(const std::vector<std::string>& words);

// Returns text as a quoted CSV field with its double quotes doubled.
std::string csvEsc(std::string_view text);

// Writes the differences to a CSV file at path, replacing what was there.
MaybeError writeCSV(const std::string& path, const std::vector<Diff>& diffs);

}  // namespace segsift
