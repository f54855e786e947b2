/*
 * Checks how command words become option values, operands, errors, listings and exit codes. A case
 * fills a fresh OptionSet, hands it a word list through parseWords, and compares the outcome as
 * text. Cases about the state of a whole set go through runCases, where dump turns error, values
 * and operands into a single line; tests of one kind of value run their own tables and look at one
 * option. The last tests call parseOrExit, with a child process for the cases that must end the
 * program.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "text/text.h"

namespace segsift {
namespace {

// Durations are held in nanoseconds, as the "10µs" row below shows by expecting 10'000; a
// millisecond is therefore 1'000'000.
constexpr int64_t kMs = int64_t{1000} * 1000;
constexpr int64_t kSec = 1000 * kMs;

// The options of a typical command, one of each kind.
OptionSet sampleSet() {
  OptionSet set;
  set.Name = "sample";
  // The default is not empty, so a case that sets the empty text can be told from one that leaves
  // the option alone.
  addText(set, "ignore", "MSH-7,MSH-10", "segments to ignore");
  addSwitch(set, "strict", "treat trailing empty delimiters as differences");
  addSwitch(set, "all", "also list files that match");
  addInt(set, "port", 5000, "port to connect to");
  addDuration(set, "delay", 0, "pause between messages");
  return set;
}

// The error line of a failed parse, or the empty text; a failure of any
// kind but Usage shows as its kind's number.
std::string failure(const MaybeError& err) {
  // Help also arrives as a set err but gives the empty text here, so a caller that must tell help
  // from success has to look at err itself, as dump does.
  if (!err || err->Kind == ErrorKind::Help) return {};
  // The prefix makes an error with the right message but the wrong kind differ from the expected
  // text.
  if (err->Kind != ErrorKind::Usage) {
    return "kind " + std::to_string(static_cast<int>(err->Kind)) + ": " +
           err->Msg;
  }
  return err->Msg;
}

// Dumps the outcome, the error line, every current value and the operands.
std::string dump(const MaybeError& err, const OptionSet& set) {
  // After a failure only the error line is shown. Values set by earlier words, such as -all in
  // {"-all", "--port"}, are not part of the comparison.
  if (!failure(err).empty()) return "failed: " + failure(err);
  // An err that gets this far has no failure text, which is how help shows up; no err at all is
  // success.
  std::string out = err ? "help" : "ok";
  out += " ignore=" + quote(textOpt(set, "ignore"));
  out += std::string(" strict=") + (switchOpt(set, "strict") ? "on" : "off");
  out += std::string(" all=") + (switchOpt(set, "all") ? "on" : "off");
  out += " port=" + std::to_string(intOpt(set, "port"));
  out += " delay=" + formatDuration(durationOpt(set, "delay"));
  // The bar is written even without operands, so expected texts for such cases end in " |".
  out += " |";
  // Quoting keeps an empty operand visible as "" and one word with a space distinct from two
  // words.
  for (const std::string& w : set.Operands)
    out += " " + quote(w);
  return out;
}

// Want is the whole text dump gives, so a successful case also pins the options its words do not
// name.
struct WordsCase {
  std::vector<std::string> Words;
  std::string Want;
};

// Runs the words of each case through parseWords and compares by EXPECT, not ASSERT, so a mismatch
// does not hide the cases after it.
void runCases(const std::vector<WordsCase>& cases) {
  for (const WordsCase& c : cases) {
    std::string trace;
    for (const std::string& w : c.Words)
      trace += quote(w) + " ";
    SCOPED_TRACE(trace);
    // Parsing writes into the set, so a new one is made per case; no case then sees values or
    // operands left by the one before.
    OptionSet set = sampleSet();
    MaybeError err = parseWords(set, c.Words);
    EXPECT_EQ(dump(err, set), c.Want);
  }
}

// The part of dump's text that describes an untouched sampleSet. It has to change together with
// the defaults there and with the format in dump. Cases that alter a value spell the text out in
// full.
const std::string kDefaults =
    "ignore=\"MSH-7,MSH-10\" strict=off all=off port=5000 delay=0s";

// Options end at the first operand or at "--", whichever comes first. Only the "--" that ends them
// is dropped: {"-all", "--", "--", "x"} leaves the operands "--" and "x".
TEST(Options, OperandsAndOrder) {
  runCases({
      {{}, "ok " + kDefaults + " |"},
      {{"A", "B"}, "ok " + kDefaults + " | \"A\" \"B\""},
      {{"-all", "A", "B"},
       "ok ignore=\"MSH-7,MSH-10\" strict=off all=on port=5000 delay=0s | "
       "\"A\" \"B\""},
      // Options after the first operand are operands themselves.
      {{"A", "-all", "B"}, "ok " + kDefaults + " | \"A\" \"-all\" \"B\""},
      // "--" is dropped and ends the options.
      {{"--", "-A", "B"}, "ok " + kDefaults + " | \"-A\" \"B\""},
      {{"-all", "--", "--", "x"},
       "ok ignore=\"MSH-7,MSH-10\" strict=off all=on port=5000 delay=0s | "
       "\"--\" \"x\""},
      // A lone "-" and an empty word are operands.
      {{"-", "-all"}, "ok " + kDefaults + " | \"-\" \"-all\""},
      {{"", "-all"}, "ok " + kDefaults + " | \"\" \"-all\""},
      {{"--all=true", "A", "B"},
       "ok ignore=\"MSH-7,MSH-10\" strict=off all=on port=5000 delay=0s | "
       "\"A\" \"B\""},
  });
}

// One dash or two mean the same, and a value follows either "=" or as the next word. The word is
// split at its first "=", so "-ignore=a=b" gives "a=b", while "-ignore=" gives the empty text and
// leaves "A" as an operand.
TEST(Options, Values) {
  runCases({
      // A repeated option keeps its last value.
      {{"-ignore", "PID", "-ignore", "MSH"},
       "ok ignore=\"MSH\" strict=off all=off port=5000 delay=0s |"},
      // The next word is the value whatever it looks like.
      {{"-ignore", "-strict", "A"},
       "ok ignore=\"-strict\" strict=off all=off port=5000 delay=0s | "
       "\"A\""},
      {{"--ignore", ""},
       "ok ignore=\"\" strict=off all=off port=5000 delay=0s |"},
      {{"-ignore=", "A"},
       "ok ignore=\"\" strict=off all=off port=5000 delay=0s | \"A\""},
      {{"-ignore=a=b"},
       "ok ignore=\"a=b\" strict=off all=off port=5000 delay=0s |"},
      {{"-port", "-7", "-delay=1.5s"},
       "ok ignore=\"MSH-7,MSH-10\" strict=off all=off port=-7 delay=1.5s |"},
      {{"-port=0x1F", "--delay", "2m30s"},
       "ok ignore=\"MSH-7,MSH-10\" strict=off all=off port=31 "
       "delay=2m30s |"},
      // A switch never takes the next word.
      {{"-strict", "false"},
       "ok ignore=\"MSH-7,MSH-10\" strict=on all=off port=5000 delay=0s | "
       "\"false\""},
      {{"-strict=1", "-all=T"},
       "ok ignore=\"MSH-7,MSH-10\" strict=on all=on port=5000 delay=0s |"},
      {{"-strict", "-strict=False"}, "ok " + kDefaults + " |"},
  });
}

// A switch gets an explicit value only through "=", so the words under test are joined to the
// option name rather than passed separately.
TEST(Options, SwitchWords) {
  // Single letters are taken in both cases, but whole words only in lower case, upper case or with
  // a capital first letter. That is why "tRUE" is in the list of bad words.
  const std::vector<std::string> on = {"1", "t", "T", "TRUE", "true", "True"};
  const std::vector<std::string> off = {"0",     "f",     "F",
                                        "FALSE", "false", "False"};
  const std::vector<std::string> bad = {"",   "maybe", "yes",  "tRUE",
                                        "on", "2",     " true"};
  struct Case {
    std::string Value;
    // Either "on", "off" or the full error line, so a single comparison covers success and
    // failure.
    std::string Want;
  };
  std::vector<Case> cases;
  cases.reserve(on.size() + off.size() + bad.size());
  for (const std::string& v : on)
    cases.push_back({v, "on"});
  for (const std::string& v : off)
    cases.push_back({v, "off"});
  // A switch words its error differently from the other kinds: "invalid boolean value ... for
  // -strict", where an int says "invalid value ... for flag -port".
  for (const std::string& v : bad) {
    cases.push_back(
        {v, "invalid boolean value " + quote(v) + " for -strict: parse error"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    OptionSet set = sampleSet();
    MaybeError err = parseWords(set, {"-all", "-strict=" + c.Value});
    // A help result would give the empty text, which matches no Want.
    std::string got =
        err ? failure(err) : (switchOpt(set, "strict") ? "on" : "off");
    EXPECT_EQ(got, c.Want);
  }
}

// Messages name an option with one dash however it was typed, so "--nope=1" is reported as -nope,
// but a word with bad syntax is repeated unchanged. Names are case-sensitive. An int too large for
// its type is "value out of range", whereas a duration that overflows is a plain "parse error".
// Bytes that do not print appear escaped.
TEST(Options, Errors) {
  runCases({
      {{"-x", "A", "B"}, "failed: flag provided but not defined: -x"},
      {{"--nope=1"}, "failed: flag provided but not defined: -nope"},
      {{"-Strict"}, "failed: flag provided but not defined: -Strict"},
      {{"-ignore"}, "failed: flag needs an argument: -ignore"},
      {{"-all", "--port"}, "failed: flag needs an argument: -port"},
      {{"-strict=maybe", "A", "B"},
       "failed: invalid boolean value \"maybe\" for -strict: parse error"},
      {{"---x"}, "failed: bad flag syntax: ---x"},
      {{"-=x"}, "failed: bad flag syntax: -=x"},
      {{"--=x"}, "failed: bad flag syntax: --=x"},
      {{"-port", "12ab"},
       "failed: invalid value \"12ab\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       "failed: invalid value \"99999999999999999999\" for flag -port: "
       "value out of range"},
      {{"-delay", "5"},
       "failed: invalid value \"5\" for flag -delay: parse error"},
      {{"-delay", "9999999999h"},
       "failed: invalid value \"9999999999h\" for flag -delay: parse error"},
      {{"-port", "bad\x01\xff"},
       "failed: invalid value \"bad\\x01\\xff\" for flag -port: parse "
       "error"},
      // The first error stops parsing; later words are not looked at.
      {{"-x", "-y"}, "failed: flag provided but not defined: -x"},
  });
}

// Help stops parsing where it stands: -all before it has taken effect, an unknown -x after it
// raises no error, and a following "A" does not become an operand. The value in "-h=1" makes no
// difference, and -H is just an unknown option.
TEST(Options, Help) {
  runCases({
      {{"-h"}, "help " + kDefaults + " |"},
      {{"-help"}, "help " + kDefaults + " |"},
      {{"--h"}, "help " + kDefaults + " |"},
      {{"--help", "A"}, "help " + kDefaults + " |"},
      {{"-h=1"}, "help " + kDefaults + " |"},
      {{"-all", "-h", "-x"},
       "help ignore=\"MSH-7,MSH-10\" strict=off all=on port=5000 delay=0s |"},
      // Help after a bad option is never reached; after an operand it is an
      // operand.
      {{"-x", "-h"}, "failed: flag provided but not defined: -x"},
      {{"A", "-h"}, "ok " + kDefaults + " | \"A\" \"-h\""},
      {{"-H"}, "failed: flag provided but not defined: -H"},
  });
}

TEST(Options, HelpDefinedByCommand) {
  // A command that defines -h itself gets its option, not the listing.
  OptionSet set;
  set.Name = "t";
  addSwitch(set, "h", "a switch named h");
  MaybeError err = parseWords(set, {"-h", "X"});
  // Help would come back as a set err, so an empty one shows that the defined switch was used.
  EXPECT_FALSE(err);
  EXPECT_TRUE(switchOpt(set, "h"));
  EXPECT_EQ(set.Operands, std::vector<std::string>{"X"});
}

// The prefix picks the base, in either letter case: 0x is 16, 0b is 2, and 0o or a bare leading 0
// is 8, so "017" is 1 * 8 + 7 = 15 and "08" fails. A single underscore may stand between digits or
// right after a prefix, but not first, last or doubled.
TEST(Options, Integers) {
  struct Case {
    std::string Text;
    std::string Want;  // the value, or the error line's reason
  };
  // The limits are those of int64_t, and the sign counts before the range is judged:
  // 0x8000000000000000 is 2^63 and one too large, yet with a minus it is the smallest value and
  // accepted.
  const Case cases[] = {
      {"0", "0"},
      {"+0", "0"},
      {"-0", "0"},
      {"42", "42"},
      {"+42", "42"},
      {"-42", "-42"},
      {"0x1F", "31"},
      {"0X1f", "31"},
      {"-0x10", "-16"},
      {"0o17", "15"},
      {"0O17", "15"},
      {"017", "15"},
      {"0b101", "5"},
      {"0B101", "5"},
      {"1_000_000", "1000000"},
      {"0x_1F", "31"},
      {"0_7", "7"},
      {"0b_1_0", "2"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0x7fffffffffffffff", "9223372036854775807"},
      {"-0x8000000000000000", "-9223372036854775808"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"18446744073709551616", "value out of range"},
      // An overflow is found before the bad byte that follows it.
      {"99999999999999999999x", "value out of range"},
      {"", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"+-1", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"1.0", "parse error"},
      {"08", "parse error"},
      {"0x", "parse error"},
      {"0b", "parse error"},
      {"0o", "parse error"},
      {"0b2", "parse error"},
      {"0o8", "parse error"},
      {"0xg", "parse error"},
      {"1__0", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"-_1", "parse error"},
      {"0x1F_", "parse error"},
      {"1e3", "parse error"},
      {"١", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    OptionSet set = sampleSet();
    MaybeError err = parseWords(set, {"-port", c.Text});
    std::string want = c.Want;
    // Rows that fail hold only the reason. These two texts mark them, and the full error line is
    // built here around the quoted input.
    if (want == "parse error" || want == "value out of range") {
      want = "invalid value " + quote(c.Text) + " for flag -port: " + want;
    }
    std::string got = err ? failure(err) : std::to_string(intOpt(set, "port"));
    EXPECT_EQ(got, want);
  }
}

// A number needs a unit unless it is a plain 0, and parts add up: "2m30s" is 120 + 30 = 150
// seconds. There is no unit for days. 9223372036854775808ns is one past the int64_t maximum and is
// refused as a parse error.
TEST(Options, Durations) {
  struct Case {
    std::string Text;
    int64_t Want;
    bool Ok;
  };
  const Case cases[] = {
      {"0", 0, true},
      {"100ms", 100 * kMs, true},
      {"1.5s", 1500 * kMs, true},
      {"2m30s", 150 * kSec, true},
      {"-1s", -kSec, true},
      {"10µs", 10'000, true},
      {"", 0, false},
      {"100", 0, false},
      {"1d", 0, false},
      {"9223372036854775808ns", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    OptionSet set = sampleSet();
    MaybeError err = parseWords(set, {"-delay", c.Text});
    if (!c.Ok) {
      EXPECT_EQ(failure(err), "invalid value " + quote(c.Text) +
                                  " for flag -delay: parse error");
      EXPECT_TRUE(err);
      // For a refused text the table's Want is only a filler, and what the option holds afterwards
      // is not checked.
      continue;
    }
    EXPECT_FALSE(err);
    EXPECT_EQ(durationOpt(set, "delay"), c.Want);
  }
}

// A size is a whole number of bytes, optionally with a binary suffix, so 512KiB is 512 * 1024 =
// 524288. Signs, fractions and the decimal unit GB are parse errors.
TEST(Options, Sizes) {
  struct Case {
    std::string Text;
    int64_t Want;
    std::string Reason;  // empty when the value is taken
  };
  // The last row overflows only through its suffix: 8589934592 is 2^33, and times 2^30 for GiB
  // that is 2^63, one more than int64_t holds.
  const Case cases[] = {
      {"0", 0, ""},
      {"4096", 4096, ""},
      {"512KiB", 512 << 10, ""},
      {"64MiB", int64_t{64} << 20, ""},
      {"2GiB", int64_t{2} << 30, ""},
      {"", 0, "parse error"},
      {"-1", 0, "parse error"},
      {"1.5GiB", 0, "parse error"},
      {"1GB", 0, "parse error"},
      {"9223372036854775808", 0, "value out of range"},
      {"8589934592GiB", 0, "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    // sampleSet has no size option, so a set with just one is built here.
    OptionSet set;
    set.Name = "capture";
    addSize(set, "max-message", int64_t{64} << 20, "largest block");
    MaybeError err = parseWords(set, {"-max-message", c.Text});
    if (!c.Reason.empty()) {
      EXPECT_TRUE(err);
      EXPECT_EQ(failure(err), "invalid value " + quote(c.Text) +
                                  " for flag -max-message: " + c.Reason);
      continue;
    }
    EXPECT_FALSE(err);
    EXPECT_EQ(sizeOpt(set, "max-message"), c.Want);
  }
}

// Options are listed in byte order of their names, which puts -V before -budget. A one-letter
// switch has its help on the same line after a tab; the other options, including the one-letter
// text -x, have it on the next line. A default is shown only when it is not the zero value of its
// kind.
TEST(Options, Listing) {
  struct Case {
    std::string Name;
    OptionSet Set;
    std::string Want;
  };
  // The help of -ignore contains quotes of its own; they are printed as they are, and only the
  // default is quoted by the listing.
  OptionSet batch;
  batch.Name = "batch";
  addText(batch, "ignore", "MSH-7,MSH-10",
          "comma list of SEG, SEG-F or SEG-F.C to ignore (\"\" = none)");
  addSwitch(batch, "strict", "treat trailing empty delimiters as differences");
  addSwitch(batch, "nocase", "match filenames case-insensitively");
  addSwitch(batch, "all", "also list files that match");

  // The options are added out of name order on purpose of the check: the expected text holds only
  // if the listing sorts them.
  OptionSet kinds;
  kinds.Name = "kinds";
  addInt(kinds, "port", 6661, "port to listen on");
  addInt(kinds, "zero", 0, "an int at its zero value");
  addInt(kinds, "neg", -3, "a negative int");
  addDuration(kinds, "delay", 0, "a duration at its zero value");
  addDuration(kinds, "wait", 1500 * kMs, "a duration");
  // 1500 nanoseconds, listed in the larger unit as 1.5µs.
  addDuration(kinds, "tiny", 1500, "a short duration");
  addText(kinds, "out", "", "a text at its zero value");
  // The tab and the inner quotes must come out escaped, so the default stays on one line.
  addText(kinds, "host", "tab\there \"q\"", "a text needing quotes");
  addSwitch(kinds, "v", "one letter");
  addSwitch(kinds, "V", "upper case sorts first");
  addText(kinds, "x", "", "one-letter text");
  // The line break in the help must be followed by the same indent as the first line.
  addSwitch(kinds, "multi", "first line\nsecond line");
  addSize(kinds, "budget", int64_t{1} << 30, "a size in GiB");
  // 1000 is not a whole number of KiB, so it is listed as plain bytes, unlike the 1GiB of budget.
  addSize(kinds, "odd", 1000, "a size in bytes");
  addSize(kinds, "none", 0, "a size at its zero value");

  // A set without options still gets its heading line.
  OptionSet empty;
  empty.Name = "none";

  const Case cases[] = {
      {"batch", batch,
       "Usage of batch:\n"
       "  -all\n"
       "    \talso list files that match\n"
       "  -ignore string\n"
       "    \tcomma list of SEG, SEG-F or SEG-F.C to ignore (\"\" = none) "
       "(default \"MSH-7,MSH-10\")\n"
       "  -nocase\n"
       "    \tmatch filenames case-insensitively\n"
       "  -strict\n"
       "    \ttreat trailing empty delimiters as differences\n"},
      {"kinds", kinds,
       "Usage of kinds:\n"
       "  -V\tupper case sorts first\n"
       "  -budget size\n"
       "    \ta size in GiB (default 1GiB)\n"
       "  -delay duration\n"
       "    \ta duration at its zero value\n"
       "  -host string\n"
       "    \ta text needing quotes (default \"tab\\there \\\"q\\\"\")\n"
       "  -multi\n"
       "    \tfirst line\n"
       "    \tsecond line\n"
       "  -neg int\n"
       "    \ta negative int (default -3)\n"
       "  -none size\n"
       "    \ta size at its zero value\n"
       "  -odd size\n"
       "    \ta size in bytes (default 1000)\n"
       "  -out string\n"
       "    \ta text at its zero value\n"
       "  -port int\n"
       "    \tport to listen on (default 6661)\n"
       "  -tiny duration\n"
       "    \ta short duration (default 1.5µs)\n"
       "  -v\tone letter\n"
       "  -wait duration\n"
       "    \ta duration (default 1.5s)\n"
       "  -x string\n"
       "    \tone-letter text\n"
       "  -zero int\n"
       "    \tan int at its zero value\n"},
      {"none", empty, "Usage of none:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(optionListing(c.Set), c.Want);
  }
}

TEST(Options, ListingShowsDefaultsAfterParsing) {
  // The listing shows defaults, not the values parsing has set.
  OptionSet set = sampleSet();
  MaybeError err =
      parseWords(set, {"-ignore", "PID", "-port", "7", "-delay", "1s"});
  // Stops here on failure, since the listing says nothing about parsed values unless the parse
  // went through.
  ASSERT_FALSE(err);
  // The port now holds 7 but 5000 is listed, and delay holds 1s but shows no default because its
  // default is zero.
  EXPECT_EQ(optionListing(set),
            "Usage of sample:\n"
            "  -all\n"
            "    \talso list files that match\n"
            "  -delay duration\n"
            "    \tpause between messages\n"
            "  -ignore string\n"
            "    \tsegments to ignore (default \"MSH-7,MSH-10\")\n"
            "  -port int\n"
            "    \tport to connect to (default 5000)\n"
            "  -strict\n"
            "    \ttreat trailing empty delimiters as differences\n");
}

// Escapes text for a POSIX extended regular expression.
std::string literalRegex(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The listing contains text such as "(default 5000)"; unescaped, the parentheses would form a
    // group and no longer match themselves.
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// EXPECT_EXIT runs the call in a child process and checks its exit code and what it wrote to
// stderr. Help and errors both print the listing there; an error puts its own line first and exits
// with 2, help exits with 0.
TEST(ParseOrExit, EndsTheProcess) {
  struct Case {
    std::vector<std::string> Words;
    int Status;
    std::string Stderr;
  };
  // Taken from an unparsed set, which is enough because the listing depends on defaults and not on
  // parsed values.
  const std::string listing = optionListing(sampleSet());
  const Case cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\n" + listing},
      {{"-ignore"}, 2, "flag needs an argument: -ignore\n" + listing},
      {{"-h"}, 0, listing},
      {{"--help", "A"}, 0, listing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Words[0]);
    OptionSet set = sampleSet();
    // The pattern is searched for within the output, so without "^" and "$" extra text before or
    // after it would go unnoticed.
    EXPECT_EXIT(parseOrExit(set, c.Words), testing::ExitedWithCode(c.Status),
                "^" + literalRegex(c.Stderr) + "$");
  }
}

// The call runs in the test process itself, so an exit here would end the whole test program
// instead of failing one expectation.
TEST(ParseOrExit, ReturnsOnSuccess) {
  OptionSet set = sampleSet();
  parseOrExit(set, {"-strict", "A", "B"});
  EXPECT_TRUE(switchOpt(set, "strict"));
  EXPECT_EQ(set.Operands, (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace segsift
