/*
 * Turns the words of a command line into typed option values and operands, and builds the listing
 * that describes the options. The add functions append entries whose current value equals the
 * default; parseWords then overwrites current values in place, so the typed getters return the
 * parsed value or else the default. Parsing writes nothing itself: it returns an error whose kind
 * tells parseOrExit whether to end with status 0 for help or 2 for a bad option. Options must be
 * added before parsing, and a getter must ask for the kind its option was added with, or the
 * process aborts.
 */
#include "cli/cli.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "os/os.h"
#include "text/text.h"

namespace segsift {
namespace {

Error parseError() { return Error{"parse error", ErrorKind::Parse}; }
Error rangeError() {
  return Error{"value out of range", ErrorKind::OutOfRange};
}

// The reference points into the set's vector, so it holds only until the next option is added; the
// add functions fill in the defaults at once.
Option& addOption(OptionSet& set, std::string name, OptKind kind,
                  std::string help) {
  Option& o = set.Options.emplace_back();
  o.Name = std::move(name);
  o.Kind = kind;
  o.Help = std::move(help);
  return o;
}

// Searches in the order added, so the first of two equal names wins. A null result sends
// parseWords on to its help and unknown-option cases.
Option* findOption(OptionSet& set, std::string_view name) {
  for (Option& o : set.Options) {
    if (o.Name == name) return &o;
  }
  return nullptr;
}

// The kind has to match as well as the name, since an entry has fields for every kind and the
// wrong one would silently read as its initial value.
const Option& definedOption(const OptionSet& set, std::string_view name,
                            OptKind kind) {
  for (const Option& o : set.Options) {
    if (o.Name == name && o.Kind == kind) return o;
  }
  // Reading an option the command never defined is a programming error.
  std::string msg = "segsift: no option -";
  msg += name;
  msg += " of that kind\n";
  errWriteNow(msg);
  std::abort();
}

// Maps ASCII letters only, so prefixes and hex digits match in either case whatever the locale.
char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Reports whether the underscores of an integer text only ever separate
// digits, a base prefix counting as a digit ("0x_1F" is fine, "1__0", "_1"
// and "1_" are not).
bool underscoresOk(std::string_view s) {
  // Takes the text with its sign and prefix still on, because the prefix has to be seen to count
  // as a digit.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // In "1__0" the second underscore finds '_' here instead of '0' and fails. In "0x_1F" the prefix
  // has already set '0', so the underscore passes.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = lowerAscii(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); i++) {
    char c = lowerAscii(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore still pending at the end had no digit after it.
  return saw != '_';
}

// Value is 0 when Err is set, which is also a valid result, so callers must look at Err first.
struct [[nodiscard]] IntResult {
  int64_t Value = 0;
  MaybeError Err;  // kind Parse or OutOfRange
};

// Parses a signed 64-bit integer with an optional sign and a base prefix
// (0x, 0o, 0b, or a plain leading 0 for octal). An overflow is reported as
// soon as it happens, even when a later byte would be a syntax error.
IntResult parseInt(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, parseError()};

  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs a byte after it. "0x" alone takes the octal branch, where x counts as digit
    // 33 and is rejected as a syntax error.
    char p = s.size() >= 3 ? lowerAscii(s[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // For "0" nothing is left, the loop is skipped and n stays 0; "017" leaves "17" and gives
      // 15.
      s.remove_prefix(1);
    }
  }

  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  // The smallest n for which n * base no longer fits 64 bits. For base 10 it is
  // 1844674407370955162, as ten times that passes 18446744073709551615.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char ch : s) {
    if (ch == '_') {
      underscores = true;
      continue;
    }
    char c = lowerAscii(ch);
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else {
      return {0, parseError()};
    }
    if (d >= base) return {0, parseError()};
    // Only passing 64 unsigned bits stops the scan here; the signed limit waits until the end. So
    // "99999999999999999999x" is out of range, but "9223372036854775808x" is a parse error.
    if (n >= cutoff) return {0, rangeError()};
    n *= base;
    uint64_t next = n + d;
    // The product can fit while the added digit wraps: 18446744073709551610 plus 6 becomes 0,
    // which is less than n.
    if (next < n) return {0, rangeError()};
    n = next;
  }
  // This passes text, not s, which has lost its sign and prefix by now.
  if (underscores && !underscoresOk(text)) return {0, parseError()};
  if (neg) {
    // The negative side reaches one further, so a magnitude of exactly 2^63 is allowed.
    // Subtracting in unsigned arithmetic avoids the signed overflow that negating it would cause.
    if (n > kMaxMagnitude) return {0, rangeError()};
    return {static_cast<int64_t>(0 - n), std::nullopt};
  }
  if (n >= kMaxMagnitude) return {0, rangeError()};
  return {static_cast<int64_t>(n), std::nullopt};
}

// Parses a switch value word; returns false for a word that is none.
bool parseSwitch(std::string_view s, bool& on) {
  // Only these exact spellings count. For others, such as "yes" or an empty value, on is left as
  // it was.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
      s == "True") {
    on = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
      s == "False") {
    on = false;
    return true;
  }
  return false;
}

// Stores value into a non-switch option; returns why it was rejected.
MaybeError setValue(Option& o, const std::string& value) {
  // The option changes only when the value is accepted; a rejected one leaves the former value in
  // place. Switches are handled in parseWords and don't reach this function from there.
  switch (o.Kind) {
    case OptKind::Text:
      o.Text = value;
      return std::nullopt;
    case OptKind::Int: {
      IntResult r = parseInt(value);
      if (!r.Err) o.Num = r.Value;
      return r.Err;
    }
    case OptKind::Duration: {
      // Only integers report "value out of range"; a duration that does not
      // fit is a parse error to the user, whatever the parser's reason.
      DurationResult r = parseDuration(value);
      if (r.Err) return parseError();
      o.Num = r.Nanos;
      return std::nullopt;
    }
    case OptKind::Size: {
      SizeResult r = parseSize(value);
      // Unlike a duration, a size passes on the parser's own reason.
      if (r.Err) return r.Err;
      o.Num = r.Bytes;
      return std::nullopt;
    }
    case OptKind::Switch:
      break;
  }
  return parseError();
}

// Formats the line for a rejected value: head, the value quoted, mid, the
// option's name, ": " and the reason.
std::string valueError(std::string_view head, std::string_view value,
                       std::string_view mid, std::string_view name,
                       std::string_view reason) {
  // For a port of "x" the line is: invalid value "x" for flag -port: parse error. Quoting keeps
  // control bytes in the value out of the message.
  std::string line(head);
  appendQuoted(line, value);
  line += mid;
  line += name;
  line += ": ";
  line += reason;
  return line;
}

// Gives every bad-option error of parseWords the Usage kind, which parseOrExit turns into status
// 2.
Error fail(std::string line) {
  return Error{std::move(line), ErrorKind::Usage};
}

// A switch has an empty word, which makes the listing show its name alone, as it needs no value.
std::string_view kindWord(OptKind kind) {
  switch (kind) {
    case OptKind::Text:
      return "string";
    case OptKind::Int:
      return "int";
    case OptKind::Duration:
      return "duration";
    case OptKind::Size:
      return "size";
    case OptKind::Switch:
      break;
  }
  return {};
}

// Appends " (default ...)" when the default is not the kind's zero value.
void appendDefault(std::string& out, const Option& o) {
  // Reads the Def fields, not the current values, so the listing is the same before and after
  // parsing.
  switch (o.Kind) {
    case OptKind::Text:
      if (o.DefText.empty()) return;
      out += " (default ";
      appendQuoted(out, o.DefText);
      out += ')';
      return;
    case OptKind::Int:
      if (o.DefNum == 0) return;
      out += " (default ";
      out += std::to_string(o.DefNum);
      out += ')';
      return;
    case OptKind::Duration:
      if (o.DefNum == 0) return;
      out += " (default ";
      out += formatDuration(o.DefNum);
      out += ')';
      return;
    case OptKind::Size:
      if (o.DefNum == 0) return;
      out += " (default ";
      out += formatSize(o.DefNum);
      out += ')';
      return;
    case OptKind::Switch:
      if (!o.DefOn) return;
      out += " (default true)";
      return;
  }
}

}  // namespace

void addText(OptionSet& set, std::string name, std::string def,
             std::string help) {
  Option& o = addOption(set, std::move(name), OptKind::Text, std::move(help));
  // The copy must come before the move, which leaves def without a dependable value.
  o.Text = def;
  o.DefText = std::move(def);
}

void addInt(OptionSet& set, std::string name, int64_t def, std::string help) {
  Option& o = addOption(set, std::move(name), OptKind::Int, std::move(help));
  o.DefNum = def;
  o.Num = def;
}

void addDuration(OptionSet& set, std::string name, int64_t defNanos,
                 std::string help) {
  Option& o =
      addOption(set, std::move(name), OptKind::Duration, std::move(help));
  o.DefNum = defNanos;
  o.Num = defNanos;
}

void addSwitch(OptionSet& set, std::string name, std::string help) {
  // On and DefOn keep their false initial values, so a switch starts off.
  addOption(set, std::move(name), OptKind::Switch, std::move(help));
}

void addSize(OptionSet& set, std::string name, int64_t defBytes,
             std::string help) {
  Option& o = addOption(set, std::move(name), OptKind::Size, std::move(help));
  o.DefNum = defBytes;
  o.Num = defBytes;
}

// Works from left to right, so a repeated option keeps its last value. On an error, values from
// earlier words stay set and Operands is empty. Current values are not reset first, so a second
// call on the same set builds on the first.
MaybeError parseWords(OptionSet& set, const std::vector<std::string>& words) {
  set.Operands.clear();
  size_t next = 0;
  while (next < words.size()) {
    const std::string& word = words[next];
    // An empty word or a lone "-" is an operand. The first operand ends the options: in "-quiet a
    // -strict" the word "-strict" is an operand too.
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      if (word.size() == 2) {
        // The "--" is stepped over, so it does not appear among the operands.
        next++;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(word).substr(dashes);
    // Rejects words such as "---x", "-=v" and "--=v". It also ensures that name has a first byte
    // that is not '=', which the search from index 1 below counts on.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + word);
    }
    next++;

    bool hasValue = false;
    std::string value;
    size_t eq = name.find('=', 1);
    if (eq != std::string_view::npos) {
      // Kept apart from the value because "-key=" gives an empty value, while "-key" alone has
      // none and takes the next word.
      hasValue = true;
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }

    Option* o = findOption(set, name);
    if (o == nullptr) {
      // Looked at only after the lookup fails, so a command that defines its own "h" or "help"
      // gets that option instead.
      if (name == "help" || name == "h") {
        return Error{"help requested", ErrorKind::Help};
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    // A switch takes a value only through '='. "-strict false" turns it on and leaves "false" as
    // the first operand.
    if (o->Kind == OptKind::Switch) {
      if (!hasValue) {
        o->On = true;
        continue;
      }
      if (!parseSwitch(value, o->On)) {
        return fail(valueError("invalid boolean value ", value, " for -", name,
                               parseError().Msg));
      }
      continue;
    }

    if (!hasValue) {
      if (next == words.size()) {
        return fail("flag needs an argument: -" + std::string(name));
      }
      // The next word is taken whatever it looks like, so "-port -5" sets -5 and "-host --" sets
      // the host to "--".
      value = words[next++];
    }
    if (MaybeError bad = setValue(*o, value)) {
      return fail(
          valueError("invalid value ", value, " for flag -", name, bad->Msg));
    }
  }
  set.Operands.assign(words.begin() + static_cast<std::ptrdiff_t>(next),
                      words.end());
  return std::nullopt;
}

std::string optionListing(const OptionSet& set) {
  // Sorting pointers leaves the set's own order alone; they stay valid because nothing is added to
  // the set meanwhile.
  std::vector<const Option*> sorted;
  sorted.reserve(set.Options.size());
  for (const Option& o : set.Options)
    sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->Name < b->Name; });

  std::string out = "Usage of " + set.Name + ":\n";
  for (const Option* o : sorted) {
    // Marks where this entry begins, so that its width can be measured: "  -v" is 4 bytes and
    // keeps its help on the line, "  -z size" is 9 and does not.
    size_t start = out.size();
    out += "  -";
    out += o->Name;
    std::string_view kind = kindWord(o->Kind);
    if (!kind.empty()) {
      out += ' ';
      out += kind;
    }
    // Only a one-letter switch is short enough to keep its help beside it.
    if (out.size() - start <= 4) {
      out += '\t';
    } else {
      out += "\n    \t";
    }
    for (char c : o->Help) {
      out += c;
      // Later lines of a help text get the same indent as the first.
      if (c == '\n') out += "    \t";
    }
    appendDefault(out, *o);
    out += '\n';
  }
  return out;
}

void parseOrExit(OptionSet& set, const std::vector<std::string>& words) {
  MaybeError err = parseWords(set, words);
  // Only a successful parse gets back to the caller, which can then read options and operands
  // without checking.
  if (!err) return;
  if (err->Kind == ErrorKind::Help) {
    errWrite(optionListing(set));
    exitProcess(0);
  }
  errWrite(err->Msg + "\n" + optionListing(set));
  exitProcess(2);
}

// The reference points into the set, so it must not outlive the set or be kept while options are
// added.
const std::string& textOpt(const OptionSet& set, std::string_view name) {
  return definedOption(set, name, OptKind::Text).Text;
}

// Int, Duration and Size share the Num field; the kind check keeps a caller from reading
// nanoseconds or bytes as a plain number.
int64_t intOpt(const OptionSet& set, std::string_view name) {
  return definedOption(set, name, OptKind::Int).Num;
}

int64_t durationOpt(const OptionSet& set, std::string_view name) {
  return definedOption(set, name, OptKind::Duration).Num;
}

bool switchOpt(const OptionSet& set, std::string_view name) {
  return definedOption(set, name, OptKind::Switch).On;
}

int64_t sizeOpt(const OptionSet& set, std::string_view name) {
  return definedOption(set, name, OptKind::Size).Num;
}

}  // namespace segsift
