#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "os/os.h"

namespace segsift {
namespace {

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

}  // namespace
}  // namespace segsift
