/*
 * Tests the acknowledgment in two ways. With a fixed time the whole text is compared with an
 * expected string. For the forms that read the clock, the time is taken out of the ACK and given
 * to buildACKAt, which must then build the same text; so no control over the clock is needed.
 */
#include "mllp/mllp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/message.h"

namespace segsift {
namespace {

const LocalTime kT{2024, 3, 5, 7, 8, 9};
// kT written out. All its parts but the year have one digit, so a missing zero would show.
const std::string kStamp = "20240305070809";

TEST(Ack, FormatStamp) {
  struct Case {
    LocalTime t;
    std::string want;
  };
  const Case cases[] = {
      {kT, kStamp},
      {{5, 1, 2, 3, 4, 5}, "00050102030405"},
      {{1999, 12, 31, 23, 59, 59}, "19991231235959"},
      {{2000, 1, 1, 0, 0, 0}, "20000101000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatStamp(c.t), c.want);
  }
}

// An input that lacks fields is answered too: the missing ones come out empty, and where no
// separator can be read the answer uses |.
TEST(Ack, BuildAtFixedTime) {
  struct Case {
    std::string name;
    std::string in;
    std::string code;
    std::string want;
  };
  const std::string T = kStamp;
  // The letters of the PID row show which position goes where: b, e, f, c and d in the header,
  // then k and l, and j in the MSA segment. In the line feed row only CR would end the first
  // segment, so its last field read runs on to the next separator and includes PID.
  const Case cases[] = {
      {"full header", "MSH|^~\\&|SND|SF|RCV|RF|T0||ADT^A01|MSG1|P|2.5\rPID|1",
       "AA",
       "MSH|^~\\&|RCV|RF|SND|SF|" + T + "||ACK|ACK" + T +
           "|P|2.5\rMSA|AA|MSG1\r"},
      {"short header", "MSH|^~\\&|A", "AA",
       "MSH|^~\\&|||A||" + T + "||ACK|ACK" + T + "||\rMSA|AA|\r"},
      {"empty text", "", "AA",
       "MSH||||||" + T + "||ACK|ACK" + T + "||\rMSA|AA|\r"},
      {"not HL7", "hello world\r\n", "AA",
       "MSH||||||" + T + "||ACK|ACK" + T + "||\rMSA|AA|\r"},
      {"hash separator", "MSH#^~\\&#SND#SF#RCV#RF#T0##ADT#ID7#P#2.3", "AA",
       "MSH#^~\\&#RCV#RF#SND#SF#" + T + "##ACK#ACK" + T +
           "#P#2.3\rMSA#AA#ID7\r"},
      {"components copied whole",
       "MSH|^~\\&|S^1|F^2|R^3|G^4|T0||ADT^A01|ID^x|P^T|2.5^a", "AA",
       "MSH|^~\\&|R^3|G^4|S^1|F^2|" + T + "||ACK|ACK" + T +
           "|P^T|2.5^a\rMSA|AA|ID^x\r"},
      {"first segment not MSH", "PID|a|b|c|d|e|f|g|h|i|j|k|l", "AA",
       "MSH|b|e|f|c|d|" + T + "||ACK|ACK" + T + "|k|l\rMSA|AA|j\r"},
      {"line feeds kept in the first segment",
       "MSH|^~\\&|SND|SF|RCV|RF|T0||ADT|M1|P|2.5\nPID|1", "AA",
       "MSH|^~\\&|RCV|RF|SND|SF|" + T + "||ACK|ACK" + T +
           "|P|2.5\nPID\rMSA|AA|M1\r"},
      {"error code", "MSH|^~\\&|SND|SF|RCV|RF|T0||ADT^A01|MSG1|P|2.5", "AE",
       "MSH|^~\\&|RCV|RF|SND|SF|" + T + "||ACK|ACK" + T +
           "|P|2.5\rMSA|AE|MSG1\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildACKAt(c.in, c.code, kT), c.want);
  }
}

// Splits an ACK into its fields the way a receiver would.
std::vector<std::string> ackHeader(const std::string& ack) {
  Parsed p = parseMessage(ack);
  std::vector<std::string> out;
  // Copied into strings, since p ends with this function and the views could not be relied on
  // after it.
  for (std::string_view f : fieldsOf(p.Msg, p.Msg.Segments.at(0), p.D)) {
    out.emplace_back(f);
  }
  return out;
}

// Checks the form only: 14 digits, whatever date they make.
bool isStamp(const std::string& s) {
  if (s.size() != 14) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

TEST(Ack, BuildReadsTheClockOnce) {
  struct Case {
    std::string in;
    std::string code;
  };
  const Case cases[] = {
      {"MSH|^~\\&|SND|SF|RCV|RF|T0||ADT^A01|MSG1|P|2.5\rPID|1", ""},
      {"MSH|^~\\&|SND|SF|RCV|RF|T0||ADT^A01|MSG1|P|2.5\rPID|1", "AA"},
      {"MSH#^~\\&#A", "AE"},
      {"", "AA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + "/" + c.code);
    // An empty code in the table selects the form without a code argument, which must answer AA.
    std::string ack = c.code.empty() ? buildACK(c.in) : buildACK(c.in, c.code);
    std::vector<std::string> h = ackHeader(ack);
    // Fields 7 and 10 are read below, so a shorter header must stop the test here.
    ASSERT_GE(h.size(), 11u);
    const std::string& t = h[7];
    EXPECT_TRUE(isStamp(t)) << t;
    // Two readings of the clock could fall on either side of a second and give different stamps.
    // Equal ones are expected because the time is taken once and passed on.
    EXPECT_EQ(h[10], "ACK" + t);
    // Everything else equals the ACK built for that same time.
    LocalTime lt{std::stoi(t.substr(0, 4)),  std::stoi(t.substr(4, 2)),
                 std::stoi(t.substr(6, 2)),  std::stoi(t.substr(8, 2)),
                 std::stoi(t.substr(10, 2)), std::stoi(t.substr(12, 2))};
    std::string code = c.code.empty() ? "AA" : c.code;
    EXPECT_EQ(ack, buildACKAt(c.in, code, lt));
  }
}

}  // namespace
}  // namespace segsift
