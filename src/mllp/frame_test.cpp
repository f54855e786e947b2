#include "mllp/mllp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mllp/test_util.h"
#include "os/os.h"

namespace segsift {
namespace {

using testutil::Fd;
using testutil::makeSocketPair;
using testutil::PairResult;

// Renders readFrame results as 'payload' texts and '!ERR' for failures, read
// until the first failure.
std::vector<std::string> readAll(Reader& r, size_t limit = kMaxPayloadBytes) {
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) {
    FrameResult f = readFrame(r, limit);
    if (f.Err) {
      std::string kind =
          f.Err->Kind == ErrorKind::EndOfStream ? "EOS" : "OTHER";
      got.push_back("!" + kind + ":" + f.Err->Msg +
                    (f.Payload.empty() ? "" : "+payload"));
      break;
    }
    got.push_back(f.Payload);
  }
  return got;
}

TEST(Frame, FrameBytes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"abc",
       "\x0B"
       "abc\x1C\r"},
      {"", "\x0B\x1C\r"},
      {"a\rb\x0B",
       "\x0B"
       "a\rb\x0B\x1C\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(frame(c.in), c.want);
  }
}

TEST(ReadFrame, BlocksAndEndOfStream) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // each written by its own call
    std::vector<std::string> want;
  };
  const std::string eof = "!EOS:EOF";
  const std::string big(10000, 'x');
  const std::string b4095(4095, 'y');
  const Case cases[] = {
      {"junk before the start byte",
       {"\r\n\x0B"
        "abc\x1C\r"},
       {"abc", eof}},
      {"only junk", {"xyz\r\n"}, {eof}},
      {"0x0B and CR inside",
       {"\x0B"
        "a\x0B"
        "b\rc\x1C\r"},
       {"a\x0B"
        "b\rc",
        eof}},
      {"byte after 0x1C unseen",
       {"\x0B"
        "abc\x1C"
        "X\x0B"
        "def\x1C\r"},
       {"abc", "def", eof}},
      {"0x0B right after 0x1C starts the next block",
       {"\x0B"
        "abc\x1C\x0B"
        "def\x1C\r\x0Bghi\x1C\r"},
       {"abc", "def", "ghi", eof}},
      {"blocks ended by 0x1C alone",
       {"\x0B"
        "a\x1C\x0B"
        "b\x1C",
        "\x0B"
        "c\x1C"},
       {"a", "b", "c", eof}},
      {"empty block", {"\x0B\x1C\r"}, {"", eof}},
      {"end after 0x1C",
       {"\x0B"
        "abc\x1C"},
       {"abc", eof}},
      {"end inside a block",
       {"\x0B"
        "abc"},
       {eof}},
      {"end inside the second block",
       {"\x0B"
        "abc\x1C\r\x0B"
        "de"},
       {"abc", eof}},
      {"end between blocks",
       {"\x0B"
        "a\x1C\r",
        "junk"},
       {"a", eof}},
      {"two blocks in one write",
       {"\x0B"
        "a\x1C\r\x0B"
        "b\x1C\r"},
       {"a", "b", eof}},
      {"one block over many writes",
       {"\x0B", "a", "b\r", "c", "\x1C", "\r"},
       {"ab\rc", eof}},
      {"block larger than the buffer",
       {"\x0B" + big +
        "\x1C\r\x0B"
        "z\x1C\r"},
       {big, "z", eof}},
      {"0x1C at the end of a full buffer",
       {"\x0B" + b4095 + "\x1C\r"},
       {b4095, eof}},
      {"0x1C as the first byte of the second fill",
       {"\x0B" + b4095.substr(1) + "q" + "\x1C\r"},
       {b4095.substr(1) + "q", eof}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairResult p = makeSocketPair();
    ASSERT_FALSE(p.Err);
    Fd a(p.A), b(p.B);
    // Pieces go out one by one with a pause, so the reader meets them in
    // separate reads where the system allows.
    std::thread writer([&] {
      for (const std::string& w : c.writes) {
        EXPECT_FALSE(writeFull(a.V, w));
        sleepNanos(200'000);
      }
      a.reset();
    });
    Reader r = makeReader(b.V);
    testutil::boundReads(r);
    EXPECT_EQ(readAll(r), c.want);
    writer.join();
  }
}

TEST(ReadFrame, BlockEndedBy0x1CAloneIsReturnedAtOnce) {
  // The peer sends each block only once the one before has been read, as a
  // sender waiting for its ACK does: a reader that waited for a byte after
  // 0x1C would never return the block.
  const std::vector<std::string> payloads = {"abc", "", "MSH|^~\\&|x\r"};
  PairResult p = makeSocketPair();
  ASSERT_FALSE(p.Err);
  Fd a(p.A), b(p.B);
  std::atomic<size_t> returned{0};
  std::atomic<bool> inTime{true};
  std::thread writer([&] {
    for (size_t i = 0; i < payloads.size(); ++i) {
      if (!testutil::waitFor([&] { return returned.load() == i; })) {
        inTime = false;
        break;
      }
      EXPECT_FALSE(writeFull(a.V, "\x0B" + payloads[i] + "\x1C"));
    }
    // Ends the stream only when every block has been read, or the reader
    // is stuck (then it meets the end and the test fails below).
    testutil::waitFor([&] { return returned.load() == payloads.size(); });
    a.reset();
  });
  Reader r = makeReader(b.V);
  std::vector<std::string> got;
  for (size_t i = 0; i < payloads.size(); ++i) {
    testutil::boundReads(r);
    FrameResult f = readFrame(r);
    if (f.Err) break;
    got.push_back(f.Payload);
    returned = i + 1;
  }
  writer.join();
  EXPECT_TRUE(inTime.load());
  EXPECT_EQ(got, payloads);
}

TEST(ReadFrame, ReaderFillsAtMostFourKiBAtATime) {
  // One fill takes what has arrived, up to the 4096-byte buffer: a block is
  // read a buffer at a time, never a system call per byte.
  std::string data;
  for (int i = 0; i < 10000; ++i)
    data += static_cast<char>('a' + i % 26);
  PairResult p = makeSocketPair();
  ASSERT_FALSE(p.Err);
  Fd a(p.A), b(p.B);
  ASSERT_FALSE(writeFull(a.V, data));
  a.reset();
  Reader r = makeReader(b.V);
  testutil::boundReads(r);
  std::vector<size_t> fills;
  std::string got;
  for (int i = 0; i < 10; ++i) {
    MaybeError err = fillReader(r);
    if (err) {
      EXPECT_EQ(err->Kind, ErrorKind::EndOfStream) << err->Msg;
      break;
    }
    EXPECT_EQ(r.Pos, 0u);
    fills.push_back(r.End);
    got.append(r.Buf.data(), r.End);
  }
  EXPECT_EQ(fills, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(got, data);
}

TEST(ReadFrame, PayloadLimit) {
  struct Case {
    std::string name;
    size_t limit;
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"at the limit",
       10,
       "\x0B"
       "0123456789\x1C\r",
       {"0123456789", "!EOS:EOF"}},
      {"one past the limit",
       10,
       "\x0B"
       "0123456789A\x1C\r",
       {"!OTHER:block payload exceeds the limit of 10 bytes"}},
      {"past the limit without an end byte",
       10,
       "\x0B" + std::string(5000, 'z'),
       {"!OTHER:block payload exceeds the limit of 10 bytes"}},
      {"junk before the block does not count",
       4,
       std::string(5000, 'j') + "\x0B"
                                "abcd\x1C\r",
       {"abcd", "!EOS:EOF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairResult p = makeSocketPair();
    ASSERT_FALSE(p.Err);
    Fd a(p.A), b(p.B);
    std::thread writer([&] {
      (void)writeFull(a.V, c.input);
      a.reset();
    });
    Reader r = makeReader(b.V);
    testutil::boundReads(r);
    EXPECT_EQ(readAll(r, c.limit), c.want);
    b.reset();  // lets a writer blocked on a full buffer fail and finish
    writer.join();
  }
}

TEST(ReadFrame, DefaultLimitIs64MiB) {
  // Sizes written out, not taken from the constant, so that a change of the
  // default shows here.
  struct Case {
    size_t payload;
    std::string want;
  };
  const Case cases[] = {
      {67108864, "ok"},
      {67108865, "block payload exceeds the limit of 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    PairResult p = makeSocketPair();
    ASSERT_FALSE(p.Err);
    Fd a(p.A), b(p.B);
    std::thread writer([&] {
      std::string block = "\x0B" + std::string(c.payload, 'p') + "\x1C\r";
      (void)writeFull(a.V, block);
      a.reset();
    });
    Reader r = makeReader(b.V);
    testutil::boundReads(r);
    FrameResult f = readFrame(r);
    std::string got = f.Err ? f.Err->Msg : "ok";
    EXPECT_EQ(got, c.want);
    if (!f.Err) {
      EXPECT_EQ(f.Payload.size(), c.payload);
    } else {
      EXPECT_TRUE(f.Payload.empty());
    }
    b.reset();
    writer.join();
  }
}

TEST(ReadFrame, Deadline) {
  struct Case {
    std::string name;
    int64_t offset;       // deadline relative to now
    std::string pending;  // written before the read
  };
  const Case cases[] = {
      {"already passed, nothing there", -1, ""},
      {"already passed, data waiting", -1,
       "\x0B"
       "abc\x1C\r"},
      {"passes while waiting", 30'000'000, ""},
      {"passes inside a block", 30'000'000,
       "\x0B"
       "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairResult p = makeSocketPair();
    ASSERT_FALSE(p.Err);
    Fd a(p.A), b(p.B);
    ASSERT_FALSE(writeFull(a.V, c.pending));
    Reader r = makeReader(b.V);
    int64_t start = monoNanos();
    r.Deadline = start + c.offset;
    FrameResult f = readFrame(r);
    int64_t end = monoNanos();
    ASSERT_TRUE(f.Err);
    EXPECT_EQ(f.Err->Kind, ErrorKind::TimedOut);
    // A socket pair has no address to name.
    EXPECT_EQ(f.Err->Msg, "read: timed out");
    EXPECT_EQ(f.Payload, "");
    // Never gives up before the deadline.
    EXPECT_GE(end, r.Deadline);
  }
}

TEST(ReadFrame, KeepsBytesForTheNextCall) {
  PairResult p = makeSocketPair();
  ASSERT_FALSE(p.Err);
  Fd a(p.A), b(p.B);
  Reader r = makeReader(b.V);
  testutil::boundReads(r);
  ASSERT_FALSE(writeFull(a.V,
                         "\x0B"
                         "one\x1C\r\x0B"
                         "tw"));
  FrameResult f1 = readFrame(r);
  EXPECT_FALSE(f1.Err);
  EXPECT_EQ(f1.Payload, "one");
  ASSERT_FALSE(writeFull(a.V, "o\x1C\r"));
  FrameResult f2 = readFrame(r);
  EXPECT_FALSE(f2.Err);
  EXPECT_EQ(f2.Payload, "two");
}

}  // namespace
}  // namespace segsift
