/*
 * Turns SIGINT and SIGTERM into bytes on a pipe, so that ordinary code can wait for them like any
 * other input. catchStopSignals stores the write end in a global before it installs the handler,
 * so the first signal already finds it. The handler only writes a byte; waitReadable and takeByte
 * serve the reading side.
 */
#include "os/os.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace segsift {
namespace {

// The write end of the pipe that the stop signals write to.
volatile sig_atomic_t gStopWriteFd = -1;

void onStopSignal(int sig) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  char b = static_cast<char>(sig);
  // A full pipe already tells of enough signals. A (void) cast does not
  // silence glibc's unused-result warning under _FORTIFY_SOURCE.
  if (gStopWriteFd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(gStopWriteFd, &b, 1);
  }
  errno = saved;
}

}  // namespace

PipeResult makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return PipeResult{-1, -1, sysError("pipe", "", errno)};
  }
  return PipeResult{fds[0], fds[1], std::nullopt};
}

FdResult catchStopSignals() {
  PipeResult p = makePipe();
  if (p.Err) return FdResult{-1, p.Err};
  ::fcntl(p.Write, F_SETFL, O_NONBLOCK);
  ::fcntl(p.Read, F_SETFL, O_NONBLOCK);
  gStopWriteFd = p.Write;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  // poll still fails with EINTR despite SA_RESTART, hence the retry in waitReadable.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      return FdResult{-1, sysError("sigaction", "", errno)};
    }
  }
  return FdResult{p.Read, std::nullopt};
}

bool waitReadable(int fd, int64_t nanos) {
  int64_t until = nanos < 0 ? 0 : monoNanos() + nanos;
  for (;;) {
    int ms = -1;
    if (nanos >= 0) {
      int64_t left = until - monoNanos();
      if (left < 0) left = 0;
      // Rounds up, so 1 ns left waits 1 ms and 1500000 ns waits 2 ms; rounding down would spin
      // with zero timeouts.
      int64_t m = (left + 999999) / 1000000;
      ms = m > INT_MAX ? INT_MAX : static_cast<int>(m);
    }
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, ms);
    // A hang-up or error counts too; takeByte then finds no byte and returns false.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
    if (rc == 0 && (nanos < 0 || monoNanos() >= until)) return false;
  }
}

bool takeByte(int fd) {
  // Polling first keeps the read from blocking on an empty blocking descriptor.
  if (!waitReadable(fd, 0)) return false;
  char b = 0;
  for (;;) {
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void putByte(int fd) {
  char b = 1;
  while (::write(fd, &b, 1) < 0 && errno == EINTR) {
  }
}

void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

void exitNow(int status) {
  outFlush();
  ::_exit(status);
}

}  // namespace segsift
