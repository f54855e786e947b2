#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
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

// ---- progress

// The help text of every command's -noprogress switch.
inline constexpr std::string_view kNoProgressHelp =
    "don't show progress on a terminal";

// One self-updating line of progress on standard error while a command
// works. It shows only when standard error is a terminal, so scripts and
// files never see it.
struct Progress {
  bool On = false;
  int64_t Start = 0;  // monotonic nanoseconds
  int64_t Next = 0;   // no redraw before this
  std::mutex Mu;
};

// Starts the clock; the line shows only when wanted and standard error is a
// terminal.
void startProgress(Progress& p, bool wanted);

// Redraws the line with text() and the elapsed time, at most ten times a
// second unless forced; text() is called only for a redraw. Safe from
// several threads: a thread finding another one drawing skips its turn.
void showProgress(Progress& p, const std::function<std::string()>& text,
                  bool force = false);

// Erases the line; report lines written later stand alone.
void endProgress(Progress& p);

// Returns a byte count in a short form: "512 B", "1.5 KiB", "12.3 MiB".
std::string byteText(uint64_t bytes);

// Returns whole seconds as m:ss, or h:mm:ss from one hour on.
std::string clockText(int64_t seconds);

}  // namespace segsift
