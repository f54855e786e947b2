#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace segsift {

// The host that send connects to unless told otherwise.
inline constexpr std::string_view kDefaultSendHost = "localhost";

enum class OptKind { Text, Int, Duration, Switch, Size };

// One option of a command: how it is named, listed and what it holds.
struct Option {
  std::string Name;
  OptKind Kind = OptKind::Text;
  std::string Help;
  std::string DefText;  // Text
  int64_t DefNum = 0;   // Int, Duration in nanoseconds, or Size in bytes
  bool DefOn = false;   // Switch
  std::string Text;     // current value of a Text option
  int64_t Num = 0;      // current value of an Int, Duration or Size option
  bool On = false;      // current value of a Switch
};

// The options of one command run and, after parsing, its operands.
struct OptionSet {
  std::string Name;
  std::vector<Option> Options;
  std::vector<std::string> Operands;
};

// Define an option with its default; the current value starts at it.
void addText(OptionSet& set, std::string name, std::string def,
             std::string help);
void addInt(OptionSet& set, std::string name, int64_t def, std::string help);
void addDuration(OptionSet& set, std::string name, int64_t defNanos,
                 std::string help);
void addSwitch(OptionSet& set, std::string name, std::string help);
void addSize(OptionSet& set, std::string name, int64_t defBytes,
             std::string help);

// Parses the words after the command name into values and operands; writes
// nothing. A bad option gives kind Usage, its text the error line without a
// line feed; "-h" or "-help" gives kind Help.
[[nodiscard]] MaybeError parseWords(OptionSet& set,
                                    const std::vector<std::string>& words);

// Returns the option listing that begins "Usage of NAME:".
std::string optionListing(const OptionSet& set);

// Parses words; on a bad option writes the error and the listing to standard
// error and ends the process with status 2, on a request for help writes the
// listing and ends it with status 0.
void parseOrExit(OptionSet& set, const std::vector<std::string>& words);

// Return the current value of a defined option; the name must be defined.
const std::string& textOpt(const OptionSet& set, std::string_view name);
int64_t intOpt(const OptionSet& set, std::string_view name);
int64_t durationOpt(const OptionSet& set, std::string_view name);
bool switchOpt(const OptionSet& set, std::string_view name);
int64_t sizeOpt(const OptionSet& set, std::string_view name);

// Returns the usage text, each line ended by a line feed.
std::string usageText();

// Returns the version text, each line ended by a line feed.
std::string versionText();

// Writes the usage text to standard error and ends the process with status 2.
[[noreturn]] void usage();

}  // namespace segsift
