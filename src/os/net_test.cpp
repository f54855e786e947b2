#include "os/os.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "os/test_net.h"

namespace segsift {
namespace {

using testutil::Fd;
using testutil::localPort;
using testutil::makeSocketPair;
using testutil::PairResult;

constexpr int64_t kMs = 1'000'000;

void onSignal(int) {}

TEST(Net, InterruptedConnectIsWaitedFor) {
  // A listener with a backlog of 0 holds one connection waiting to be
  // accepted; the next connect hangs until that one is taken. Signals
  // without SA_RESTART interrupt the dialing thread meanwhile: a connect
  // that was started again would fail with "Operation already in progress".
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  FdResult l = listenTCP(0, 0);
  ASSERT_FALSE(l.Err) << l.Err->Msg;
  std::string addr = "127.0.0.1:" + std::to_string(localPort(l.Fd));
  FdResult first = dialTCP(addr, 2'000'000'000);
  ASSERT_FALSE(first.Err) << first.Err->Msg;

  std::atomic<bool> done{false};
  FdResult second;
  std::thread t([&] {
    second = dialTCP(addr, 10'000'000'000);
    done = true;
  });
  pthread_t dialer = t.native_handle();
  // Interrupt for a while, then make room by accepting the first one.
  int64_t until = monoNanos() + 300'000'000;
  while (!done.load() && monoNanos() < until) {
    pthread_kill(dialer, SIGUSR1);
    sleepNanos(5'000'000);
  }
  FdResult a = acceptConn(l.Fd);
  EXPECT_FALSE(a.Err);
  while (!done.load() && monoNanos() < until + 5'000'000'000) {
    pthread_kill(dialer, SIGUSR1);
    sleepNanos(5'000'000);
  }
  t.join();
  EXPECT_FALSE(second.Err) << second.Err->Msg;
  closeFd(second.Fd);
  closeFd(a.Fd);
  closeFd(first.Fd);
  closeFd(l.Fd);
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(Net, AcceptWithoutDescriptorsIsOutOfResources) {
  FdResult l = listenTCP(0);
  ASSERT_FALSE(l.Err) << l.Err->Msg;
  FdResult c =
      dialTCP("127.0.0.1:" + std::to_string(localPort(l.Fd)), 2'000'000'000);
  ASSERT_FALSE(c.Err) << c.Err->Msg;
  // With the lowest free descriptor as the limit, the waiting connection
  // has no number to take.
  int lowest = dup(l.Fd);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit small = old;
  small.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  FdResult refused = acceptConn(l.Fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(refused.Err->Msg, "accept: Too many open files");
  EXPECT_EQ(refused.Err->Kind, ErrorKind::OutOfResources);
  EXPECT_EQ(refused.Fd, -1);
  // The connection still waits, and is taken once there is room.
  FdResult a = acceptConn(l.Fd);
  EXPECT_FALSE(a.Err) << a.Err->Msg;
  closeFd(a.Fd);
  closeFd(c.Fd);
  closeFd(l.Fd);
}

TEST(Net, DialAddresses) {
  struct Case {
    std::string addr;
    std::string want;
  };
  const Case cases[] = {
      {"::1:5000", "connect ::1:5000: a host with a colon must be in brackets"},
      {"fe80::1:80",
       "connect fe80::1:80: a host with a colon must be in brackets"},
      {"localhost", "connect localhost: missing port"},
      {"[::1:5000", "connect [::1:5000: missing ']'"},
      {"localhost:70000", "connect localhost:70000: bad port"},
      {"localhost:-1", "connect localhost:-1: bad port"},
      {"localhost:", "connect localhost:: bad port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    FdResult r = dialTCP(c.addr);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Msg, c.want);
    EXPECT_EQ(r.Fd, -1);
  }
}

TEST(Net, DialNoListener) {
  FdResult l = listenTCP(0);
  ASSERT_FALSE(l.Err);
  int64_t port = localPort(l.Fd);
  closeFd(l.Fd);  // nothing listens there now
  std::string addr = "127.0.0.1:" + std::to_string(port);
  FdResult r = dialTCP(addr);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Msg, "connect " + addr + ": Connection refused");
}

TEST(Net, DialTimesOut) {
  // With a backlog of 0 the system keeps one connection waiting to be
  // accepted and lets later ones hang unanswered.
  FdResult l = listenTCP(0, 0);
  ASSERT_FALSE(l.Err) << l.Err->Msg;
  Fd lf(l.Fd);
  std::string addr = "127.0.0.1:" + std::to_string(localPort(l.Fd));
  std::deque<Fd> held;
  MaybeError failed;
  int64_t took = 0;
  for (int i = 0; i < 4 && !failed; ++i) {
    int64_t start = monoNanos();
    FdResult r = dialTCP(addr, 200 * kMs);
    took = monoNanos() - start;
    if (r.Err) {
      failed = r.Err;
    } else {
      held.emplace_back(r.Fd);
    }
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Msg, "connect " + addr + ": timed out");
  EXPECT_EQ(failed->Kind, ErrorKind::TimedOut);
  EXPECT_GE(took, 200 * kMs);
}

TEST(Net, Listen) {
  struct Case {
    int64_t port;
    std::string want;
  };
  const Case cases[] = {
      {70000, "listen :70000: bad port"},
      {-1, "listen :-1: bad port"},
      {65536, "listen :65536: bad port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    FdResult r = listenTCP(c.port);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Msg, c.want);
  }
  FdResult a = listenTCP(0);
  ASSERT_FALSE(a.Err);
  Fd af(a.Fd);
  int64_t port = localPort(a.Fd);
  EXPECT_GT(port, 0);
  FdResult b = listenTCP(port);
  ASSERT_TRUE(b.Err);
  EXPECT_EQ(b.Err->Msg,
            "listen :" + std::to_string(port) + ": Address already in use");
}

TEST(Net, ListenerTakesIPv4AndIPv6) {
  FdResult l = listenTCP(0);
  ASSERT_FALSE(l.Err);
  Fd lf(l.Fd);
  std::string port = std::to_string(localPort(l.Fd));
  struct Case {
    std::string addr;
    std::vector<std::string> wantPeerPrefix;  // how the listener may see it
  };
  // localhost names IPv4 or IPv6 loopback, whichever the resolver gives
  // first; either must reach the one listener.
  const Case cases[] = {
      {"127.0.0.1:" + port, {"127.0.0.1:"}},
      {"localhost:" + port, {"127.0.0.1:", "[::1]:"}},
      {"[::1]:" + port, {"[::1]:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    FdResult r = dialTCP(c.addr);
    if (r.Err && c.addr[0] == '[') {
      GTEST_SKIP() << "no IPv6 loopback: " << r.Err->Msg;
    }
    ASSERT_FALSE(r.Err) << r.Err->Msg;
    Fd cf(r.Fd);
    FdResult a = acceptConn(lf.V);
    ASSERT_FALSE(a.Err);
    Fd sf(a.Fd);
    std::string peer = peerAddress(sf.V);
    EXPECT_TRUE(std::any_of(
        c.wantPeerPrefix.begin(), c.wantPeerPrefix.end(),
        [&](const std::string& want) { return peer.rfind(want, 0) == 0; }))
        << peer;
    ASSERT_FALSE(writeFull(cf.V, "ping"));
    Reader rd = makeReader(sf.V);
    testutil::boundReads(rd);
    std::string got;
    while (got.size() < 4) {
      ASSERT_FALSE(fillReader(rd));
      got.append(rd.Buf, rd.Pos, rd.End - rd.Pos);
      rd.Pos = rd.End;
    }
    EXPECT_EQ(got, "ping");
  }
}

TEST(Net, WriteToAPeerThatHasGone) {
  ignoreSigpipe();
  PairResult p = makeSocketPair();
  ASSERT_FALSE(p.Err);
  Fd a(p.A);
  closeFd(p.B);
  MaybeError err = writeFull(a.V, "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Msg, "write: Broken pipe");
}

}  // namespace
}  // namespace segsift
