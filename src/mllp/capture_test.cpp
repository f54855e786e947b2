/*
 * Tests the capture server with real sockets, files, threads and processes. Tests inside this
 * process use a Listener, which runs acceptLoop over a CaptureShared; they send framed messages
 * and compare the ACKs, the printed lines and the files of a temporary directory. A handler serves
 * its connection until the stream ends, so a client ends its side before finish waits for the
 * handlers. Later tests fork serveCapture as a CaptureChild, to stop or kill it by signals, and
 * the last ones put TLS under the same Listener.
 */
#include "mllp/mllp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "message/message.h"
#include "mllp/test_util.h"
#include "os/os.h"
#include "os/test_dir.h"
#include "os/test_proc.h"
#include "os/test_tls.h"

namespace segsift {
namespace {

using testutil::Fd;
using testutil::Lines;
using testutil::localPort;
using testutil::makeSocketPair;
using testutil::PairResult;
using testutil::TempDir;

// A capture listener on a loopback port picked by the system, serving a
// fixed number of connections on a thread of its own.
struct Listener {
  // Used by the loop, the handlers and the test together. It goes away with the Listener, so the
  // handlers must have ended before that; finish waits for it.
  CaptureShared S;
  Lines L;
  Fd Sock;
  int64_t Port = -1;
  std::thread Loop;

  // setup changes the shared state before any thread reads it.
  Listener(const std::string& dir, int64_t conns,
           const std::function<void(CaptureShared&)>& setup = {}) {
    S.Dir = dir;
    // Printed lines go to L instead of the standard streams, so a test can compare them.
    S.Print = [this](std::string_view line, bool toErr) { L.add(line, toErr); };
    S.Start = startHandler;
    // Runs after the defaults are set, so a test can replace any of them.
    if (setup) setup(S);
    FdResult l = listenTCP(0);
    // Thrown, the test stops here instead of going on without a listener.
    if (l.Err) throw std::runtime_error(l.Err->Msg);
    // Sock owns the descriptor from here on; the thread below gets only its number.
    Sock.V = l.Fd;
    Port = localPort(l.Fd);
    int fd = l.Fd;
    // The loop ends after conns turns. A failed accept counts as a turn too.
    Loop = std::thread([this, fd, conns] {
      acceptLoop(
          S, [fd] { return acceptConn(fd); }, sleepNanos, conns);
    });
  }
  // Waits for the loop to have served its connections and every handler to
  // have ended.
  void finish() {
    // A test calls finish itself and the destructor calls it again; the second time there is no
    // thread left to join.
    if (Loop.joinable()) Loop.join();
    // A handler lowers Live as its last act, so at 0 its files are written and its lines printed.
    EXPECT_TRUE(testutil::waitFor([this] { return S.Live.load() == 0; }));
  }
  // A test that failed part way may leave connections unmade.
  ~Listener() {
    // The loop counts failed accepts as turns, so once accepting is refused it uses up the turns
    // still left and can be joined.
    testutil::refuseAccepts(Sock.V);
    finish();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(Port); }
};

// Reads the ACK of one message and checks that it is the one built for
// payload with code at the time the ACK carries.
void expectAck(Reader& r, const std::string& payload, const std::string& code) {
  // Without a bound on the reads, a listener that never answers would hang the test instead of
  // failing it.
  testutil::boundReads(r);
  FrameResult f = readFrame(r);
  ASSERT_FALSE(f.Err) << f.Err->Msg;
  Parsed p = parseMessage(f.Payload);
  std::vector<std::string_view> h = fieldsOf(p.Msg, p.Msg.Segments.at(0), p.D);
  std::string t(at(h, 7));
  // The time is cut up by position below, so a field of another length must stop the check here.
  ASSERT_EQ(t.size(), 14u) << f.Payload;
  LocalTime lt{std::stoi(t.substr(0, 4)),  std::stoi(t.substr(4, 2)),
               std::stoi(t.substr(6, 2)),  std::stoi(t.substr(8, 2)),
               std::stoi(t.substr(10, 2)), std::stoi(t.substr(12, 2))};
  // Building the answer again with the time it carries compares every byte of it, without knowing
  // what the listener's clock said.
  EXPECT_EQ(f.Payload, buildACKAt(payload, code, lt));
}

// Lists hidden entries too, so a comparison with it also shows temporary files left behind.
// Sorted, since a directory gives its entries in no fixed order.
std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Capture, FileNames) {
  struct Case {
    std::string dir;
    int64_t n;
    std::string want;
  };
  // Six digits are the least width: 999999 still fits and 1000000 takes seven. The directory part
  // is tidied on the way, so "out//x/" becomes out/x and "." disappears.
  const Case cases[] = {
      {"./capture", 1, "capture/000001.hl7"},
      {"out//x/", 42, "out/x/000042.hl7"},
      {"/tmp/c", 999999, "/tmp/c/999999.hl7"},
      {"d", 1000000, "d/1000000.hl7"},
      {".", 7, "000007.hl7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(capturePath(c.dir, c.n), c.want);
  }
}

// Three files and two directories count as 5, whatever their names. A path that cannot be listed,
// because it is missing or a plain file, gives 0, so numbering starts at 1 there.
TEST(Capture, StartCountsEveryEntry) {
  TempDir d;
  d.writeFile("a.hl7", "x");
  d.writeFile(".hidden", "x");
  d.writeFile("000001.hl7", "x");
  d.makeDir("sub");
  d.makeDir(".git");
  struct Case {
    std::string dir;
    int64_t want;
  };
  const Case cases[] = {
      {d.Root, 5},
      {d.path("sub"), 0},
      {d.path("missing"), 0},
      {d.path("a.hl7"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(startCount(c.dir), c.want);
  }
}

// Follows messages the whole way: sent, answered, reported and found in the directory. The file
// must hold the payload byte for byte, with line feeds kept, and even an empty block gets a
// number, a file and an ACK.
TEST(Capture, StoresAndAcknowledges) {
  struct Case {
    std::string name;
    std::vector<std::string> payloads;
  };
  const Case cases[] = {
      {"one message", {"MSH|^~\\&|SND|SF|RCV|RF|T0||ADT^A01|M1|P|2.5\rPID|1"}},
      {"empty block", {""}},
      {"line feeds kept", {"MSH|^~\\&|A|B|C|D||ADT|M2|P|2.5\nPID|1\n"}},
      {"three in a row", {"MSH|^~\\&|A||||||X1", "MSH#^~\\&#B", "not hl7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string out = d.path("capture");
    ASSERT_FALSE(makeDirs(out, 0755));
    Listener lst(out, 1);
    // The loop already runs, but the counter is first used when a message is stored, and no client
    // has connected yet.
    lst.S.Counter = startCount(out);
    FdResult conn = dialTCP(lst.addr());
    ASSERT_FALSE(conn.Err) << conn.Err->Msg;
    Fd cfd(conn.Fd);
    Reader r = makeReader(cfd.V);
    std::vector<std::string> wantOut, wantNames;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      ASSERT_FALSE(writeFull(cfd.V, frame(c.payloads[i])));
      expectAck(r, c.payloads[i], "AA");
      std::string path = capturePath(out, static_cast<int64_t>(i + 1));
      wantOut.push_back("saved " + path + "\n");
      wantNames.push_back(std::string(baseName(path)));
    }
    // Ends the client's stream. The handler is waiting for another block, and finish would wait
    // for it in turn.
    cfd.reset();
    lst.finish();
    EXPECT_EQ(lst.L.out(), wantOut);
    EXPECT_EQ(lst.L.err(), std::vector<std::string>{});
    EXPECT_EQ(dirNames(out), wantNames);
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      EXPECT_EQ(
          testutil::readText(capturePath(out, static_cast<int64_t>(i + 1))),
          c.payloads[i]);
    }
    // The stored file must be readable and writable by its owner and readable by others, which is
    // mode 0644. The mask leaves only the nine permission bits to compare.
    EXPECT_EQ(std::filesystem::status(out + "/000001.hl7").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read |
                  std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read |
                  std::filesystem::perms::others_read);
  }
}

// Four files and one directory are present, so the count is 5 and the first message becomes
// 000006. The larger number in 000009.hl7 plays no part: entries are counted, not read.
TEST(Capture, NumbersFollowTheEntriesPresent) {
  TempDir d;
  for (const char* n : {"a", "b", ".c", "000009.hl7"}) {
    d.writeFile(n, "old");
  }
  d.makeDir("sub");
  Listener lst(d.Root, 1);
  lst.S.Counter = startCount(d.Root);
  FdResult conn = dialTCP(lst.addr());
  ASSERT_FALSE(conn.Err) << conn.Err->Msg;
  Fd cfd(conn.Fd);
  Reader r = makeReader(cfd.V);
  ASSERT_FALSE(writeFull(cfd.V, frame("MSH|^~\\&|first")));
  expectAck(r, "MSH|^~\\&|first", "AA");
  cfd.reset();
  lst.finish();
  EXPECT_EQ(lst.L.out(),
            std::vector<std::string>{"saved " + d.path("000006.hl7") + "\n"});
  EXPECT_EQ(testutil::readText(d.path("000006.hl7")), "MSH|^~\\&|first");
}

// In the row "between messages" the counter starts at 3. The first message gets 4, the second
// finds 5 taken and gets 6, and the third finds 7 taken and gets 8.
TEST(Capture, ExistingNamesAreSkipped) {
  struct Case {
    std::string name;
    std::vector<std::string> existing;  // numbered names present at start
    int64_t start;
    std::vector<std::string> want;  // names the three messages get
  };
  const Case cases[] = {
      {"one in the way",
       {"000002.hl7"},
       1,
       {"000003.hl7", "000004.hl7", "000005.hl7"}},
      {"a run in the way",
       {"000001.hl7", "000002.hl7", "000003.hl7"},
       0,
       {"000004.hl7", "000005.hl7", "000006.hl7"}},
      {"between messages",
       {"000005.hl7", "000007.hl7"},
       3,
       {"000004.hl7", "000006.hl7", "000008.hl7"}},
      {"a directory in the way",
       {"dir:000001.hl7"},
       0,
       {"000002.hl7", "000003.hl7", "000004.hl7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const std::string& e : c.existing) {
      // The prefix "dir:" in the table asks for a directory of that name instead of a file.
      if (e.rfind("dir:", 0) == 0) {
        d.makeDir(e.substr(4));
      } else {
        d.writeFile(e, "old " + e);
      }
    }
    Listener lst(d.Root, 1);
    lst.S.Counter = c.start;
    FdResult conn = dialTCP(lst.addr());
    ASSERT_FALSE(conn.Err) << conn.Err->Msg;
    Fd cfd(conn.Fd);
    Reader r = makeReader(cfd.V);
    std::vector<std::string> wantOut;
    for (size_t i = 0; i < 3; ++i) {
      std::string msg = "MSH|^~\\&|m" + std::to_string(i);
      ASSERT_FALSE(writeFull(cfd.V, frame(msg)));
      expectAck(r, msg, "AA");
      wantOut.push_back("saved " + d.path(c.want[i]) + "\n");
    }
    cfd.reset();
    lst.finish();
    EXPECT_EQ(lst.L.out(), wantOut);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(testutil::readText(d.path(c.want[i])),
                "MSH|^~\\&|m" + std::to_string(i));
    }
    // Files that were there before must keep their old text, since a taken name is skipped and
    // never written over.
    for (const std::string& e : c.existing) {
      if (e.rfind("dir:", 0) == 0) continue;
      EXPECT_EQ(testutil::readText(d.path(e)), "old " + e);
    }
  }
}

// A message that cannot be stored is answered with AE, and the connection goes on: the second
// message is sent over the same one and gets its own answer.
TEST(Capture, UnwritableOutputAnswersAE) {
  TempDir d;
  d.writeFile("plain", "");
  // A directory path through a plain file fails for root too.
  std::string out = d.path("plain") + "/sub";
  Listener lst(out, 1);
  FdResult conn = dialTCP(lst.addr());
  ASSERT_FALSE(conn.Err) << conn.Err->Msg;
  Fd cfd(conn.Fd);
  Reader r = makeReader(cfd.V);
  const std::string msgs[] = {"MSH|^~\\&|S|F|R|G|T||ADT|ID1|P|2.5",
                              "MSH|^~\\&|S|F|R|G|T||ADT|ID2|P|2.5"};
  std::vector<std::string> wantErr;
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(writeFull(cfd.V, frame(msgs[i])));
    expectAck(r, msgs[i], "AE");
    // The error names the path the message would have had. The numbers here have one digit, so the
    // five zeros before them are written out.
    wantErr.push_back("write: open " + out + "/00000" + std::to_string(i + 1) +
                      ".hl7: Not a directory\n");
  }
  cfd.reset();
  lst.finish();
  EXPECT_EQ(lst.L.out(), std::vector<std::string>{});
  EXPECT_EQ(lst.L.err(), wantErr);
  EXPECT_EQ(lst.S.Counter, 2);  // the numbers are used up
}

// Without names in the way, numbers are given without gaps across all connections. The row {3, 5,
// 5} stores 15 messages, as 000006 to 000020.
TEST(Capture, ConcurrentConnectionsNumberedWithoutGaps) {
  struct Case {
    int conns;
    int perConn;
    int64_t start;
  };
  const Case cases[] = {{3, 1, 0}, {3, 5, 5}, {40, 25, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.conns) + "x" + std::to_string(c.perConn));
    TempDir d;
    Listener lst(d.Root, c.conns);
    lst.S.Counter = c.start;
    std::atomic<int> acked{0};
    std::vector<std::thread> clients;
    clients.reserve(static_cast<size_t>(c.conns));
    for (int k = 0; k < c.conns; ++k) {
      // A failed ASSERT leaves only this lambda and ends one client. The other clients go on, and
      // the count of ACKs checked after the joins shows the loss.
      clients.emplace_back([&, k] {
        FdResult conn = dialTCP(lst.addr());
        ASSERT_FALSE(conn.Err) << conn.Err->Msg;
        Fd cfd(conn.Fd);
        Reader r = makeReader(cfd.V);
        // The next message goes out only after the ACK of the one before, so each connection has
        // one block under way at a time.
        for (int i = 0; i < c.perConn; ++i) {
          std::string msg =
              "MSH|^~\\&|c" + std::to_string(k) + "|m" + std::to_string(i);
          ASSERT_FALSE(writeFull(cfd.V, frame(msg)));
          testutil::boundReads(r);
          FrameResult f = readFrame(r);
          ASSERT_FALSE(f.Err) << f.Err->Msg;
          acked.fetch_add(1);
        }
      });
    }
    for (std::thread& t : clients)
      t.join();
    lst.finish();
    int total = c.conns * c.perConn;
    EXPECT_EQ(acked.load(), total);
    std::vector<std::string> want;
    for (int64_t n = c.start + 1; n <= c.start + total; ++n) {
      want.push_back(std::string(baseName(capturePath(".", n))));
    }
    EXPECT_EQ(dirNames(d.Root), want);
    // Which client gets which number is open, so the contents are compared as a collection,
    // without regard to names. A multiset also notices a message stored twice.
    std::multiset<std::string> contents, sent;
    for (const std::string& name : want) {
      contents.insert(testutil::readText(d.path(name)));
    }
    for (int k = 0; k < c.conns; ++k) {
      for (int i = 0; i < c.perConn; ++i) {
        sent.insert("MSH|^~\\&|c" + std::to_string(k) + "|m" +
                    std::to_string(i));
      }
    }
    EXPECT_EQ(contents, sent);
    EXPECT_EQ(lst.L.out().size(), static_cast<size_t>(total));
    EXPECT_EQ(lst.L.err(), std::vector<std::string>{});
  }
}

// A block that arrived whole is stored even when its sender is gone and nobody reads the ACK.
TEST(Capture, PeerClosesAtOnce) {
  TempDir d;
  Listener lst(d.Root, 1);
  {
    FdResult conn = dialTCP(lst.addr());
    ASSERT_FALSE(conn.Err) << conn.Err->Msg;
    // Closed at the end of this scope, before finish, with the ACK left unread.
    Fd cfd(conn.Fd);
    ASSERT_FALSE(writeFull(cfd.V, frame("MSH|^~\\&|bye")));
  }
  lst.finish();
  EXPECT_EQ(lst.L.out(),
            std::vector<std::string>{"saved " + d.path("000001.hl7") + "\n"});
  // The ACK reaches a socket that is already closed, whose kernel answers
  // with a reset; whether that reset or the end of the stream comes first
  // is up to the kernel, so the listener may report the reset.
  std::vector<std::string> err = lst.L.err();
  if (!err.empty()) {
    EXPECT_EQ(err, std::vector<std::string>{
                       "read: read: Connection reset by peer\n"});
  }
  EXPECT_EQ(testutil::readText(d.path("000001.hl7")), "MSH|^~\\&|bye");
}

// The stream ends inside a block: 0x0B opened it and no 0x1C followed. Nothing is stored, and
// nothing is printed either, because the end of a stream is not reported as a failure.
TEST(Capture, PartialBlockIsDropped) {
  TempDir d;
  Listener lst(d.Root, 1);
  {
    FdResult conn = dialTCP(lst.addr());
    ASSERT_FALSE(conn.Err) << conn.Err->Msg;
    Fd cfd(conn.Fd);
    ASSERT_FALSE(writeFull(cfd.V,
                           "\x0B"
                           "MSH|^~\\&|cut"));
  }
  lst.finish();
  EXPECT_EQ(lst.L.out(), std::vector<std::string>{});
  EXPECT_EQ(lst.L.err(), std::vector<std::string>{});
  EXPECT_EQ(dirNames(d.Root), std::vector<std::string>{});
}

TEST(Capture, BlocksEndedBy0x1CAloneAreAnsweredAtOnce) {
  // Each block goes out only once the one before is acknowledged, so a
  // listener that waited for a byte after 0x1C would answer none of them.
  TempDir d;
  Listener lst(d.Root, 1);
  FdResult conn = dialTCP(lst.addr());
  ASSERT_FALSE(conn.Err) << conn.Err->Msg;
  Fd cfd(conn.Fd);
  Reader r = makeReader(cfd.V);
  const std::string msgs[] = {"MSH|^~\\&|S|F|R|G|T||ADT|ID1|P|2.5",
                              "MSH|^~\\&|S|F|R|G|T||ADT|ID2|P|2.5",
                              "MSH|^~\\&|S|F|R|G|T||ADT|ID3|P|2.5"};
  std::vector<std::string> wantOut;
  for (size_t i = 0; i < 3; ++i) {
    // Written by hand, since the block must end with 0x1C and no CR behind it.
    ASSERT_FALSE(writeFull(cfd.V, "\x0B" + msgs[i] + "\x1C"));
    expectAck(r, msgs[i], "AA");
    wantOut.push_back("saved " + capturePath(d.Root, int64_t(i) + 1) + "\n");
  }
  cfd.reset();
  lst.finish();
  EXPECT_EQ(lst.L.out(), wantOut);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(testutil::readText(capturePath(d.Root, int64_t(i) + 1)), msgs[i]);
  }
}

// The limit is a matter of one connection. The one that exceeds it is closed without an ACK, while
// the other, open all the time, is served as usual.
TEST(Capture, OversizedBlockEndsOnlyItsConnection) {
  TempDir d;
  Listener lst(d.Root, 2);
  FdResult big = dialTCP(lst.addr());
  ASSERT_FALSE(big.Err) << big.Err->Msg;
  Fd bigFd(big.Fd);
  FdResult other = dialTCP(lst.addr());
  ASSERT_FALSE(other.Err) << other.Err->Msg;
  Fd otherFd(other.Fd);
  // The writer may fail once the listener drops the connection.
  std::thread writer([&] {
    // The payload is one byte longer than the limit. It is sent from a thread of its own so that
    // this one can already read the listener's reaction.
    std::string block =
        "\x0B" + std::string(kMaxPayloadBytes + 1, 'x') + "\x1C\r";
    (void)writeFull(bigFd.V, block);
  });
  Reader br = makeReader(bigFd.V);
  testutil::boundReads(br);
  FrameResult f = readFrame(br);
  writer.join();
  ASSERT_TRUE(f.Err);  // no ACK for the oversized block
  // The end of the stream and a reset are both fine here. A timeout would mean that the connection
  // was still open.
  EXPECT_NE(f.Err->Kind, ErrorKind::TimedOut);

  Reader r = makeReader(otherFd.V);
  ASSERT_FALSE(writeFull(otherFd.V, frame("MSH|^~\\&|small")));
  expectAck(r, "MSH|^~\\&|small", "AA");
  bigFd.reset();
  otherFd.reset();
  lst.finish();
  EXPECT_EQ(lst.L.err(),
            std::vector<std::string>{
                "read: block payload exceeds the limit of 67108864 bytes\n"});
  EXPECT_EQ(lst.L.out(),
            std::vector<std::string>{"saved " + d.path("000001.hl7") + "\n"});
  EXPECT_EQ(dirNames(d.Root), std::vector<std::string>{"000001.hl7"});
}

TEST(Capture, ThreadThatCannotStartClosesItsConnection) {
  TempDir d;
  // With no connections to serve, the Listener's own loop ends at once. After finish no other
  // thread reads S, so Start can be replaced.
  Listener lst(d.Root, 0);  // served by hand below
  lst.finish();
  std::atomic<int> starts{0};
  // Only the first start fails, as when the system has no thread to give; the later ones work.
  lst.S.Start = [&](std::function<void()> fn) -> MaybeError {
    if (starts.fetch_add(1) == 0) {
      return Error{"pthread_create: Resource temporarily unavailable"};
    }
    return startThread(std::move(fn));
  };
  int lfd = lst.Sock.V;
  // Two turns: the connection whose thread did not start uses up one of them, and the second
  // client the other.
  std::thread loop([&] {
    acceptLoop(
        lst.S, [lfd] { return acceptConn(lfd); }, sleepNanos, 2);
  });
  FdResult first = dialTCP(lst.addr());
  ASSERT_FALSE(first.Err) << first.Err->Msg;
  Fd firstFd(first.Fd);
  Reader fr = makeReader(firstFd.V);
  testutil::boundReads(fr);
  FrameResult gone = readFrame(fr);
  ASSERT_TRUE(gone.Err);
  // No handler exists for this connection, so acceptLoop has to close it itself. Otherwise the
  // client would wait until its own bound.
  EXPECT_EQ(gone.Err->Kind, ErrorKind::EndOfStream);

  FdResult second = dialTCP(lst.addr());
  ASSERT_FALSE(second.Err) << second.Err->Msg;
  Fd secondFd(second.Fd);
  Reader sr = makeReader(secondFd.V);
  ASSERT_FALSE(writeFull(secondFd.V, frame("MSH|^~\\&|ok")));
  expectAck(sr, "MSH|^~\\&|ok", "AA");
  secondFd.reset();
  // This loop is not the Listener's own thread, so finish would not join it. It has to end before
  // S goes away.
  loop.join();
  lst.finish();
  EXPECT_EQ(lst.L.err(),
            std::vector<std::string>{
                "thread: pthread_create: Resource temporarily unavailable\n"});
  EXPECT_EQ(lst.L.out(),
            std::vector<std::string>{"saved " + d.path("000001.hl7") + "\n"});
}

// Zero or less means that there was no pause before, and the first one is 5 ms.
TEST(Capture, AcceptPause) {
  struct Case {
    int64_t prev, want;
  };
  const int64_t ms = 1'000'000;
  // Pauses double until half the longest is reached: 320 ms gives 640 ms, but 640 ms gives 1000 ms
  // and not 1280 ms.
  const Case cases[] = {
      {0, 5 * ms},
      {-1, 5 * ms},
      {5 * ms, 10 * ms},
      {10 * ms, 20 * ms},
      {320 * ms, 640 * ms},
      {640 * ms, 1000 * ms},
      {1000 * ms, 1000 * ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prev);
    EXPECT_EQ(nextAcceptPause(c.prev), c.want);
  }
}

TEST(Capture, AcceptFailuresPauseOnlyForWantOfResources) {
  // R: out of resources, O: other failure, A: a connection.
  struct Case {
    std::string seq;
    std::vector<int64_t> wantPauses;  // in ms
  };
  // In "RROR" the other failure neither pauses nor starts the count again, so the third R gets 20
  // ms. In "RRARR" the connection puts the pause back, and the next R gets 5 ms.
  const Case cases[] = {
      {"RRR", {5, 10, 20}},
      {"OOO", {}},
      {"RROR", {5, 10, 20}},
      {"RRARR", {5, 10, 5, 10}},
      {"RRRRRRRRRR", {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}},
      {"AOA", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seq);
    TempDir d;
    CaptureShared s;
    Lines lines;
    s.Dir = d.Root;
    s.Print = [&](std::string_view line, bool toErr) {
      lines.add(line, toErr);
    };
    s.Start = startHandler;
    size_t next = 0;
    std::deque<Fd> peers;
    // Plays the listening socket: each call takes the next letter of the sequence and gives the
    // outcome it stands for.
    auto accept = [&]() -> FdResult {
      char k = c.seq.at(next++);
      if (k == 'R') {
        return FdResult{-1, Error{"accept: Too many open files",
                                  ErrorKind::OutOfResources}};
      }
      if (k == 'O')
        return FdResult{-1, Error{"accept: Software caused connection abort"}};
      // A socket pair takes the place of a connection. The handler gets one end and closes it; the
      // other is kept in peers, so the handler waits until the test lets go of it.
      PairResult p = makeSocketPair();
      EXPECT_FALSE(p.Err);
      peers.emplace_back(p.B);
      return FdResult{p.A, std::nullopt};
    };
    std::vector<int64_t> pauses;
    // The pauses are noted in milliseconds and not waited for, so the longest row takes no real
    // time. Each letter is one turn of the loop.
    acceptLoop(
        s, accept, [&](int64_t n) { pauses.push_back(n / 1'000'000); },
        static_cast<int64_t>(c.seq.size()));
    EXPECT_EQ(next, c.seq.size());
    EXPECT_EQ(pauses, c.wantPauses);
    peers.clear();  // handlers meet the end of their streams
    // The handlers use s and lines, which are locals of this turn, so they must have ended before
    // it does.
    EXPECT_TRUE(testutil::waitFor([&] { return s.Live.load() == 0; }));
    EXPECT_EQ(lines.err(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace segsift

namespace segsift {
namespace {

// The gate must serve its waiters strictly in the order in which they came, also when several
// slots are open.
TEST(Capture, GatePassesInArrivalOrder) {
  struct Case {
    int slots;
    int waiters;
  };
  const Case cases[] = {{1, 5}, {2, 6}, {4, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.slots) + " slots");
    FairGate g;
    g.Free = c.slots;
    // Takes all the slots from this thread, so each thread started below has to queue.
    for (int i = 0; i < c.slots; ++i)
      enterGate(g);  // the gate is full
    std::mutex mu;
    std::vector<int> passed;
    auto passedNow = [&] {
      std::lock_guard<std::mutex> lock(mu);
      return passed;
    };
    // One flag for each waiter, by which the test decides when that waiter gives its slot back.
    std::vector<std::atomic<bool>> release(static_cast<size_t>(c.waiters));
    std::vector<std::thread> ts;
    for (int k = 0; k < c.waiters; ++k) {
      ts.emplace_back([&, k] {
        enterGate(g);
        {
          std::lock_guard<std::mutex> lock(mu);
          passed.push_back(k);
        }
        EXPECT_TRUE(testutil::waitFor(
            [&] { return release[static_cast<size_t>(k)].load(); }));
        leaveGate(g);
      });
      // The next one starts only once this one stands in the queue.
      ASSERT_TRUE(testutil::waitFor([&] {
        std::lock_guard<std::mutex> lock(g.Mu);
        return g.Queue.size() == static_cast<size_t>(k + 1);
      }));
    }
    for (int i = 0; i < c.slots; ++i)
      leaveGate(g);
    // The first ones in the queue take the free slots, in some order.
    ASSERT_TRUE(testutil::waitFor(
        [&] { return passedNow().size() == static_cast<size_t>(c.slots); }));
    std::vector<int> first = passedNow();
    // With 2 slots, waiters 0 and 1 are let through together, and either may write its number
    // first. Only who passed is compared, not the order between them.
    std::sort(first.begin(), first.end());
    std::vector<int> want(static_cast<size_t>(c.slots));
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(first, want);
    // Each slot given back goes to the next in the queue.
    for (int k = 0; k < c.waiters; ++k) {
      release[static_cast<size_t>(k)] = true;
      // With 2 slots and 6 waiters, the release of waiter 0 lets number 2 in, which makes 3
      // passed. The release of waiter 3 lets in number 5, the last; after that n stays at 6 and
      // nobody new is expected.
      size_t n = static_cast<size_t>(std::min(c.waiters, c.slots + k + 1));
      ASSERT_TRUE(testutil::waitFor([&] { return passedNow().size() == n; }));
      if (c.slots + k < c.waiters) {
        EXPECT_EQ(passedNow().back(), c.slots + k);
      }
    }
    for (std::thread& t : ts)
      t.join();
    std::lock_guard<std::mutex> lock(g.Mu);
    // A slot handed to a waiter is not added to Free. Only those given back with nobody waiting
    // are, so at the end the first number must be reached again exactly.
    EXPECT_EQ(g.Free, c.slots);
    EXPECT_TRUE(g.Queue.empty());
  }
}

}  // namespace
}  // namespace segsift

namespace segsift {
namespace {

using testutil::Fd;
using testutil::TempDir;

// Sets how pending files are made for one test, and the default again after.
struct ModeGuard {
  explicit ModeGuard(PendingMode m) { setPendingMode(m); }
  // Done in the destructor, so that a test left early by a failed ASSERT does not pass its mode on
  // to the next one.
  ~ModeGuard() { setPendingMode(PendingMode::Unnamed); }
};

struct ModeCase {
  std::string Name;
  PendingMode Mode;
};
// The tests that loop over this table run once for each way of making a pending file, as both must
// keep the same promises.
const ModeCase kModes[] = {
    {"unnamed files", PendingMode::Unnamed},
    {"hidden names", PendingMode::TempName},
};

// True for a visible name that ends in .hl7 and has something before that; the digits themselves
// are not checked. The length comes first because size() - 4 would wrap around for a shorter name.
bool numbered(const std::string& name) {
  return name.size() > 4 && name.substr(name.size() - 4) == ".hl7" &&
         name[0] != '.';
}

// Connects to the listener or fails the test.
int dialOrFail(const Listener& lst) {
  // The caller owns the descriptor returned. EXPECT is used because ASSERT works only in functions
  // that return nothing.
  FdResult conn = dialTCP(lst.addr());
  EXPECT_FALSE(conn.Err) << conn.Err->Msg;
  return conn.Fd;
}

TEST(Capture, ReaderSeesOnlyCompleteFiles) {
  // Files of 8 MiB take a while to write, which gives the reader thread a chance to meet one half
  // done if it were visible.
  const size_t size = size_t{8} << 20;
  const int count = 6;
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.Name);
    ModeGuard g(m.Mode);
    TempDir d;
    Listener lst(d.Root, 1);
    std::atomic<bool> done{false};
    std::atomic<int> seen{0}, partial{0};
    // Looks through the directory without pause while messages are stored. Each numbered file it
    // meets must already have its full size.
    std::thread reader([&] {
      while (!done.load()) {
        for (const std::string& name : dirNames(d.Root)) {
          if (!numbered(name)) continue;
          // The form with an error code, since an exception leaving this thread would end the
          // whole process.
          std::error_code ec;
          auto n = std::filesystem::file_size(d.path(name), ec);
          if (ec) continue;
          seen.fetch_add(1);
          if (n != size) partial.fetch_add(1);
        }
      }
    });
    Fd cfd(dialOrFail(lst));
    Reader r = makeReader(cfd.V);
    for (int i = 0; i < count; ++i) {
      std::string msg(size, static_cast<char>('a' + i));
      ASSERT_FALSE(writeFull(cfd.V, frame(msg)));
      testutil::boundReads(r);
      FrameResult f = readFrame(r);
      ASSERT_FALSE(f.Err) << f.Err->Msg;
    }
    done = true;
    reader.join();
    cfd.reset();
    lst.finish();
    EXPECT_EQ(partial.load(), 0);
    // Had the reader met no file at all, the zero for partial files would prove nothing.
    EXPECT_GT(seen.load(), 0);
    std::vector<std::string> want;
    for (int i = 1; i <= count; ++i)
      want.push_back(std::string(baseName(capturePath(".", i))));
    EXPECT_EQ(dirNames(d.Root), want);
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(testutil::readText(d.path(want[static_cast<size_t>(i)])),
                std::string(size, static_cast<char>('a' + i)));
    }
  }
}

// What the flush hook has seen and does, for the -sync tests.
std::mutex gFlushMu;
std::vector<std::string> gFlushed;  // paths in the order flushed
std::atomic<int> gDirFlushes{0};
// gHold, set by a test, keeps a directory flush from returning; gHeld tells the test that one is
// being kept.
std::atomic<bool> gHold{false}, gHeld{false};
// Error numbers the hook returns for a file or a directory, such as EIO; 0 lets the flush succeed.
std::atomic<int> gFailFile{0}, gFailDir{0};

// Called on the handlers' threads, so what it shares with the test is atomic or under the mutex.
// It tells a file from the directory by its name. Only directory flushes are counted, held or
// slowed down.
int captureHook(const std::string& path) {
  bool isFile = numbered(std::string(baseName(path)));
  {
    std::lock_guard<std::mutex> lock(gFlushMu);
    gFlushed.push_back(path);
  }
  if (isFile) return gFailFile.load();
  gDirFlushes.fetch_add(1);
  if (gHold.load()) {
    gHeld = true;
    while (gHold.load())
      sleepNanos(1'000'000);
  }
  sleepNanos(2'000'000);  // a flush takes a while, as on a disk
  return gFailDir.load();
}

struct HookGuard {
  // Clears what an earlier test left before the hook is set. A test makes its guard before its
  // Listener, so the guard goes last, when the handlers have ended.
  HookGuard() {
    gFlushed.clear();
    gDirFlushes = 0;
    gHold = false;
    gHeld = false;
    gFailFile = 0;
    gFailDir = 0;
    setFlushHook(captureHook);
  }
  ~HookGuard() { setFlushHook(nullptr); }
};

// With Sync set, the ACK may come only after both flushes. The test stops the second of them and
// looks whether an ACK arrives all the same.
TEST(Capture, SyncFlushesFileAndDirectoryBeforeTheAck) {
  HookGuard h;
  TempDir d;
  Listener lst(d.Root, 1, [](CaptureShared& s) { s.Sync = true; });
  // Set before the message is sent, so the first directory flush cannot slip through.
  gHold = true;
  Fd cfd(dialOrFail(lst));
  const std::string msg = "MSH|^~\\&|S|F|R|G|T||ADT|ID1|P|2.5";
  ASSERT_FALSE(writeFull(cfd.V, frame(msg)));
  ASSERT_TRUE(testutil::waitFor([] { return gHeld.load(); }));
  // The directory flush is held: no ACK may come meanwhile.
  Reader r = makeReader(cfd.V);
  // 300 ms without an answer are taken as proof that the handler is waiting for the flush.
  r.Deadline = monoNanos() + 300'000'000;
  FrameResult early = readFrame(r);
  ASSERT_TRUE(early.Err);
  EXPECT_EQ(early.Err->Kind, ErrorKind::TimedOut);
  gHold = false;
  // The deadline set above is over by now; expectAck gives the reader a new one before it reads.
  expectAck(r, msg, "AA");
  cfd.reset();
  lst.finish();
  // The order counts: first the data of the file, then the directory that holds its name.
  std::vector<std::string> want = {d.path("000001.hl7"), d.Root};
  EXPECT_EQ(gFlushed, want);
  EXPECT_EQ(testutil::readText(d.path("000001.hl7")), msg);
}

// Whichever of the two flushes fails, the sender gets AE and no file stays behind, since one left
// there would be taken for a stored message.
TEST(Capture, SyncFlushFailureAnswersAEAndLeavesNoFile) {
  struct Case {
    std::string name;
    int failFile, failDir;
    std::string what;  // what the failed flush names
  };
  TempDir d;
  const Case cases[] = {
      {"file flush fails", EIO, 0, "FILE"},
      {"directory flush fails", 0, EIO, "DIR"},
  };
  for (const ModeCase& m : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(m.Name + ", " + c.name);
      ModeGuard g(m.Mode);
      HookGuard h;
      gFailFile = c.failFile;
      gFailDir = c.failDir;
      // The runs share one temporary directory, so each gets a directory of its own and starts
      // with number 1.
      std::string out = d.path(m.Name + c.name);
      ASSERT_FALSE(makeDirs(out, 0755));
      Listener lst(out, 1, [](CaptureShared& s) { s.Sync = true; });
      Fd cfd(dialOrFail(lst));
      Reader r = makeReader(cfd.V);
      const std::string msgs[] = {"MSH|^~\\&|S|F|R|G|T||ADT|ID1|P|2.5",
                                  "MSH|^~\\&|S|F|R|G|T||ADT|ID2|P|2.5"};
      std::vector<std::string> wantErr;
      for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(writeFull(cfd.V, frame(msgs[i])));
        expectAck(r, msgs[i], "AE");
        // A failed directory flush names the directory in its tidied form, a failed file flush the
        // numbered path.
        std::string named =
            c.what == "FILE" ? capturePath(out, i + 1) : cleanPath(out);
        wantErr.push_back("write: fsync " + named + ": Input/output error\n");
      }
      cfd.reset();
      lst.finish();
      EXPECT_EQ(lst.L.out(), std::vector<std::string>{});
      EXPECT_EQ(lst.L.err(), wantErr);
      EXPECT_EQ(dirNames(out), std::vector<std::string>{});
      EXPECT_EQ(lst.S.Counter, 2);  // the numbers are used up
    }
  }
}

// Twenty connections store at the same time, and the hook makes each directory flush take 2 ms.
// Messages named meanwhile can share a flush, so 200 messages must need fewer than 100.
TEST(Capture, SyncSharesDirectoryFlushesBetweenConnections) {
  HookGuard h;
  TempDir d;
  const int conns = 20, perConn = 10;
  Listener lst(d.Root, conns, [](CaptureShared& s) { s.Sync = true; });
  std::atomic<int> acked{0};
  std::vector<std::thread> clients;
  clients.reserve(conns);
  for (int k = 0; k < conns; ++k) {
    clients.emplace_back([&, k] {
      Fd cfd(dialOrFail(lst));
      Reader r = makeReader(cfd.V);
      for (int i = 0; i < perConn; ++i) {
        std::string msg =
            "MSH|^~\\&|c" + std::to_string(k) + "|m" + std::to_string(i);
        ASSERT_FALSE(writeFull(cfd.V, frame(msg)));
        testutil::boundReads(r);
        FrameResult f = readFrame(r);
        ASSERT_FALSE(f.Err) << f.Err->Msg;
        // Only AA counts here, as an AE would also be an answer but would mean that the message
        // was not stored.
        if (f.Payload.find("\rMSA|AA|") != std::string::npos) {
          acked.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : clients)
    t.join();
  lst.finish();
  EXPECT_EQ(acked.load(), conns * perConn);
  EXPECT_EQ(dirNames(d.Root).size(), static_cast<size_t>(conns * perConn));
  // One flush per message would be conns * perConn.
  EXPECT_LT(gDirFlushes.load(), conns * perConn / 2);
}

// The limit itself still fits: 1000 bytes are stored, 1001 are refused and end the connection.
TEST(Capture, MaxMessageBoundsOneBlock) {
  TempDir d;
  Listener lst(d.Root, 2, [](CaptureShared& s) { s.MaxMessage = 1000; });
  {
    Fd cfd(dialOrFail(lst));
    Reader r = makeReader(cfd.V);
    std::string fits(1000, 'f');
    ASSERT_FALSE(writeFull(cfd.V, frame(fits)));
    expectAck(r, fits, "AA");
  }
  {
    Fd cfd(dialOrFail(lst));
    Reader r = makeReader(cfd.V);
    ASSERT_FALSE(writeFull(cfd.V, frame(std::string(1001, 'x'))));
    testutil::boundReads(r);
    FrameResult f = readFrame(r);
    ASSERT_TRUE(f.Err);
    EXPECT_NE(f.Err->Kind, ErrorKind::TimedOut);
  }
  lst.finish();
  EXPECT_EQ(lst.L.err(),
            std::vector<std::string>{
                "read: block payload exceeds the limit of 1000 bytes\n"});
  EXPECT_EQ(dirNames(d.Root), std::vector<std::string>{"000001.hl7"});
  // Both ways out of a block, stored and refused, must give its bytes back to the budget.
  EXPECT_EQ(lst.S.Budget.Used.load(), 0);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers use much memory of their own, so the peak of the process says little about the
// blocks there and is not checked.
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif

// Sixteen clients each send 3 MiB of a block and never finish it. The budget must refuse those
// that do not fit, keep the others, and leave a small client served.
TEST(Capture, BudgetBoundsUnfinishedBlocksOfAllConnections) {
  TempDir d;
  constexpr int hogs = 16;
  constexpr int64_t hold = int64_t{3} << 20;  // each hog's unfinished block
  // Blocks grow by doubling, so each of these sits in 4 MiB; the budget has
  // room for two and a little more.
  const int64_t held = int64_t{4} << 20;
  // Two blocks take 8 of the 10 MiB. A third would need 12 and is refused, while the 2 MiB left
  // over are enough for a small message.
  constexpr int64_t budget = int64_t{10} << 20;
  returnLargeBlocksAtOnce();  // as capture does at its start
  // VmHWM is the peak of the memory in use and never falls, so the difference taken at the end
  // shows the highest point reached in between.
  int64_t peakBefore = testutil::memoryFigure(0, "VmHWM");
  Listener lst(d.Root, hogs + 1,
               [](CaptureShared& s) { s.Budget.Limit = budget; });
  std::vector<std::unique_ptr<Fd>> fds;
  std::vector<std::thread> senders;
  for (int k = 0; k < hogs; ++k) {
    fds.push_back(std::make_unique<Fd>(dialOrFail(lst)));
    int fd = fds.back()->V;
    senders.emplace_back([fd] {
      const std::string chunk(64 << 10, 'h');
      // Fails once capture has refused the block and closed the connection.
      if (writeFull(fd, "\x0B")) return;
      for (int64_t sent = 0; sent < hold; sent += 64 << 10) {
        if (writeFull(fd, chunk)) return;
      }
    });
  }
  for (std::thread& t : senders)
    t.join();
  // Settled once every hog still served holds all its bytes and every
  // refused one has been closed (its line is written just before the close).
  ASSERT_TRUE(testutil::waitFor([&] {
    int64_t refused = static_cast<int64_t>(lst.L.err().size());
    int64_t closed = 0;
    for (const auto& fd : fds) {
      // No block here is ever answered, so a readable socket can only mean that the listener has
      // closed it.
      if (waitReadable(fd->V, 0)) ++closed;
    }
    // A block still held counts with the 4 MiB of its buffer, not with the 3 MiB that were sent.
    return lst.S.Budget.Used.load() == (hogs - refused) * held &&
           closed == refused;
  }));
  size_t refused = lst.L.err().size();
  // At most two blocks fit, so at least 14 of the 16 are refused. The check after it demands that
  // at least one is still held.
  EXPECT_GE(refused, static_cast<size_t>(hogs - 2));
  EXPECT_LT(refused, static_cast<size_t>(hogs));
  // Each refused connection is told which peer went over.
  std::multiset<std::string> wantErr;
  for (const auto& fd : fds) {
    if (!waitReadable(fd->V, 0)) continue;  // still held
    wantErr.insert("read: read 127.0.0.1:" + std::to_string(localPort(fd->V)) +
                   ": unfinished blocks of all connections exceed the limit "
                   "of 10485760 bytes\n");
  }
  std::vector<std::string> gotErr = lst.L.err();
  EXPECT_EQ(std::multiset<std::string>(gotErr.begin(), gotErr.end()), wantErr);

  // A well-behaved client is served while the hogs hold their blocks.
  {
    Fd cfd(dialOrFail(lst));
    Reader r = makeReader(cfd.V);
    ASSERT_FALSE(writeFull(cfd.V, frame("MSH|^~\\&|small")));
    expectAck(r, "MSH|^~\\&|small", "AA");
  }
  EXPECT_EQ(lst.L.out(),
            std::vector<std::string>{"saved " + d.path("000001.hl7") + "\n"});
  // Measured before the connections are closed, and after the small client was served beside the
  // held blocks.
  int64_t grew = testutil::memoryFigure(0, "VmHWM") - peakBefore;
  fds.clear();
  lst.finish();
  EXPECT_EQ(lst.S.Budget.Used.load(), 0);  // every byte given back
  if (kPlainAllocator) {
    // Without the budget the hogs would hold 48 MiB. Allow for the test's
    // own threads and buffers.
    EXPECT_LT(grew, budget + (int64_t{4} << 20)) << grew;
  }
}

// Storing fails while the disk is full and works again once there is room, on the same connection
// and without a restart.
TEST(Capture, DiskFullAnswersAEAndServesAgainOnceThereIsRoom) {
  TempDir d;
  d.makeDir("small");
  // Made after d and so destroyed before it, while the directory it is mounted on still exists.
  testutil::TmpfsMount mnt;
  std::string err = mnt.mount(d.path("small"), "256k");
  // Mounting needs rights that a test run may not have; then the test is skipped and not failed.
  if (!err.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << err;
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.Name);
    ModeGuard g(m.Mode);
    std::string out = d.path("small");
    Listener lst(out, 1);
    Fd cfd(dialOrFail(lst));
    Reader r = makeReader(cfd.V);
    const std::string msg(100 << 10, 'm');  // two fit, the third does not
    std::vector<std::string> wantOut, wantErr;
    // 256 KiB hold two messages of 100 KiB. Messages 3 to 5 fail, and each uses up a number, so
    // the one stored later becomes 000006.
    for (int i = 1; i <= 5; ++i) {
      ASSERT_FALSE(writeFull(cfd.V, frame(msg)));
      std::string path = capturePath(out, i);
      if (i <= 2) {
        expectAck(r, msg, "AA");
        wantOut.push_back("saved " + path + "\n");
      } else {
        expectAck(r, msg, "AE");
        wantErr.push_back("write: write " + path +
                          ": No space left on device\n");
      }
    }
    // The failed writes must leave nothing behind, neither a numbered file nor a hidden one.
    EXPECT_EQ(dirNames(out),
              (std::vector<std::string>{"000001.hl7", "000002.hl7"}));
    // Room again: the next message is stored.
    ASSERT_FALSE(removeFile(capturePath(out, 1)));
    ASSERT_FALSE(removeFile(capturePath(out, 2)));
    ASSERT_FALSE(writeFull(cfd.V, frame(msg)));
    expectAck(r, msg, "AA");
    wantOut.push_back("saved " + capturePath(out, 6) + "\n");
    cfd.reset();
    lst.finish();
    EXPECT_EQ(lst.L.out(), wantOut);
    EXPECT_EQ(lst.L.err(), wantErr);
    EXPECT_EQ(dirNames(out), std::vector<std::string>{"000006.hl7"});
    EXPECT_EQ(testutil::readText(capturePath(out, 6)), msg);
    // Both modes use the same mount, so it is emptied for the next one.
    ASSERT_FALSE(removeFile(capturePath(out, 6)));
  }
}

}  // namespace
}  // namespace segsift

// Capture as a process of its own: stopped by signals, killed, restarted.
// These fork, so they run where no other thread of the test runs yet.
namespace segsift {
namespace {

using testutil::Fd;
using testutil::TempDir;

constexpr int64_t kSecond = 1'000'000'000;

// A capture process serving a listener made here; its output goes to files
// beside the output directory. Killed if still running at the end.
struct CaptureChild {
  // -1 while there is no process to wait for.
  int Pid = -1;
  int64_t Port = -1;
  std::string OutLog, ErrLog;

  // Starts it on dir; with fileSpare >= 0 the process may open only that
  // many descriptors beyond those it has at its start.
  void start(const std::string& dir, const std::string& logs,
             PendingMode mode = PendingMode::Unnamed, int fileSpare = -1) {
    // Made before the fork, so the port is known here and clients can connect before the child
    // accepts.
    FdResult l = listenTCP(0);
    ASSERT_FALSE(l.Err) << l.Err->Msg;
    Port = localPort(l.Fd);
    OutLog = logs + ".out";
    ErrLog = logs + ".err";
    // The start line looked for below must be this run's.
    (void)removeFile(OutLog);
    int fd = l.Fd;
    int64_t port = Port;
    Pid = testutil::forkChild(
        [&] {
          // What cmdCapture does before it serves.
          ignoreSigpipe();
          returnLargeBlocksAtOnce();
          setPendingMode(mode);
          if (fileSpare >= 0) testutil::lowerFileLimit(fileSpare + 4);
          CaptureOptions opt;
          opt.Out = dir;
          opt.Port = port;
          // With a listener given, serveCapture opens none of its own and uses the port only in
          // its start line.
          opt.ListenFd = fd;
          return serveCapture(opt);
        },
        OutLog, ErrLog);
    closeFd(fd);  // the child's copy is the one that listens
    ASSERT_GT(Pid, 0);
    // Signals sent before it has started would end it the default way.
    ASSERT_TRUE(testutil::waitFor([this] {
      // serveCapture prints this line after it has set up its signal handling, so once it is there
      // a signal leads to an orderly stop.
      return testutil::readText(OutLog).find("capturing") != std::string::npos;
    }));
  }
  // Waits up to nanos for the process to end; returns its status, or -1.
  int wait(int64_t nanos) {
    int st = testutil::waitChild(Pid, nanos);
    // A process that did not end in time keeps its Pid, so the destructor still kills it.
    if (st >= 0) Pid = -1;
    return st;
  }
  void kill() {
    testutil::killChild(Pid);
    Pid = -1;
  }
  ~CaptureChild() { kill(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(Port); }
};

// Numbered files of dir and their contents.
std::map<std::string, std::string> numberedFiles(const std::string& dir) {
  // A killed process may leave a pending file with a hidden name. Such files are passed over, as
  // no reader would take them for a message.
  std::map<std::string, std::string> files;
  for (const std::string& name : dirNames(dir)) {
    if (numbered(name)) files[name] = testutil::readText(dir + "/" + name);
  }
  return files;
}

// A process killed in the middle of a write must leave no numbered file that is cut short. The
// three rounds use one directory, so later ones also start beside the files of the earlier ones.
TEST(CaptureProcess, KillDuringALargeWriteLeavesNoPartialFile) {
  const size_t size = size_t{24} << 20;
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.Name);
    TempDir d;
    std::string out = d.path("out");
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      CaptureChild c;
      c.start(out, d.path("log"), m.Mode);
      std::atomic<bool> stop{false};
      std::thread sender([&] {
        FdResult conn = dialTCP(c.addr());
        ASSERT_FALSE(conn.Err) << conn.Err->Msg;
        Fd cfd(conn.Fd);
        Reader r = makeReader(cfd.V);
        // Each message is 24 MiB of one letter, so a stored file can be checked without knowing
        // which message it was. The sender stops by itself when the connection fails.
        for (int i = 0; !stop.load(); ++i) {
          std::string block =
              frame(std::string(size, static_cast<char>('a' + i % 26)));
          if (writeFull(cfd.V, block)) return;
          testutil::boundReads(r);
          if (readFrame(r).Err) return;
        }
      });
      // Kill it while it has a file open in the output directory.
      bool killed = false;
      int64_t until = monoNanos() + 20 * kSecond;
      while (!killed && monoNanos() < until) {
        for (const std::string& f : testutil::openFilesOf(c.Pid)) {
          // An open file below the output directory means that a message is being stored at this
          // moment.
          if (f.rfind(out + "/", 0) != 0) continue;
          testutil::signalChild(c.Pid, SIGKILL);
          killed = true;
          break;
        }
      }
      stop = true;
      // A process ended by a signal is reported as 128 plus its number, so SIGKILL gives 137.
      EXPECT_EQ(c.wait(10 * kSecond), 128 + SIGKILL);
      // Joined before the ASSERT below, which would leave the function; destroying a thread not
      // yet joined ends the process.
      sender.join();
      // A round in which no write was met has not tested anything, so it fails.
      ASSERT_TRUE(killed) << "no write seen";
      for (const auto& [name, text] : numberedFiles(out)) {
        SCOPED_TRACE(name);
        ASSERT_EQ(text.size(), size);
        EXPECT_EQ(text, std::string(size, text[0]));
      }
    }
  }
}

// One sender of the crash-and-restart test: its messages, how far the
// listener has acknowledged them, and which it acknowledged with AA.
struct Sender {
  std::vector<std::string> Msgs;
  // Stays between rounds. A message that was sent but not answered when the process died is sent
  // again in the next round.
  size_t Next = 0;
  std::set<size_t> Acked;
  int AE = 0;

  // Sends from the first message not acknowledged until the connection
  // fails or every message is acknowledged.
  void run(const std::string& addr) {
    FdResult conn = dialTCP(addr);
    // The process may already have been killed; the next round tries again.
    if (conn.Err) return;
    Fd cfd(conn.Fd);
    Reader r = makeReader(cfd.V);
    for (; Next < Msgs.size(); ++Next) {
      if (writeFull(cfd.V, frame(Msgs[Next]))) return;
      testutil::boundReads(r);
      FrameResult f = readFrame(r);
      if (f.Err) return;
      if (f.Payload.find("\rMSA|AA|") == std::string::npos) ++AE;
      Acked.insert(Next);
    }
  }
};

// Ten times the process is killed at a random moment while four senders are busy, and then started
// again on the same directory. The eleventh run is left to finish. No acknowledged message may be
// missing, and no stored file may change.
TEST(CaptureProcess, CrashAndRestartLoopLosesNoAcknowledgedMessage) {
  TempDir d;
  std::string out = d.path("out");
  std::random_device rd;
  unsigned seed = rd();
  // The seed differs from run to run, so it is traced; with it the same waiting times can be drawn
  // again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<Sender> senders(4);
  std::set<std::string> sent;
  for (size_t k = 0; k < senders.size(); ++k) {
    for (size_t i = 0; i < 500; ++i) {
      // Sender and index make each message unique, which the sets below rely on. The lengths jump
      // about between 0 and 59999 bytes, for example 3352 for index 8.
      std::string msg = "MSH|^~\\&|S" + std::to_string(k) + "|F||||||" +
                        std::to_string(k) + "-" + std::to_string(i) + "|P\r" +
                        std::string((i * 7919) % 60000, 'x');
      senders[k].Msgs.push_back(msg);
      sent.insert(msg);
    }
  }
  std::map<std::string, std::string> before;
  for (int round = 0; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CaptureChild c;
    c.start(out, d.path("log"));
    std::vector<std::thread> ts;
    ts.reserve(senders.size());
    for (Sender& s : senders) {
      ts.emplace_back([&s, &c] { s.run(c.addr()); });
    }
    // The order differs by round. A kill comes while the senders run and makes their connections
    // fail, which ends them. In the last round they are joined first, so that all is sent before
    // the stop.
    if (round < 10) {
      sleepNanos(std::uniform_int_distribution<int64_t>(20, 150)(rng) *
                 1'000'000);
      c.kill();
    }
    for (std::thread& t : ts)
      t.join();
    if (round == 10) {
      testutil::signalChild(c.Pid, SIGTERM);
      EXPECT_EQ(c.wait(10 * kSecond), 0);
    }
    std::map<std::string, std::string> now = numberedFiles(out);
    // A name, once given, keeps its message.
    for (const auto& [name, text] : before) {
      // Compared with the round before: a restart must neither remove a numbered file nor give its
      // name to another message.
      ASSERT_EQ(now.count(name), 1u) << name;
      EXPECT_EQ(now[name], text) << name;
    }
    for (const auto& [name, text] : now) {
      // A file cut short or mixed from two messages would equal none of those sent.
      EXPECT_EQ(sent.count(text), 1u) << name << " is no message sent";
    }
    before = now;
  }
  std::set<std::string> stored;
  for (const auto& [name, text] : before)
    stored.insert(text);
  for (const Sender& s : senders) {
    EXPECT_EQ(s.Next, s.Msgs.size());
    EXPECT_EQ(s.AE, 0);
    for (size_t i : s.Acked) {
      EXPECT_EQ(stored.count(s.Msgs[i]), 1u) << "acknowledged, not stored";
    }
  }
  // Compared as sets, because a message may be stored twice: if the process dies after storing it
  // but before the ACK, the sender sends it again.
  EXPECT_EQ(stored, sent);
}

// A stop lets a block that is under way finish. It is stored and answered before the process ends.
TEST(CaptureProcess, StopStoresAndAnswersABlockJustSent) {
  TempDir d;
  std::string out = d.path("out");
  CaptureChild c;
  c.start(out, d.path("log"));
  FdResult conn = dialTCP(c.addr());
  ASSERT_FALSE(conn.Err) << conn.Err->Msg;
  Fd cfd(conn.Fd);
  const std::string msg = "MSH|^~\\&|S|F|R|G|T||ADT|BIG|P|2.5\r" +
                          std::string(size_t{16} << 20, 'b');
  ASSERT_FALSE(writeFull(cfd.V, frame(msg)));
  // Writing has returned, but the process may still be reading the 16 MiB or storing them when the
  // signal arrives.
  testutil::signalChild(c.Pid, SIGTERM);
  Reader r = makeReader(cfd.V);
  expectAck(r, msg, "AA");
  // The client keeps its connection open. The handler leaves by itself after this ACK because the
  // process is stopping, so the exit is clean and needs no close from here.
  EXPECT_EQ(c.wait(10 * kSecond), 0);
  EXPECT_EQ(numberedFiles(out),
            (std::map<std::string, std::string>{{"000001.hl7", msg}}));
  EXPECT_EQ(testutil::readText(c.ErrLog), "");
}

// Two connections meet the stop in different states. The idle one is closed at once; the one
// inside a block is waited for until the grace is over and then dropped.
TEST(CaptureProcess, StopDropsABlockThatNeverCompletes) {
  TempDir d;
  std::string out = d.path("out");
  CaptureChild c;
  c.start(out, d.path("log"));
  FdResult idle = dialTCP(c.addr());
  ASSERT_FALSE(idle.Err) << idle.Err->Msg;
  Fd idleFd(idle.Fd);
  FdResult part = dialTCP(c.addr());
  ASSERT_FALSE(part.Err) << part.Err->Msg;
  Fd partFd(part.Fd);
  ASSERT_FALSE(writeFull(partFd.V, "\x0BMSH|^~\\&|never ends"));
  // Both connections served (listener, two pipes of two ends, two sockets).
  ASSERT_TRUE(testutil::waitFor([&] {
    int sockets = 0;
    for (const std::string& f : testutil::openFilesOf(c.Pid))
      sockets += f.rfind("socket:", 0) == 0;
    return sockets == 3;
  }));
  sleepNanos(100'000'000);  // the partial block has been read
  int64_t t0 = monoNanos();
  testutil::signalChild(c.Pid, SIGTERM);
  // The connection between blocks is closed at once.
  Reader ir = makeReader(idleFd.V);
  // The deadline only keeps the test from hanging; the time allowed for the close is checked
  // below.
  ir.Deadline = monoNanos() + 2 * kSecond;
  FrameResult gone = readFrame(ir);
  ASSERT_TRUE(gone.Err);
  EXPECT_EQ(gone.Err->Kind, ErrorKind::EndOfStream);
  EXPECT_LT(monoNanos() - t0, kSecond);
  // The block under way is given its grace, then dropped unanswered.
  EXPECT_EQ(c.wait(15 * kSecond), 0);
  int64_t took = monoNanos() - t0;
  // The process must use the whole grace for the unfinished block, with 100 ms of tolerance, and
  // must then end soon after it.
  EXPECT_GE(took, kStopGraceNanos - 100'000'000);
  EXPECT_LT(took, kStopGraceNanos + 3 * kSecond);
  Reader pr = makeReader(partFd.V);
  testutil::boundReads(pr);
  FrameResult none = readFrame(pr);
  ASSERT_TRUE(none.Err);
  EXPECT_NE(none.Err->Kind, ErrorKind::TimedOut);
  EXPECT_EQ(numberedFiles(out), (std::map<std::string, std::string>{}));
  // A block cut off by the end of the grace is no failure of the connection, so nothing is
  // reported.
  EXPECT_EQ(testutil::readText(c.ErrLog), "");
}

// While the process waits for an unfinished block, a second stop signal ends the waiting. SIGTERM
// and SIGINT count alike, in either order.
TEST(CaptureProcess, SecondSignalEndsAtOnce) {
  struct Case {
    int first, second;
  };
  const Case cases[] = {
      {SIGTERM, SIGTERM}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::to_string(cs.first) + " then " +
                 std::to_string(cs.second));
    TempDir d;
    CaptureChild c;
    c.start(d.path("out"), d.path("log"));
    FdResult part = dialTCP(c.addr());
    ASSERT_FALSE(part.Err) << part.Err->Msg;
    Fd partFd(part.Fd);
    // The unfinished block keeps its handler alive, so after the first signal there is something
    // to wait for.
    ASSERT_FALSE(writeFull(partFd.V, "\x0BMSH|^~\\&|never ends"));
    sleepNanos(200'000'000);
    testutil::signalChild(c.Pid, cs.first);
    // Gives the process time to take the first signal and start waiting, so the next one counts as
    // the second.
    sleepNanos(200'000'000);
    int64_t t0 = monoNanos();
    testutil::signalChild(c.Pid, cs.second);
    // Status 1 tells a wait that was cut short from a complete stop, which gives 0.
    EXPECT_EQ(c.wait(10 * kSecond), 1);
    EXPECT_LT(monoNanos() - t0, kSecond);
    EXPECT_EQ(numberedFiles(d.path("out")),
              (std::map<std::string, std::string>{}));
  }
}

// Accepting fails while descriptors are short. The loop must then pause, report nothing, and go on
// when some are free again.
TEST(CaptureProcess, OutOfDescriptorsAcceptingWaitsAndRecovers) {
  TempDir d;
  CaptureChild c;
  // Room for a few connections and nothing more.
  c.start(d.path("out"), d.path("log"), PendingMode::Unnamed, 3);
  std::vector<std::unique_ptr<Fd>> held;
  // All ten can connect, though the process accepts only a few, because the system completes
  // connections that wait at the listener.
  for (int i = 0; i < 10; ++i) {
    FdResult conn = dialTCP(c.addr());
    ASSERT_FALSE(conn.Err) << conn.Err->Msg;
    held.push_back(std::make_unique<Fd>(conn.Fd));
  }
  sleepNanos(200'000'000);  // accepting now fails for want of descriptors
  // Measures processor time and not elapsed time: over two seconds a pausing loop uses next to
  // none.
  int64_t cpu0 = testutil::cpuNanosOf(c.Pid);
  sleepNanos(2 * kSecond);
  int64_t cpu = testutil::cpuNanosOf(c.Pid) - cpu0;
  // Accepting again at once would keep a processor busy all the time.
  EXPECT_LT(cpu, 300'000'000) << "accepting spins";
  held.clear();  // handlers end and give their descriptors back
  FdResult conn = dialTCP(c.addr());
  ASSERT_FALSE(conn.Err) << conn.Err->Msg;
  Fd cfd(conn.Fd);
  Reader r = makeReader(cfd.V);
  ASSERT_FALSE(writeFull(cfd.V, frame("MSH|^~\\&|after")));
  expectAck(r, "MSH|^~\\&|after", "AA");
  testutil::signalChild(c.Pid, SIGTERM);
  EXPECT_EQ(c.wait(10 * kSecond), 0);
  // Failed accepts are tried again without a line being printed.
  EXPECT_EQ(testutil::readText(c.ErrLog), "");
}

}  // namespace
}  // namespace segsift

namespace segsift {
namespace {

using testutil::Ctx;
using testutil::Fd;
using testutil::Lines;
using testutil::TempDir;
using testutil::tenSeconds;

// Settings that make a test listener speak TLS, its handshakes bounded by
// handshakeNanos.
std::function<void(CaptureShared&)> withTls(
    TlsContext* ctx, int64_t handshakeNanos = kHandshakeNanos) {
  // Only the pointer is kept, so the context must outlive the Listener. The tests therefore make
  // their contexts first.
  return [ctx, handshakeNanos](CaptureShared& s) {
    s.Tls = ctx;
    s.HandshakeNanos = handshakeNanos;
  };
}

// A TLS client of a listener, trusting the test CA; Err is set when the
// handshake failed.
struct TlsClient {
  Conn C;
  MaybeError Err;
  std::string Local;  // the client's address as the listener names it
  TlsClient(TlsContext* ctx, const std::string& addr) {
    FdResult d = dialTCP(addr);
    EXPECT_FALSE(d.Err);
    // Taken before the handshake, so the address is known also when that fails.
    Local = "127.0.0.1:" + std::to_string(localPort(d.Fd));
    ConnResult t = connectTls(ctx, d.Fd, "localhost", tenSeconds());
    Err = t.Err;
    // After a failed handshake the plain descriptor is kept, so the destructor has a connection to
    // close either way.
    C = t.Err ? Conn{d.Fd, nullptr} : t.C;
  }
  // A copy would close the same connection a second time.
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient() { closeConn(C); }
};

TEST(Capture, TlsStoresEveryByte) {
  // Without this, writing to a connection that the other side has closed could end the test
  // process by SIGPIPE instead of returning an error.
  ignoreSigpipe();
  std::string big = "MSH|^~\\&|BIG\r";
  while (big.size() < (size_t{10} << 20)) {
    // The bytes after the number are no valid UTF-8, so any conversion on the way would change the
    // stored text.
    big += "OBX|" + std::to_string(big.size()) + "|\xE9\x80\xFF\r";
  }
  // The literals are broken wherever a letter from A to F follows an escape, as in "che" after
  // \xE8, because it would be read as another hex digit. The second message uses the byte 0x80 as
  // its field separator.
  const std::string payloads[] = {
      "MSH|^~\\&|M\xFCller|Cr\xE8"
      "che|RCV|RF|T||ADT^A01|L1|P|2.5\rPID|1",
      "MSH\x80^~\\&\x80S\x80"
      "F\x80R\x80G\x80T\x80\x80"
      "ADT\x80"
      "D1\x80P",
      big,
  };
  TempDir d;
  Ctx server(testutil::serverTls("server.pem", "server.key"));
  Ctx client(testutil::clientTls());
  Listener lst(d.Root, 1, withTls(server.V));
  {
    TlsClient c(client.V, lst.addr());
    ASSERT_FALSE(c.Err) << c.Err->Msg;
    Reader r = makeReader(c.C);
    for (const std::string& p : payloads) {
      ASSERT_FALSE(writeConn(c.C, frame(p)));
      expectAck(r, p, "AA");
    }
    // The client goes without close_notify: an end like any other.
    shutdownWrite(c.C.Fd);
    // Called while c still exists, so the handler meets the bare end of the stream before c closes
    // the connection.
    lst.finish();
  }
  EXPECT_EQ(lst.L.err(), std::vector<std::string>{});
  ASSERT_EQ(lst.L.out().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    std::string path = capturePath(d.Root, static_cast<int64_t>(i + 1));
    // Compared inside EXPECT_TRUE, which prints the path and not 10 MiB of text when it fails.
    EXPECT_TRUE(testutil::readText(path) == payloads[i]) << path;
  }
}

// Client certificates are demanded only when a client CA is set; without one they may be missing
// or given. A refused client has nothing stored and leaves one line with its address and the
// reason.
TEST(Capture, TlsClientCertificates) {
  struct Case {
    std::string name;
    std::string clientCA;    // asked of every client when set
    std::string clientCert;  // names the key too; empty for none
    std::string wantErr;     // after 'tls: ADDR: '; empty: stored
  };
  const Case cases[] = {
      {"not asked", "", "", ""},
      {"not asked, given anyway", "", "client", ""},
      {"accepted", "ca.pem", "client", ""},
      {"none given", "ca.pem", "", "peer did not return a certificate"},
      {"from another CA", "ca.pem", "other-client",
       "certificate verify failed: unable to get local issuer certificate"},
  };
  ignoreSigpipe();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    Ctx server(testutil::serverTls("server.pem", "server.key", c.clientCA));
    Ctx client(c.clientCert.empty()
                   ? testutil::clientTls()
                   : testutil::clientTls(c.clientCert + ".pem",
                                         c.clientCert + ".key"));
    Listener lst(d.Root, 1, withTls(server.V));
    std::string local;
    {
      TlsClient t(client.V, lst.addr());
      ASSERT_FALSE(t.Err) << t.Err->Msg;
      local = t.Local;
      Reader r = makeReader(t.C);
      r.Deadline = tenSeconds();
      // Under TLS 1.3 a refusal comes after the client's handshake: at the
      // write, or at the read of the ACK.
      MaybeError err = writeConn(t.C, frame("MSH|^~\\&|m"));
      // When the write has already failed, its error takes the place of the ACK, so both ways of
      // being refused are checked by the same lines.
      FrameResult f = err ? FrameResult{"", err} : readFrame(r);
      EXPECT_EQ(!f.Err, c.wantErr.empty());
      if (f.Err) {
        EXPECT_EQ(f.Err->Kind, ErrorKind::Tls) << f.Err->Msg;
      }
    }
    // Reached only after the client has closed its connection at the end of the scope above.
    lst.finish();
    if (c.wantErr.empty()) {
      EXPECT_EQ(lst.L.err(), std::vector<std::string>{});
      EXPECT_EQ(testutil::readText(d.path("000001.hl7")), "MSH|^~\\&|m");
      continue;
    }
    EXPECT_EQ(lst.L.err(), std::vector<std::string>{"tls: " + local + ": " +
                                                    c.wantErr + "\n"});
    EXPECT_EQ(lst.L.out(), std::vector<std::string>{});
    EXPECT_EQ(dirNames(d.Root), std::vector<std::string>{});
  }
}

// A client that connects and says nothing must not keep others waiting: handshakes run on the
// handlers' threads, not in the accept loop. It is closed when its time is over.
TEST(Capture, SilentTlsPeerIsDroppedAndOthersServed) {
  ignoreSigpipe();
  TempDir d;
  Ctx server(testutil::serverTls("server.pem", "server.key"));
  Ctx client(testutil::clientTls());
  const int64_t bound = 300'000'000;  // 300 ms
  Listener lst(d.Root, 2, withTls(server.V, bound));
  // Before the listener can have accepted, so before its bound starts.
  int64_t start = monoNanos();
  FdResult silent = dialTCP(lst.addr());
  ASSERT_FALSE(silent.Err);
  Fd silentFd(silent.Fd);
  std::string silentAddr = "127.0.0.1:" + std::to_string(localPort(silent.Fd));
  {
    TlsClient t(client.V, lst.addr());
    ASSERT_FALSE(t.Err) << t.Err->Msg;
    Reader r = makeReader(t.C);
    ASSERT_FALSE(writeConn(t.C, frame("MSH|^~\\&|served")));
    expectAck(r, "MSH|^~\\&|served", "AA");
  }
  // The listener ends the silent connection once the bound has passed.
  Reader sr = makeReader(silentFd.V);
  testutil::boundReads(sr);
  // Reads raw bytes, as no block is expected. The call returns when the listener closes the
  // connection.
  MaybeError err = fillReader(sr);
  int64_t took = monoNanos() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Kind, ErrorKind::EndOfStream) << err->Msg;
  EXPECT_GE(took, bound);
  lst.finish();
  EXPECT_EQ(lst.L.err(),
            std::vector<std::string>{"tls: " + silentAddr +
                                     ": handshake not finished in time\n"});
  EXPECT_EQ(lst.L.out(),
            std::vector<std::string>{"saved " + d.path("000001.hl7") + "\n"});
}

// Each side may meet a peer that speaks the other protocol. Both cases must end at once, with a
// line that says what was wrong and from which address.
TEST(Capture, WrongProtocolIsSaidPlainly) {
  struct Case {
    std::string name;
    bool tlsListener;
    std::string wantErr;  // ADDR for the client's address
  };
  const Case cases[] = {
      {"plain client, TLS listener", true,
       "tls: ADDR: client sent plain MLLP to a TLS listener\n"},
      {"TLS client, plain listener", false,
       "read: read ADDR: client speaks TLS; capture needs -tls-cert and "
       "-tls-key to serve it\n"},
  };
  ignoreSigpipe();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    Ctx server(testutil::serverTls("server.pem", "server.key"));
    Ctx client(testutil::clientTls());
    // Without a context the Listener speaks plain MLLP, so one helper sets up both rows.
    Listener lst(d.Root, 1, withTls(c.tlsListener ? server.V : nullptr));
    std::string local;
    if (c.tlsListener) {
      FdResult conn = dialTCP(lst.addr());
      ASSERT_FALSE(conn.Err);
      Fd cfd(conn.Fd);
      local = "127.0.0.1:" + std::to_string(localPort(cfd.V));
      ASSERT_FALSE(writeFull(cfd.V, frame("MSH|^~\\&|plain")));
      Reader r = makeReader(cfd.V);
      testutil::boundReads(r);
      // The TLS listener answers the plain client with a TLS record before it closes, so there are
      // bytes to read.
      ASSERT_FALSE(fillReader(r));
      EXPECT_TRUE(startsTlsRecord(std::string_view(r.Buf.data(), r.End)));
    } else {
      TlsClient t(client.V, lst.addr());
      local = t.Local;
      ASSERT_TRUE(t.Err);
      // The plain listener recognises the start of a TLS handshake and closes, which the client
      // sees as a handshake broken off.
      EXPECT_EQ(t.Err->Msg,
                lst.addr() + ": connection closed during the handshake");
    }
    lst.finish();
    std::string want = c.wantErr;
    want.replace(want.find("ADDR"), 4, local);
    EXPECT_EQ(lst.L.err(), std::vector<std::string>{want});
    EXPECT_EQ(dirNames(d.Root), std::vector<std::string>{});
  }
}

TEST(Capture, StopEndsAnIdleTlsConnection) {
  ignoreSigpipe();
  TempDir d;
  Ctx server(testutil::serverTls("server.pem", "server.key"));
  Ctx client(testutil::clientTls());
  PipeResult notice = makePipe();
  ASSERT_FALSE(notice.Err);
  // These own both ends of the pipe. Made before the Listener, they stay open until its handlers
  // have ended.
  Fd noticeRead(notice.Read), noticeWrite(notice.Write);
  Listener lst(d.Root, 1, [&](CaptureShared& s) {
    s.Tls = server.V;
    s.Stop.Fd = notice.Read;
  });
  TlsClient t(client.V, lst.addr());
  ASSERT_FALSE(t.Err) << t.Err->Msg;
  Reader r = makeReader(t.C);
  ASSERT_FALSE(writeConn(t.C, frame("MSH|^~\\&|before")));
  expectAck(r, "MSH|^~\\&|before", "AA");
  // The handler is back in its wait for the next block when the stop comes
  // (without the stop it would wait there until the client gives up).
  sleepNanos(200'000'000);
  // The same order as in serveCapture: the end of the grace and the flag are set before the byte
  // is written, so a handler woken by it finds both.
  lst.S.Stop.GraceEnd.store(monoNanos());
  lst.S.Stopping.store(true);
  putByte(notice.Write);
  testutil::boundReads(r);
  FrameResult f = readFrame(r);
  ASSERT_TRUE(f.Err);
  EXPECT_EQ(f.Err->Kind, ErrorKind::EndOfStream) << f.Err->Msg;
  lst.finish();
  // An end caused by the stop is not reported, just like a peer that closed.
  EXPECT_EQ(lst.L.err(), std::vector<std::string>{});
  EXPECT_EQ(lst.L.out(),
            std::vector<std::string>{"saved " + d.path("000001.hl7") + "\n"});
}

// Forty TLS connections run at the same time over one server and one client context, each with a
// client certificate. All 200 messages must be answered and stored unchanged.
TEST(Capture, ManyTlsConnectionsAtOnce) {
  ignoreSigpipe();
  const int conns = 40, perConn = 5;
  TempDir d;
  Ctx server(testutil::serverTls("server.pem", "server.key", "ca.pem"));
  Ctx client(testutil::clientTls("client.pem", "client.key"));
  Listener lst(d.Root, conns, withTls(server.V));
  std::atomic<int> acked{0};
  std::vector<std::thread> clients;
  clients.reserve(conns);
  for (int k = 0; k < conns; ++k) {
    clients.emplace_back([&, k] {
      TlsClient t(client.V, lst.addr());
      ASSERT_FALSE(t.Err) << t.Err->Msg;
      Reader r = makeReader(t.C);
      for (int i = 0; i < perConn; ++i) {
        std::string msg =
            "MSH|^~\\&|c" + std::to_string(k) + "|m" + std::to_string(i);
        ASSERT_FALSE(writeConn(t.C, frame(msg)));
        testutil::boundReads(r);
        FrameResult f = readFrame(r);
        ASSERT_FALSE(f.Err) << f.Err->Msg;
        acked.fetch_add(1);
      }
    });
  }
  for (std::thread& t : clients)
    t.join();
  lst.finish();
  EXPECT_EQ(acked.load(), conns * perConn);
  EXPECT_EQ(lst.L.err(), std::vector<std::string>{});
  std::multiset<std::string> contents, sent;
  // Reads whatever names are there. Only the contents are compared, since the order among the
  // connections is open.
  for (const std::string& name : dirNames(d.Root)) {
    contents.insert(testutil::readText(d.path(name)));
  }
  for (int k = 0; k < conns; ++k) {
    for (int i = 0; i < perConn; ++i) {
      sent.insert("MSH|^~\\&|c" + std::to_string(k) + "|m" + std::to_string(i));
    }
  }
  EXPECT_EQ(contents, sent);
}

}  // namespace
}  // namespace segsift
