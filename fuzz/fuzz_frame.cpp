// Feeds the input through a socket pair into readFrame with a small payload
// limit, checking each block against a byte-by-byte reading of the framing
// rules, and builds the ACK of every payload.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fuzz_check.h"
#include "message/message.h"
#include "mllp/mllp.h"
#include "os/os.h"
#include "os/test_net.h"

namespace {

constexpr size_t kLimit = 64;

struct Block {
  std::string Payload;
  bool Ok = false;
  bool AtEnd = false;  // failed at the end of the stream
};

// Reads the blocks of in as the rules say, one byte at a time, until the
// first failure.
std::vector<Block> modelBlocks(std::string_view in) {
  std::vector<Block> out;
  size_t i = 0;
  for (;;) {
    while (i < in.size() && in[i] != '\x0b')
      i++;
    if (i == in.size()) {
      out.push_back({"", false, true});
      return out;
    }
    i++;
    std::string payload;
    for (;;) {
      if (i == in.size()) {
        out.push_back({"", false, true});
        return out;
      }
      char c = in[i++];
      if (c == '\x1c') break;
      payload += c;
      if (payload.size() > kLimit) {
        out.push_back({"", false, false});
        return out;
      }
    }
    // The block ends at 0x1C; what follows is skipped before the next 0x0B.
    out.push_back({std::move(payload), true, false});
  }
}

void checkAck(const std::string& payload) {
  segsift::Parsed got = segsift::parseMessage(payload);
  const char sep = static_cast<char>(got.D.field);
  std::string ack = segsift::buildACK(payload);
  FUZZ_CHECK(!ack.empty() && ack.back() == '\r');
  FUZZ_CHECK(ack.compare(0, 4, "MSH" + std::string(1, sep)) == 0);
  if (sep == '\r') return;
  size_t crs = 0;
  for (char c : ack)
    crs += c == '\r';
  FUZZ_CHECK(crs == 2);

  // The ACK parses back into the fields it was built from, unless the
  // separator is a byte of its fixed texts.
  if (std::string_view("ACHKMS0123456789").find(sep) != std::string::npos) {
    return;
  }
  segsift::LocalTime t{2024, 2, 29, 23, 5, 9};
  ack = segsift::buildACKAt(payload, "AA", t);
  std::vector<std::string_view> f;
  if (!got.Msg.Segments.empty()) {
    f = segsift::fieldsOf(got.Msg, got.Msg.Segments[0], got.D);
  }
  auto at = [&](int64_t n) { return segsift::at(f, n); };
  segsift::Parsed back = segsift::parseMessage(ack);
  FUZZ_CHECK(back.D.field == got.D.field);
  FUZZ_CHECK(back.Msg.Segments.size() == 3);
  std::vector<std::string_view> msh =
      segsift::fieldsOf(back.Msg, back.Msg.Segments[0], back.D);
  std::vector<std::string_view> want = {"MSH",
                                        std::string_view(&sep, 1),
                                        at(2),
                                        at(5),
                                        at(6),
                                        at(3),
                                        at(4),
                                        "20240229230509",
                                        "",
                                        "ACK",
                                        "ACK20240229230509",
                                        at(11),
                                        at(12)};
  FUZZ_CHECK(msh == want);
  std::vector<std::string_view> msa =
      segsift::fieldsOf(back.Msg, back.Msg.Segments[1], back.D);
  std::vector<std::string_view> wantMsa = {"MSA", "AA", at(10)};
  FUZZ_CHECK(msa == wantMsa);
  FUZZ_CHECK(segsift::segText(back.Msg, back.Msg.Segments[2]).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Larger inputs could fill the socket buffer before anything reads it.
  if (size > 65536) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  segsift::testutil::PairResult pair = segsift::testutil::makeSocketPair();
  FUZZ_CHECK(!pair.Err);
  FUZZ_CHECK(!segsift::writeFull(pair.A, input));
  segsift::shutdownWrite(pair.A);

  std::vector<Block> want = modelBlocks(input);
  segsift::Reader r = segsift::makeReader(pair.B);
  for (const Block& w : want) {
    segsift::FrameResult got = segsift::readFrame(r, kLimit);
    FUZZ_CHECK(got.Err.has_value() != w.Ok);
    FUZZ_CHECK(got.Payload == w.Payload);
    if (got.Err) {
      bool atEnd = got.Err->Kind == segsift::ErrorKind::EndOfStream;
      FUZZ_CHECK(atEnd == w.AtEnd);
      break;
    }
    FUZZ_CHECK(got.Payload.find('\x1c') == std::string::npos);
    FUZZ_CHECK(got.Payload.size() <= kLimit);
    checkAck(got.Payload);
  }
  segsift::closeFd(pair.A);
  segsift::closeFd(pair.B);
  return 0;
}
