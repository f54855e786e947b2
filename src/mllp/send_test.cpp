/*
 * Tests the send run over real loopback connections by playing the receiving side. A Peer listens
 * on a port of its own and runs a script on a second thread, while the test's thread calls sendAll
 * through runSend, or directly in the TLS test, and collects the lines it prints. The expected
 * lines, totals, exit status and report records are then compared with what came back. Data that a
 * script writes is shared with the test's thread, so a test joins the peer before reading it, or
 * uses an atomic.
 */
#include "mllp/mllp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "message/message.h"
#include "mllp/test_util.h"
#include "os/os.h"
#include "os/test_dir.h"
#include "os/test_tls.h"
#include "report/report.h"

namespace segsift {
namespace {

using testutil::Fd;
using testutil::localPort;
using testutil::TempDir;

// One millisecond in nanoseconds, the unit that the timeouts, delays and monotonic times here are
// kept in.
constexpr int64_t kMs = 1'000'000;

// Builds a two-segment message with id as MSH-10, the control ID that send compares with a reply's
// MSA-2. There is no CR at the end, so each test picks what separates its messages, and the CR
// that send adds itself can be seen.
std::string msg(const std::string& id) {
  return "MSH|^~\\&|SND|SF|RCV|RF|20240101||ADT^A01|" + id + "|P|2.5\rPID|1|" +
         id;
}

// Builds an ACK with code as MSA-1 and id as MSA-2. The reply's own MSH-10 is "A" followed by id,
// so it differs from the ID being acknowledged and a mix-up of the two fields would show.
std::string reply(const std::string& code, const std::string& id) {
  return "MSH|^~\\&|RCV|RF|SND|SF|20240101||ACK|A" + id + "|P|2.5\rMSA|" +
         code + "|" + id + "\r";
}

// A peer that accepts one connection on a loopback port and runs script on
// it; the script gets the connection and a reader over it.
struct Peer {
  // The listening socket. It is declared before the thread and outlives it, because the destructor
  // joins before any member is destroyed.
  Fd Sock;
  int64_t Port = -1;
  std::thread T;
  // Complete blocks read through next. It is atomic because the script's thread adds to it while
  // the test's thread may read it.
  std::atomic<int> Blocks{0};

  // Listens on port 0, so the system picks a free port, and starts the thread only after Sock and
  // Port are set, since the thread uses them through this. The socket already listens when the
  // constructor returns, so a test may dial at once, before the thread has reached its accept. The
  // thread captures this, which is sound only because the atomic member keeps a Peer from being
  // copied or moved.
  explicit Peer(std::function<void(Peer&, int fd, Reader& r)> script) {
    FdResult l = listenTCP(0);
    // Thrown, the test stops here instead of going on without a listener.
    if (l.Err) throw std::runtime_error(l.Err->Msg);
    Sock.V = l.Fd;
    Port = localPort(l.Fd);
    T = std::thread([this, script = std::move(script)] {
      FdResult a = acceptConn(Sock.V);
      if (a.Err) return;
      // Owns the accepted connection for the length of the script: when the script returns, the
      // connection closes, and several tests use this as the peer hanging up.
      Fd conn(a.Fd);
      Reader r = makeReader(conn.V);
      testutil::boundReads(r);
      script(*this, conn.V, r);
    });
  }
  // Joins the script's thread unless the test has done so already; destroying a thread that is
  // still joinable would end the process. The script must therefore be able to finish by now,
  // through the sender's close or a flag the test has set.
  ~Peer() {
    if (T.joinable()) T.join();
  }
  // Reads one block; counts it.
  FrameResult next(Reader& r) {
    // Counts the block only when it arrived whole, so the read error that ends a script's loop,
    // such as the end of the stream, adds nothing to Blocks.
    FrameResult f = readFrame(r);
    if (!f.Err) Blocks.fetch_add(1);
    return f;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(Port); }
};

// Answers every block with the reply that answer gives for it (nothing when
// it gives the empty text) until the sender closes.
std::function<void(Peer&, int, Reader&)> answering(
    std::function<std::string(int n, const std::string& payload)> answer) {
  // The returned script owns answer, but what answer itself captures by reference must outlive the
  // peer's thread. The number n starts at 1 and counts blocks, so tests index their tables with n
  // - 1.
  return [answer = std::move(answer)](Peer& p, int fd, Reader& r) {
    for (int n = 1;; ++n) {
      FrameResult f = p.next(r);
      if (f.Err) return;
      std::string a = answer(n, f.Payload);
      // The result of the write is dropped on purpose: if the sender has gone, the next read ends
      // the loop.
      if (!a.empty()) (void)writeFull(fd, frame(a));
    }
  };
}

// What one run returned and printed. It is a type of this file alone, apart from the SendRun
// inside send.cpp, which is in an unnamed namespace too.
struct SendRun {
  // Stays -1 when the connection could not be made, a value that sendAll does not return.
  int Status = -1;
  std::vector<std::string> Out;
  std::vector<std::string> Err;
  // The monotonic time at which each line of Out was printed, under the same index.
  std::vector<int64_t> OutTimes;
};

// Dials the peer and runs sendAll over a plain connection, which also turns on its check of the
// first reply for a TLS record. The callbacks are called on this thread, so the vectors need no
// lock. The connection lasts only as long as this call; its end is what lets a peer that reads
// until an error finish and be joined.
SendRun runSend(const Peer& peer, const std::vector<std::string>& operands,
                SendOptions opt, SendReport* rep = nullptr) {
  SendRun run;
  FdResult c = dialTCP(peer.addr());
  EXPECT_FALSE(c.Err);
  if (c.Err) return run;
  Fd conn(c.Fd);
  run.Status = sendAll(
      Conn{conn.V, nullptr}, operands, opt,
      [&](std::string_view line) {
        run.Out.emplace_back(line);
        run.OutTimes.push_back(monoNanos());
      },
      [&](std::string_view line) { run.Err.emplace_back(line); }, rep);
  return run;
}

// One line per recorded message: label, outcome, code, error and control ID.
std::vector<std::string> dumpReport(const SendReport& rep) {
  // Turns records into text so that one comparison covers the whole list and its order. An absent
  // code or error shows as "-", and " timed" is added only when a wait was measured: an answered
  // message may read "a.hl7#1 ok AA - M1 timed". A record without a control ID ends in a space,
  // which the expected lines must repeat.
  std::vector<std::string> out;
  for (const SentMessage& m : rep.Messages) {
    out.push_back(m.Label + " " + m.Outcome + " " + m.Code.value_or("-") + " " +
                  m.Error.value_or("-") + " " + m.ControlID +
                  (m.WaitNanos ? " timed" : ""));
  }
  return out;
}

// The lines send prints for the messages of file, one per status in order,
// with PORT in a status standing for the peer's port.
std::vector<std::string> messageLines(const std::string& file,
                                      const std::vector<std::string>& statuses,
                                      int64_t port) {
  // The port is known only once the peer listens, so the tables of cases hold the word PORT and it
  // is filled in here. Labels count from 1, as in "a.hl7#1  ACK AA", with two spaces before the
  // status.
  std::vector<std::string> lines;
  for (size_t i = 0; i < statuses.size(); ++i) {
    std::string st = statuses[i];
    size_t at = st.find("PORT");
    if (at != std::string::npos) st.replace(at, 4, std::to_string(port));
    lines.push_back(file + "#" + std::to_string(i + 1) + "  " + st + "\n");
  }
  return lines;
}

// The other options keep their defaults: replies are awaited, there is no pause between messages
// and no progress is shown.
SendOptions withTimeout(int64_t nanos) {
  SendOptions o;
  o.TimeoutNanos = nanos;
  return o;
}

// Checks that only an MSA-1 of exactly AA or CA counts as accepted, and that a refusal is counted
// without stopping the run. The codes "aa" and "AA^x" both fail, giving failed=2, and a reply with
// no code to be found prints "ACK " with nothing after it. In the last case the IDs don't match,
// yet all three replies are taken: MSA-2 is looked at only after some earlier message went
// unanswered.
TEST(Send, JudgesEachReply) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;  // per message, by position
    std::vector<std::string> wantStatus;
    int wantFailed;
  };
  // The segments here end in line feeds instead of CRs, so no MSA segment is found although the
  // text contains one; its AA must not count as an acceptance.
  const std::string lfReply =
      "MSH|^~\\&|RCV|RF|SND|SF|20240101||ACK|A1|P|2.5\nMSA|AA|M1\n";
  const Case cases[] = {
      {"all AA",
       {reply("AA", "M1"), reply("AA", "M2"), reply("AA", "M3")},
       {"ACK AA", "ACK AA", "ACK AA"},
       0},
      {"AE for the second",
       {reply("AA", "M1"), reply("AE", "M2"), reply("AA", "M3")},
       {"ACK AA", "ACK AE", "ACK AA"},
       1},
      {"CA accepted, lower case not",
       {reply("CA", "M1"), reply("aa", "M2"), reply("AA^x", "M3")},
       {"ACK CA", "ACK aa", "ACK AA^x"},
       2},
      {"no MSA segment",
       {"MSH|^~\\&|R|F|S|G|T||ACK|A|P|2.5\r", reply("AR", "M2"),
        reply("CE", "M3")},
       {"ACK ", "ACK AR", "ACK CE"},
       3},
      {"line feeds hide the MSA segment",
       {lfReply, reply("", "M2"), reply("CR", "M3")},
       {"ACK ", "ACK ", "ACK CR"},
       3},
      {"reply not matched to the message",
       {reply("AA", "other"), reply("AA", ""), reply("AA", "M1")},
       {"ACK AA", "ACK AA", "ACK AA"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string file = d.path("a.hl7");
    // The three messages are separated by CR LF, by LF alone, and end without any line end, so
    // splitting the file is tested along the way.
    d.writeFile("a.hl7", msg("M1") + "\r\n" + msg("M2") + "\n" + msg("M3"));
    Peer peer(answering([&](int n, const std::string&) {
      // The checked at would throw if send wrote more blocks than the case has replies for.
      return c.replies.at(static_cast<size_t>(n - 1));
    }));
    SendRun run = runSend(peer, {file}, withTimeout(10'000 * kMs));
    std::vector<std::string> want = messageLines(file, c.wantStatus, peer.Port);
    want.push_back("sent=3 failed=" + std::to_string(c.wantFailed) + "\n");
    EXPECT_EQ(run.Out, want);
    EXPECT_EQ(run.Err, std::vector<std::string>{});
    EXPECT_EQ(run.Status, c.wantFailed == 0 ? 0 : 1);
  }
}

// Checks the exact payloads on the wire. The junk line before the first MSH and the empty line
// between the messages are not sent, and each payload ends in one CR, the one that sendMessage
// appends.
TEST(Send, WritesEachMessageAsOneBlockWithItsLastCR) {
  TempDir d;
  std::string file = d.path("m.hl7");
  d.writeFile("m.hl7",
              "junk\r\n" + msg("M1") + "\r\n\r\n" + msg("M2") + "\r\n");
  std::vector<std::string> got;
  Peer peer(answering([&](int, const std::string& payload) {
    got.push_back(payload);
    return reply("AA", "x");
  }));
  SendRun run = runSend(peer, {file}, withTimeout(10'000 * kMs));
  // The script's thread fills got, so it must have finished before the comparison reads it.
  peer.T.join();
  EXPECT_EQ(got,
            (std::vector<std::string>{msg("M1") + "\r", msg("M2") + "\r"}));
  EXPECT_EQ(run.Status, 0);
}

// A missing reply marks its message as failed but does not stop the run: both messages are written
// and sent=2 holds in each case, since Sent counts what was written, not what was accepted. A
// timeout of zero or less gives a deadline that has already passed when the wait begins; it does
// not mean waiting without limit.
TEST(Send, NoReply) {
  struct Case {
    std::string name;
    int64_t timeout;
    bool halfClose;  // the peer ends its side after the first reply
    std::vector<std::string> wantStatus;
  };
  const Case cases[] = {
      {"peer never answers",
       100 * kMs,
       false,
       {"NO ACK: read 127.0.0.1:PORT: timed out",
        "NO ACK: read 127.0.0.1:PORT: timed out"}},
      {"zero timeout",
       0,
       false,
       {"NO ACK: read 127.0.0.1:PORT: timed out",
        "NO ACK: read 127.0.0.1:PORT: timed out"}},
      {"negative timeout",
       -5 * kMs,
       false,
       {"NO ACK: read 127.0.0.1:PORT: timed out",
        "NO ACK: read 127.0.0.1:PORT: timed out"}},
      {"peer closes after the first reply",
       10'000 * kMs,
       true,
       {"ACK AA", "NO ACK: EOF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string file = d.path("a.hl7");
    d.writeFile("a.hl7", msg("M1") + "\r" + msg("M2"));
    bool halfClose = c.halfClose;
    Peer peer([halfClose](Peer& p, int fd, Reader& r) {
      for (int n = 1;; ++n) {
        FrameResult f = p.next(r);
        if (f.Err) return;
        if (halfClose && n == 1) {
          (void)writeFull(fd, frame(reply("AA", "M1")));
          // Ends only the peer's sending side. It goes on reading, so the second message can still
          // be written and the sender meets the end of the stream while waiting for a reply, which
          // gives "NO ACK: EOF".
          shutdownWrite(fd);
        }
      }
    });
    SendRun run = runSend(peer, {file}, withTimeout(c.timeout));
    std::vector<std::string> want = messageLines(file, c.wantStatus, peer.Port);
    // With the half close only the second message goes unanswered; in the other cases both do.
    int failed = c.halfClose ? 1 : 2;
    want.push_back("sent=2 failed=" + std::to_string(failed) + "\n");
    EXPECT_EQ(run.Out, want);
    EXPECT_EQ(run.Status, 1);
  }
}

TEST(Send, WaitsUntilTheDeadline) {
  TempDir d;
  std::string file = d.path("a.hl7");
  d.writeFile("a.hl7", msg("M1"));
  Peer peer([](Peer& p, int, Reader& r) {
    while (!p.next(r).Err) {
    }
  });
  int64_t start = monoNanos();
  SendRun run = runSend(peer, {file}, withTimeout(150 * kMs));
  // One line for the message and one for the totals.
  ASSERT_EQ(run.OutTimes.size(), 2u);
  // The clock was started before dialling and the deadline is set after the write, so the first
  // line cannot properly come sooner than the full 150 ms.
  EXPECT_GE(run.OutTimes[0] - start, 150 * kMs);
  EXPECT_EQ(run.Status, 1);
}

TEST(Send, NoAckDeliversEveryMessageAtVolume) {
  // The peer answers every message with a large reply; the sender must read
  // and drop them, or the peer blocks on its writes, stops reading, and
  // gives up after its own bound on a write that makes no progress.
  constexpr int kMessages = 20000;
  TempDir d;
  std::string file = d.path("a.hl7");
  std::string text;
  for (int i = 0; i < kMessages; ++i)
    text += msg("M" + std::to_string(i)) + "\r";
  d.writeFile("a.hl7", text);
  // The ID appears twice in a reply, so each one exceeds 2000 bytes and 20000 of them exceed 40
  // million bytes, more than can be expected to wait unread in the connection's buffers.
  const std::string big = frame(reply("AA", std::string(1000, 'r')));
  std::string peerErr;
  Peer peer([&](Peer& p, int fd, Reader& r) {
    while (!p.next(r).Err) {
      if (MaybeError e = writeBounded(fd, big, 5'000 * kMs, nullptr)) {
        peerErr = e->Msg;
        return;
      }
    }
  });
  SendOptions opt = withTimeout(10'000 * kMs);
  opt.NoAck = true;
  SendRun run = runSend(peer, {file}, opt);
  // Waits for the script to finish, so that peerErr can be read and the count of blocks is final.
  peer.T.join();
  EXPECT_EQ(peerErr, "");
  EXPECT_EQ(run.Err, std::vector<std::string>{});
  EXPECT_EQ(run.Status, 0);
  ASSERT_EQ(run.Out.size(), size_t{kMessages} + 1);
  EXPECT_EQ(run.Out[0], file + "#1  sent\n");
  // Lines are indexed from 0 and labels from 1, so the last message's line is at kMessages - 1 and
  // the totals line follows it.
  EXPECT_EQ(run.Out[kMessages - 1],
            file + "#" + std::to_string(kMessages) + "  sent\n");
  EXPECT_EQ(run.Out.back(), "sent=20000 failed=0\n");
  EXPECT_EQ(peer.Blocks.load(), kMessages);
}

TEST(Send, NoAckEndsItsSideAndWaitsForThePeer) {
  // After the last message the sender ends its side and reads until the
  // peer closes, or until the timeout when the peer never does.
  struct Case {
    std::string name;
    bool peerCloses;
    int64_t timeout;
  };
  const Case cases[] = {
      {"peer closes at the end of the stream", true, 10'000 * kMs},
      {"peer never closes", false, 300 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string file = d.path("a.hl7");
    d.writeFile("a.hl7", msg("M1") + "\r" + msg("M2"));
    // Both flags are declared before the peer, whose destructor joins the thread that uses them by
    // reference.
    std::atomic<int64_t> endSeen{0};
    std::atomic<bool> released{false};
    bool closes = c.peerCloses;
    Peer peer([&, closes](Peer& p, int fd, Reader& r) {
      while (!p.next(r).Err) {
        (void)writeFull(fd, frame(reply("AA", "x")));
      }
      endSeen = monoNanos();
      // Keeps the connection open after the sender's side has ended, so only the sender's own
      // timeout can end its wait.
      if (!closes) testutil::waitFor([&] { return released.load(); });
    });
    SendOptions opt = withTimeout(c.timeout);
    opt.NoAck = true;
    int64_t start = monoNanos();
    SendRun run = runSend(peer, {file}, opt);
    int64_t end = monoNanos();
    // Must come before the join, as the peer that never closes is waiting for it.
    released = true;
    peer.T.join();
    EXPECT_EQ(run.Out, (std::vector<std::string>{file + "#1  sent\n",
                                                 file + "#2  sent\n",
                                                 "sent=2 failed=0\n"}));
    EXPECT_EQ(run.Status, 0);
    // The peer met the end of the stream while the sender still waited.
    EXPECT_GT(endSeen.load(), 0);
    EXPECT_LT(endSeen.load(), end);
    if (c.peerCloses) {
      // Returning in under 5 of the 10 seconds shows that the peer's close ended the wait, not the
      // timeout. In the other case the whole 300 ms must pass, and that still counts as success
      // with status 0.
      EXPECT_LT(end - start, c.timeout / 2);
    } else {
      EXPECT_GE(end - start, c.timeout);
    }
  }
}

TEST(Send, WriteWithoutProgressTimesOut) {
  // A peer that accepts and never reads: once the system's buffers are
  // full, the write makes no progress and must end after the timeout.
  struct Case {
    std::string name;
    bool noAck;
  };
  const Case cases[] = {{"waiting for ACKs", false}, {"with -noack", true}};
  TempDir d;
  std::string file = d.path("big.hl7");
  // A single message of over 32 MiB, meant to be more than the system's buffers take in, so the
  // write stalls partway through the first block. The file is the same for both cases and is
  // written once.
  d.writeFile("big.hl7", msg("M1") + "\rOBX|1|" + std::string(32 << 20, 'x'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> released{false};
    Peer peer([&](Peer&, int, Reader&) {
      testutil::waitFor([&] { return released.load(); });
    });
    SendOptions opt = withTimeout(300 * kMs);
    opt.NoAck = c.noAck;
    int64_t start = monoNanos();
    SendRun run = runSend(peer, {file}, opt);
    int64_t took = monoNanos() - start;
    released = true;
    // A failed write stops the run before the message's line is printed, and a stopped run has no
    // totals line, so nothing at all is printed to the output.
    EXPECT_EQ(run.Out, std::vector<std::string>{});
    EXPECT_EQ(run.Err, std::vector<std::string>{
                           "write 127.0.0.1:" + std::to_string(peer.Port) +
                           ": timed out\n"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_GE(took, 300 * kMs);
  }
}

// Checks how the control IDs of unanswered messages decide which replies are dropped. With a
// reused ID, as in M1, M1, M2, the first wait times out and M1 is remembered. The second message
// takes the AA for M1 as its own, leaving the CA for M1 unread. The third message drops that CA,
// because M1 is remembered and is not M2, and takes the AE. That makes two failures: the timeout
// and the AE.
TEST(Send, LateReplies) {
  // The peer holds its answer to each message listed in hold until the next
  // message has arrived, so the sender's wait for it has ended; then it
  // sends the held answer and the answer for the new message.
  struct Case {
    std::string name;
    std::vector<std::string> ids;    // MSH-10 of each message
    // Also holds more than one late answer, joined by the bytes that end one block and begin the
    // next.
    std::vector<std::string> first;  // per message: late answer sent first
    std::vector<std::string> own;    // per message: its own answer
    std::vector<std::string> wantStatus;
    int wantFailed;
  };
  // The status of a message whose wait ran out; messageLines fills in the port.
  const std::string to = "NO ACK: read 127.0.0.1:PORT: timed out";
  const Case cases[] = {
      {"late reply dropped",
       {"M1", "M2"},
       {"", reply("AA", "M1")},
       {"", reply("AE", "M2")},
       {to, "ACK AE"},
       2},
      {"late reply dropped, then no own reply",
       {"M1", "M2"},
       {"", reply("AA", "M1")},
       {"", ""},
       {to, to},
       2},
      {"two late replies dropped",
       {"M1", "M2", "M3"},
       {"", "", reply("AA", "M1") + "\x1C\r\x0B" + reply("AA", "M2")},
       {"", "", reply("CA", "M3")},
       {to, to, "ACK CA"},
       2},
      {"late reply naming another message is taken",
       {"M1", "M2"},
       {"", reply("AA", "X9")},
       {"", reply("AE", "M2")},
       {to, "ACK AA"},
       1},
      {"reply naming an answered message is taken",
       {"M1", "M2"},
       {"", ""},
       {reply("AA", "M1"), reply("AA", "M1")},
       {"ACK AA", "ACK AA"},
       0},
      {"own reply taken when an unanswered message had the same ID",
       {"M1", "M1"},
       {"", ""},
       {"", reply("AA", "M1")},
       {to, "ACK AA"},
       1},
      {"a reply for a reused ID is taken once, the next one dropped",
       {"M1", "M1", "M2"},
       {"", reply("AA", "M1"), ""},
       {"", reply("CA", "M1"), reply("AE", "M2")},
       {to, "ACK AA", "ACK AE"},
       2},
      {"empty control ID does not mark a reply late",
       {"", "M2"},
       {"", "MSH|^~\\&|R|F|S|G|T||ACK|A|P|2.5\r"},
       {"", reply("AA", "M2")},
       {to, "ACK "},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string file = d.path("a.hl7");
    std::string text;
    for (const std::string& id : c.ids)
      text += msg(id) + "\r";
    d.writeFile("a.hl7", text);
    Peer peer(answering([&](int n, const std::string&) {
      size_t i = static_cast<size_t>(n - 1);
      // Stays empty when the case has neither a late nor an own answer for this message, and
      // answering then writes nothing, so the sender times out.
      std::string out;
      if (!c.first[i].empty()) out = c.first[i];
      if (!c.own[i].empty()) {
        // Two blocks in one write: the frame around the whole is added by
        // the caller, so join with the block bytes in between.
        out = out.empty() ? c.own[i] : out + "\x1C\r\x0B" + c.own[i];
      }
      return out;
    }));
    SendRun run = runSend(peer, {file}, withTimeout(200 * kMs));
    std::vector<std::string> want = messageLines(file, c.wantStatus, peer.Port);
    want.push_back("sent=" + std::to_string(c.ids.size()) +
                   " failed=" + std::to_string(c.wantFailed) + "\n");
    EXPECT_EQ(run.Out, want);
    EXPECT_EQ(run.Status, c.wantFailed == 0 ? 0 : 1);
  }
}

// Checks which files a directory gives and in what order. The expected order is that of the paths,
// with ".hid" before "a.hl7" and "sub" last. Each operand is listed only when its turn comes, so a
// missing second operand stops the run after the first one's messages have been sent, with no
// totals line.
TEST(Send, Operands) {
  TempDir d;
  d.makeDir("dir/sub");
  d.makeDir("dir/.hid");
  d.writeFile("dir/b.hl7", msg("B1") + "\r" + msg("B2"));
  d.writeFile("dir/a.hl7", msg("A1"));
  // A hidden file is left out, while a file inside a hidden directory, such as .hid/h.hl7 below,
  // is sent.
  d.writeFile("dir/.skip.hl7", msg("S1"));
  d.writeFile("dir/sub/c.txt", msg("C1"));
  d.writeFile("dir/.hid/h.hl7", msg("H1"));
  // A file without any message is no error and adds neither a line nor a count.
  d.writeFile("dir/empty.hl7", "no messages here\r\n");
  d.writeFile("one.hl7", msg("O1"));
  std::string dir = d.path("dir");
  struct Case {
    std::string name;
    std::vector<std::string> operands;
    std::vector<std::string> wantOut;
    std::vector<std::string> wantErr;
    int wantStatus;
  };
  const Case cases[] = {
      {"directory then file",
       {dir, d.path("one.hl7")},
       {dir + "/.hid/h.hl7#1  ACK AA\n", dir + "/a.hl7#1  ACK AA\n",
        dir + "/b.hl7#1  ACK AA\n", dir + "/b.hl7#2  ACK AA\n",
        dir + "/sub/c.txt#1  ACK AA\n", d.path("one.hl7") + "#1  ACK AA\n",
        "sent=6 failed=0\n"},
       {},
       0},
      {"second operand missing",
       {d.path("one.hl7"), d.path("nope")},
       {d.path("one.hl7") + "#1  ACK AA\n"},
       {"stat " + d.path("nope") + ": No such file or directory\n"},
       1},
      {"two operands",
       {d.path("one.hl7"), dir + "/sub"},
       {d.path("one.hl7") + "#1  ACK AA\n", dir + "/sub/c.txt#1  ACK AA\n",
        "sent=2 failed=0\n"},
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(
        answering([](int, const std::string&) { return reply("AA", "x"); }));
    SendRun run = runSend(peer, c.operands, withTimeout(10'000 * kMs));
    EXPECT_EQ(run.Out, c.wantOut);
    EXPECT_EQ(run.Err, c.wantErr);
    EXPECT_EQ(run.Status, c.wantStatus);
  }
}

TEST(Send, UnreadableFileStopsTheRun) {
  TempDir d;
  d.writeFile("one.hl7", msg("O1"));
  // Inside a tree a link counts as a file; one to a directory cannot be
  // read, also by root.
  d.makeDir("tree");
  d.makeDir("adir");
  // The name sorts before z.hl7, so the run stops here and Z1 is not sent; the expected output has
  // only the message of the first operand.
  d.makeLink(d.path("adir"), "tree/link.hl7");
  d.writeFile("tree/z.hl7", msg("Z1"));
  Peer peer(
      answering([](int, const std::string&) { return reply("AA", "x"); }));
  SendRun run = runSend(peer, {d.path("one.hl7"), d.path("tree")},
                        withTimeout(10'000 * kMs));
  EXPECT_EQ(run.Out,
            std::vector<std::string>{d.path("one.hl7") + "#1  ACK AA\n"});
  EXPECT_EQ(run.Err,
            std::vector<std::string>{"read " + d.path("tree/link.hl7") +
                                     ": Is a directory\n"});
  EXPECT_EQ(run.Status, 1);
}

TEST(Send, DelayFollowsEveryMessage) {
  TempDir d;
  std::string file = d.path("a.hl7");
  d.writeFile("a.hl7", msg("M1") + "\r" + msg("M2"));
  Peer peer(
      answering([](int, const std::string&) { return reply("AA", "x"); }));
  SendOptions opt = withTimeout(10'000 * kMs);
  opt.DelayNanos = 100 * kMs;
  SendRun run = runSend(peer, {file}, opt);
  // Two message lines and the totals line; the gap before the totals line is how the pause after
  // the last message is seen.
  ASSERT_EQ(run.OutTimes.size(), 3u);
  // The pause comes after each message line, the last one included.
  EXPECT_GE(run.OutTimes[1] - run.OutTimes[0], 100 * kMs);
  EXPECT_GE(run.OutTimes[2] - run.OutTimes[1], 100 * kMs);
  EXPECT_EQ(run.Out.back(), "sent=2 failed=0\n");
}

TEST(Send, WriteFailureStopsTheRun) {
  TempDir d;
  std::string file = d.path("a.hl7");
  std::string text;
  for (int i = 0; i < 10; ++i)
    text += msg("M" + std::to_string(i)) + "\r";
  d.writeFile("a.hl7", text);
  // The peer answers the first message and closes; later writes meet a
  // connection that has gone and must fail instead of ending the process.
  Peer peer([](Peer& p, int fd, Reader& r) {
    if (p.next(r).Err) return;
    (void)writeFull(fd, frame(reply("AA", "M0")));
  });
  // The timeout stays 0, which puts no bound on a write, so the run can be stopped only by the
  // lost connection itself.
  SendOptions opt;
  opt.NoAck = true;
  opt.DelayNanos = 20 * kMs;  // time for the peer's reset to arrive
  SendRun run = runSend(peer, {file}, opt);
  EXPECT_EQ(run.Status, 1);
  ASSERT_EQ(run.Err.size(), 1u);
  // The peer's address is gone with the connection, so the text names none.
  const std::vector<std::string> gone = {"write: Broken pipe\n",
                                         "write: Connection reset by peer\n"};
  EXPECT_NE(std::find(gone.begin(), gone.end(), run.Err[0]), gone.end())
      << run.Err[0];
  // Which write fails first depends on when the reset arrives, so the test fixes only that not all
  // ten messages got through.
  EXPECT_LT(run.Out.size(), 10u);
  for (const std::string& line : run.Out) {
    // The last seven characters are two spaces, "sent" and the line feed; a totals line would not
    // match, so this also shows that none was printed.
    EXPECT_EQ(line.substr(line.size() - 7), "  sent\n");
  }
}

// Follows one run through all the outcomes of a run that waits for replies: accepted, refused,
// unanswered, stopped by an error, and skipped. The files after the stop are still read to list
// their messages, and the missing path becomes a single skipped record instead of a second error.
TEST(Send, RecordsEachMessageForTheReports) {
  TempDir d;
  d.writeFile("one.hl7", msg("O1") + "\r" + msg("O2") + "\r" + msg("O3"));
  d.makeDir("tree");
  d.makeDir("adir");
  d.writeFile("tree/a.hl7", msg("A1"));
  d.makeLink(d.path("adir"), "tree/b.hl7");
  d.writeFile("tree/c.hl7", msg("C1") + "\r" + msg("C2"));
  d.writeFile("last.hl7", msg("L1"));
  const std::string one = d.path("one.hl7");
  const std::string tree = d.path("tree");
  // AA, AE, then nothing: the third wait runs out.
  Peer peer(answering([](int n, const std::string&) {
    return n == 1 ? reply("AA", "O1") : n == 2 ? reply("AE", "O2") : "";
  }));
  SendReport rep;
  SendRun run = runSend(peer, {one, tree, d.path("nope"), d.path("last.hl7")},
                        withTimeout(200 * kMs), &rep);
  EXPECT_EQ(run.Status, 1);
  const std::string timedOut =
      "read 127.0.0.1:" + std::to_string(peer.Port) + ": timed out";
  const std::string stopped = "read " + tree + "/b.hl7: Is a directory";
  // The stop lands on the file it happened on; every message the run would
  // still have sent is skipped, a path that cannot be listed as one case.
  const std::vector<std::string> want = {
      one + "#1 ok AA - O1 timed",
      one + "#2 failed AE - O2 timed",
      one + "#3 no-ack - " + timedOut + " O3 timed",
      tree + "/a.hl7#1 no-ack - " + timedOut + " A1 timed",
      tree + "/b.hl7 error - " + stopped + " ",
      tree + "/c.hl7#1 skipped - - C1",
      tree + "/c.hl7#2 skipped - - C2",
      d.path("nope") + " skipped - - ",
      d.path("last.hl7") + "#1 skipped - - L1",
  };
  EXPECT_EQ(dumpReport(rep), want);
  EXPECT_EQ(rep.StopError, stopped);
  EXPECT_EQ(rep.StopAt, tree + "/b.hl7");
  // O1, O2, O3 and A1 were written. Three of them failed: O2 by its AE, O3 and A1 for want of a
  // reply. The unreadable file and the skipped messages are in neither count.
  EXPECT_EQ(rep.Sent, 4);
  EXPECT_EQ(rep.Failed, 3);
  ASSERT_EQ(rep.Messages.size(), want.size());
  EXPECT_EQ(rep.Messages[1].Status, "ACK AE");
  EXPECT_EQ(rep.Messages[1].File, one);
  EXPECT_EQ(rep.Messages[1].Position, 2);
}

TEST(Send, RecordsTheMessageWhoseWriteFailed) {
  TempDir d;
  std::string file = d.path("a.hl7");
  std::string text;
  for (int i = 0; i < 10; ++i)
    text += msg("M" + std::to_string(i)) + "\r";
  d.writeFile("a.hl7", text);
  Peer peer([](Peer& p, int fd, Reader& r) {
    if (p.next(r).Err) return;
    (void)writeFull(fd, frame(reply("AA", "M0")));
  });
  SendOptions opt;
  opt.NoAck = true;
  opt.DelayNanos = 20 * kMs;
  SendReport rep;
  SendRun run = runSend(peer, {file}, opt, &rep);
  ASSERT_EQ(run.Status, 1);
  ASSERT_EQ(run.Err.size(), 1u);
  // Each line printed is a message not checked; the next one is the error,
  // the rest of the file skipped.
  const size_t sent = run.Out.size();
  ASSERT_LT(sent, 10u);
  std::vector<std::string> want;
  for (size_t i = 0; i < 10; ++i) {
    const std::string label = file + "#" + std::to_string(i + 1);
    const std::string id = "M" + std::to_string(i);
    if (i < sent) want.push_back(label + " not-checked - - " + id);
    if (i == sent) {
      // The record's error is the printed line without its line feed. The record of a stop carries
      // no control ID, hence the space at the end.
      want.push_back(label + " error - " +
                     run.Err[0].substr(0, run.Err[0].size() - 1) + " ");
    }
    if (i > sent) want.push_back(label + " skipped - - " + id);
  }
  EXPECT_EQ(dumpReport(rep), want);
  EXPECT_EQ(rep.Sent, static_cast<int64_t>(sent));
}

}  // namespace
}  // namespace segsift

namespace segsift {
namespace {

using testutil::Ctx;
using testutil::Fd;
using testutil::TempDir;
using testutil::tenSeconds;

// Runs sendAll over connections made with and without TLS. In TLS 1.3 a client can finish its
// handshake before the server has judged its certificate, so a refusal reaches send as an alert
// during the run and stops it with a "tls: " line. A plain send finds a TLS record where its first
// reply should be, and stops with the hint to use -tls.
TEST(Send, OverTls) {
  struct Case {
    std::string name;
    std::string clientCA;  // the listener asks for a client certificate
    // The file name without its ending: "client" stands for client.pem and client.key. When empty,
    // the client offers no certificate.
    std::string clientCert;
    bool tls;                                   // send speaks TLS
    std::vector<std::string> wantOut, wantErr;  // PORT for the port
    int wantStatus;
  };
  const Case cases[] = {
      {"answered",
       "",
       "",
       true,
       {"F#1  ACK AA\n", "F#2  ACK AA\n", "sent=2 failed=0\n"},
       {},
       0},
      {"mutual",
       "ca.pem",
       "client",
       true,
       {"F#1  ACK AA\n", "F#2  ACK AA\n", "sent=2 failed=0\n"},
       {},
       0},
      {"client certificate refused after the handshake",
       "ca.pem",
       "",
       true,
       {},
       {"tls: 127.0.0.1:PORT: tlsv13 alert certificate required\n"},
       1},
      {"plain send at a TLS listener",
       "",
       "",
       false,
       {},
       {"read 127.0.0.1:PORT: the listener speaks TLS; use -tls\n"},
       1},
  };
  // Without this, a write to a connection that the other side has closed could raise SIGPIPE,
  // whose default action ends the whole test process.
  ignoreSigpipe();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string file = d.path("a.hl7");
    d.writeFile("a.hl7", msg("M1") + "\r" + msg("M2"));
    Ctx server(testutil::serverTls("server.pem", "server.key", c.clientCA));
    Ctx client(c.clientCert.empty()
                   ? testutil::clientTls()
                   : testutil::clientTls(c.clientCert + ".pem",
                                         c.clientCert + ".key"));
    FdResult l = listenTCP(0);
    ASSERT_FALSE(l.Err);
    Fd lf(l.Fd);
    int64_t port = localPort(lf.V);
    std::thread peer([&] {
      FdResult a = acceptConn(lf.V);
      ASSERT_FALSE(a.Err);
      ConnResult t = acceptTls(server.V, a.Fd, tenSeconds());
      if (t.Err) {
        // After a failed handshake the descriptor is still this thread's to close; after a
        // successful one closeConn below ends the session and the connection together.
        closeFd(a.Fd);
        return;
      }
      Reader r = makeReader(t.C);
      r.Deadline = tenSeconds();
      for (int n = 1;; ++n) {
        FrameResult f = readFrame(r);
        if (f.Err) break;
        // Blocks are counted from 1 and the file holds M1 and M2 in that order, so each reply
        // names the message it answers.
        std::string id = "M" + std::to_string(n);
        if (writeConn(t.C, frame(reply("AA", id)))) break;
      }
      closeConn(t.C);
    });
    FdResult dl = dialTCP("127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(dl.Err);
    // Without a TLS session in the connection, sendAll checks the first reply for a TLS record;
    // the TLS cases replace this value after their handshake.
    Conn conn{dl.Fd, nullptr};
    if (c.tls) {
      ConnResult t = connectTls(client.V, dl.Fd, "localhost", tenSeconds());
      ASSERT_FALSE(t.Err) << t.Err->Msg;
      conn = t.C;
    }
    std::vector<std::string> out, err;
    int status = sendAll(
        conn, {file}, withTimeout(10'000 * kMs),
        [&](std::string_view line) { out.emplace_back(line); },
        [&](std::string_view line) { err.emplace_back(line); });
    // Closing comes before the join: the peer reads until its stream ends, so the other order
    // would leave it waiting for its deadline.
    closeConn(conn);
    peer.join();
    // Takes the lines by value and fills in the port and the file's path, because the table of
    // cases is built before either is known. The F is replaced only at the start of a line and
    // before a "#", so error lines and totals keep their text.
    auto fill = [&](std::vector<std::string> lines) {
      for (std::string& line : lines) {
        size_t at = line.find("PORT");
        if (at != std::string::npos) line.replace(at, 4, std::to_string(port));
        if (line.rfind("F#", 0) == 0) line.replace(0, 1, file);
      }
      return lines;
    };
    EXPECT_EQ(out, fill(c.wantOut));
    EXPECT_EQ(err, fill(c.wantErr));
    EXPECT_EQ(status, c.wantStatus);
  }
}

}  // namespace
}  // namespace segsift
