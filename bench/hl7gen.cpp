/*
 * Builds HL7 v2 text from a seeded random source, as one message, one file or a whole corpus.
 * generateCorpus calls generateFile or generateMessage, which picks the ADT or the ORU builder;
 * the builder appends segment after segment to one string. The state they share is the Rng passed
 * by reference: each draw advances it, so adding, dropping or reordering a draw changes all text
 * that follows for the same seed. The builders end every segment with CR, and the public functions
 * rely on that.
 */
#include "hl7gen.h"

#include <array>

namespace segsift {
namespace {

constexpr std::array<std::string_view, 16> kFamily = {
    "SMITH",    "JOHNSON", "WILLIAMS", "BROWN", "JONES",    "GARCIA",
    "MILLER",   "DAVIS",   "MARTINEZ", "LOPEZ", "GONZALEZ", "WILSON",
    "ANDERSON", "THOMAS",  "TAYLOR",   "MOORE"};
constexpr std::array<std::string_view, 12> kGiven = {
    "JAMES", "MARY",  "ROBERT", "PATRICIA", "JOHN",  "JENNIFER",
    "LINDA", "ELENA", "DAVID",  "SUSAN",    "PAULA", "KAREN"};
constexpr std::array<std::string_view, 8> kStreet = {
    "MAIN ST",  "OAK AVE", "PINE RD",   "MAPLE DR",
    "CEDAR LN", "ELM ST",  "LAKE VIEW", "HILL CREST"};
constexpr std::array<std::string_view, 6> kCity = {
    "SPRINGFIELD", "RIVERTON", "FAIRVIEW", "MADISON", "GEORGETOWN", "ASHLAND"};
constexpr std::array<std::string_view, 4> kEvent = {"A01", "A03", "A04", "A08"};
// One row of the lab table. lo and hi serve twice in appendORU: as the bounds of the drawn whole
// part and as the printed reference range, so the two agree.
struct test {
  std::string_view code;
  std::string_view name;
  std::string_view unit;
  int lo;
  int hi;
};
constexpr std::array<test, 10> kTests = {{
    {"2345-7", "Glucose", "mg/dL", 60, 200},
    {"2160-0", "Creatinine", "mg/dL", 1, 3},
    {"2951-2", "Sodium", "mmol/L", 130, 150},
    {"2823-3", "Potassium", "mmol/L", 3, 6},
    {"718-7", "Hemoglobin", "g/dL", 9, 18},
    {"6690-2", "Leukocytes", "10*3/uL", 3, 15},
    {"777-3", "Platelets", "10*3/uL", 120, 450},
    {"2075-0", "Chloride", "mmol/L", 95, 110},
    {"3094-0", "Urea nitrogen", "mg/dL", 6, 30},
    {"17861-6", "Calcium", "mg/dL", 8, 11},
}};

// The upper bound is N - 1 because randomIn includes both ends; the array must not be empty.
template <size_t N>
std::string_view pick(Rng& r, const std::array<std::string_view, N>& a) {
  return a[static_cast<size_t>(randomIn(r, 0, N - 1))];
}

// Pads with leading zeros up to width and never cuts: 7 with width 2 gives "07", 123 with width 2
// stays "123".
void appendNum(std::string& out, int64_t v, int width = 0) {
  std::string digits = std::to_string(v);
  if (digits.size() < static_cast<size_t>(width)) {
    out.append(static_cast<size_t>(width) - digits.size(), '0');
  }
  out += digits;
}

// Appends 14 digits, such as 20240307090500. One draw per statement fixes their order; as
// arguments of a single call they could be evaluated in any order.
void appendStamp(std::string& out, Rng& r) {
  appendNum(out, randomIn(r, 2019, 2025));
  appendNum(out, randomIn(r, 1, 12), 2);
  // Days stop at 28, so the date exists in February too.
  appendNum(out, randomIn(r, 1, 28), 2);
  appendNum(out, randomIn(r, 0, 23), 2);
  appendNum(out, randomIn(r, 0, 59), 2);
  appendNum(out, randomIn(r, 0, 59), 2);
}

void appendHeader(std::string& out, Rng& r, int64_t index,
                  std::string_view type) {
  out += "MSH|^~\\&|";
  out += randomIn(r, 0, 1) == 0 ? "ADTSYS" : "LABSYS";
  out += "|MAIN HOSP^1.2.3.4.5^ISO|RECEIVER|FAC";
  appendNum(out, randomIn(r, 1, 9));
  out += "|";
  appendStamp(out, r);
  // The double bar leaves MSH-8 empty, which puts the type in MSH-9 and the index in MSH-10.
  out += "||";
  out += type;
  out += "|";
  appendNum(out, index);
  out += "|P|2.5.1|||AL|NE\r";
}

void appendPatient(std::string& out, Rng& r) {
  out += "PID|1||";
  appendNum(out, randomIn(r, 100000, 999999));
  out += "^^^MAIN HOSP^MR";
  // Two patients in three get a second identifier, joined by "~" as a repetition of the same
  // field.
  if (randomIn(r, 0, 2) != 0) {
    out += "~";
    appendNum(out, randomIn(r, 100000000, 999999999));
    out += "^^^SSA^SS";
  }
  out += "||";
  out += pick(r, kFamily);
  out += "^";
  out += pick(r, kGiven);
  out += "^";
  out += static_cast<char>('A' + randomIn(r, 0, 25));
  out += "||";
  appendNum(out, randomIn(r, 1930, 2020));
  appendNum(out, randomIn(r, 1, 12), 2);
  appendNum(out, randomIn(r, 1, 28), 2);
  out += randomIn(r, 0, 1) == 0 ? "|F|||" : "|M|||";
  appendNum(out, randomIn(r, 1, 9999));
  out += " ";
  out += pick(r, kStreet);
  out += "^^";
  out += pick(r, kCity);
  out += "^ST^";
  appendNum(out, randomIn(r, 10000, 99999));
  out += "^USA||(555)";
  appendNum(out, randomIn(r, 1000000, 9999999));
  out += "|||S||";
  appendNum(out, randomIn(r, 10000000, 99999999));
  out += "\r";
}

void appendVisit(std::string& out, Rng& r) {
  out += "PV1|1|";
  out += randomIn(r, 0, 1) == 0 ? "I" : "O";
  out += "|";
  out += randomIn(r, 0, 1) == 0 ? "4E" : "ICU";
  out += "^";
  appendNum(out, randomIn(r, 100, 499));
  out += "^";
  appendNum(out, randomIn(r, 1, 4));
  out += "||||";
  appendNum(out, randomIn(r, 1000, 9999));
  out += "^";
  out += pick(r, kFamily);
  out += "^";
  out += pick(r, kGiven);
  out += "^^^DR|||MED||||1|||";
  appendNum(out, randomIn(r, 1000, 9999));
  out += "^";
  out += pick(r, kFamily);
  out += "|IP||||||||||||||||||||||||";
  appendStamp(out, r);
  out += "\r";
}

void appendADT(std::string& out, Rng& r, int64_t index) {
  // Drawn once before the header, so that MSH-9 and EVN-1 name the same event.
  const std::string_view event = pick(r, kEvent);
  appendHeader(out, r, index,
               std::string("ADT^") + std::string(event) + "^ADT_A01");
  out += "EVN|";
  out += event;
  out += "|";
  appendStamp(out, r);
  out += "\r";
  appendPatient(out, r);
  // The count is drawn once, in the loop's initializer; a draw of 0 leaves the segment out. The
  // other counted loops work the same way.
  for (int64_t i = 1, n = randomIn(r, 0, 2); i <= n; ++i) {
    out += "NK1|";
    appendNum(out, i);
    out += "|";
    out += pick(r, kFamily);
    out += "^";
    out += pick(r, kGiven);
    out += "|SPO^Spouse^HL70063|";
    appendNum(out, randomIn(r, 1, 9999));
    out += " ";
    out += pick(r, kStreet);
    out += "^^";
    out += pick(r, kCity);
    out += "\r";
  }
  appendVisit(out, r);
  for (int64_t i = 1, n = randomIn(r, 0, 3); i <= n; ++i) {
    out += "AL1|";
    appendNum(out, i);
    out += "|DA|";
    appendNum(out, randomIn(r, 1000, 9999));
    out += "^PENICILLIN^RXNORM|SV|HIVES~RASH\r";
  }
  for (int64_t i = 1, n = randomIn(r, 1, 4); i <= n; ++i) {
    out += "DG1|";
    appendNum(out, i);
    out += "||I";
    appendNum(out, randomIn(r, 10, 99));
    out += ".";
    appendNum(out, randomIn(r, 0, 9));
    out += "^Essential (primary) hypertension^I10C||";
    appendStamp(out, r);
    out += "|A\r";
  }
}

void appendORU(std::string& out, Rng& r, int64_t index) {
  appendHeader(out, r, index, "ORU^R01^ORU_R01");
  appendPatient(out, r);
  appendVisit(out, r);
  out += "ORC|RE|";
  appendNum(out, randomIn(r, 100000, 999999));
  out += "^LAB||||||||||";
  appendNum(out, randomIn(r, 1000, 9999));
  out += "^";
  out += pick(r, kFamily);
  out += "\r";
  // Set IDs of OBX restart at 1 under each OBR, since the inner loop has its own counter.
  for (int64_t o = 1, orders = randomIn(r, 1, 2); o <= orders; ++o) {
    out += "OBR|";
    appendNum(out, o);
    out += "|";
    appendNum(out, randomIn(r, 100000, 999999));
    out += "^LAB|";
    appendNum(out, randomIn(r, 100000, 999999));
    out += "^LAB|24323-8^Comprehensive metabolic panel^LN|||";
    appendStamp(out, r);
    out += "|||||||||";
    appendNum(out, randomIn(r, 1000, 9999));
    out += "^";
    out += pick(r, kFamily);
    out += "||||||";
    appendStamp(out, r);
    out += "|||F\r";
    for (int64_t i = 1, n = randomIn(r, 3, 14); i <= n; ++i) {
      // The bound 9 is the last index of kTests and is written out by hand, so it must follow the
      // table when rows are added or removed.
      const test& t = kTests[static_cast<size_t>(randomIn(r, 0, 9))];
      out += "OBX|";
      appendNum(out, i);
      out += "|NM|";
      out += t.code;
      out += "^";
      out += t.name;
      out += "^LN||";
      // The digit after the point is drawn separately, so a value can pass hi by up to 0.9:
      // sodium, 130 to 150, can read 150.9.
      appendNum(out, randomIn(r, t.lo, t.hi));
      out += ".";
      appendNum(out, randomIn(r, 0, 9));
      out += "|";
      out += t.unit;
      out += "^";
      out += t.unit;
      out += "^UCUM|";
      appendNum(out, t.lo);
      out += "-";
      appendNum(out, t.hi);
      // The flag is a draw of its own, H for about one result in five, and does not depend on the
      // value above.
      out += randomIn(r, 0, 4) == 0 ? "|H|||F|||" : "|N|||F|||";
      appendStamp(out, r);
      out += "\r";
    }
    // In the text this reads \T\, the HL7 escape for "&", which gives a parser an escape sequence
    // to meet.
    if (randomIn(r, 0, 3) == 0) {
      out += "NTE|1|L|Specimen received \\T\\ processed at the main lab.\r";
    }
  }
}

}  // namespace

uint64_t nextRandom(Rng& r) {
  // The state steps by an odd constant, so it passes through all 2^64 values before it repeats;
  // the shifts and multiplications then mix that counter into the result.
  uint64_t z = (r.State += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Needs lo <= hi. For 1 and 12 the span is 12, the remainder 0 to 11 and the result 1 to 12. A
// draw is used up even when lo equals hi.
int64_t randomIn(Rng& r, int64_t lo, int64_t hi) {
  const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
  return lo + static_cast<int64_t>(nextRandom(r) % span);
}

std::string generateMessage(Rng& r, int64_t index) {
  std::string out;
  out.reserve(2048);
  if (randomIn(r, 0, 1) == 0) {
    appendADT(out, r, index);
  } else {
    appendORU(out, r, index);
  }
  // Both builders end with a CR, so this removes exactly that one and callers choose their own
  // ending.
  out.pop_back();  // the CR after the last segment
  return out;
}

std::string generateFile(Rng& r, int64_t firstIndex, int64_t count,
                         LineEnd end) {
  const std::string_view eol = end == LineEnd::CR   ? "\r"
                               : end == LineEnd::LF ? "\n"
                                                    : "\r\n";
  std::string out;
  for (int64_t i = 0; i < count; ++i) {
    const std::string msg = generateMessage(r, firstIndex + i);
    // A CR in the message is always a segment end, so replacing each one converts the line ends;
    // the last segment gets its ending after the loop.
    for (const char c : msg) {
      if (c == '\r') {
        out += eol;
      } else {
        out.push_back(c);
      }
    }
    out += eol;
  }
  return out;
}

// Sizes are lower limits: a file closes with the message that reaches fileBytes, and the corpus
// with the file that reaches totalBytes. The index runs on across files, so no control ID repeats.
std::vector<std::string> generateCorpus(uint64_t seed, size_t totalBytes,
                                        size_t fileBytes) {
  Rng r{seed};
  std::vector<std::string> files;
  size_t total = 0;
  int64_t index = 1;
  while (total < totalBytes) {
    // Of 20 equally likely kinds, 0 is framed, 1 a batch, 2 and 3 use LF, 4 and 5 CR LF, and the
    // other 14 CR.
    const int64_t kind = randomIn(r, 0, 19);
    std::string file;
    if (kind == 0) {
      // MLLP-framed capture.
      while (file.size() < fileBytes) {
        file += '\x0b';
        file += generateMessage(r, index++);
        // The first CR restores the segment end that generateMessage took off; 0x1C and CR then
        // close the MLLP block.
        file += "\r\x1c\r";
      }
    } else if (kind == 1) {
      // Batch envelope around CR-ended messages.
      file = "FHS|^~\\&|LABSYS|MAIN HOSP\rBHS|^~\\&|LABSYS|MAIN HOSP\r";
      int64_t n = 0;
      while (file.size() < fileBytes) {
        file += generateFile(r, index++, 1, LineEnd::CR);
        ++n;
      }
      // The trailer carries the number of messages written, so n must grow once per generateFile
      // call.
      file += "BTS|" + std::to_string(n) + "\rFTS|1\r";
    } else {
      const LineEnd end = kind < 4   ? LineEnd::LF
                          : kind < 6 ? LineEnd::CRLF
                                     : LineEnd::CR;
      while (file.size() < fileBytes) {
        file += generateFile(r, index++, 1, end);
      }
    }
    // The size has to be read before the move below, which leaves the string's content
    // unspecified.
    total += file.size();
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace segsift
