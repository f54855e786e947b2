#pragma once

// Descriptor and socket helpers for tests and fuzz targets: a descriptor
// closed at the end of its scope, a connected socket pair, the port a
// listener made on port 0 got, a bounded wait for reads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "error.h"
#include "os/os.h"

namespace segsift::testutil {

// A descriptor closed when it goes out of scope.
struct Fd {
  int V = -1;
  Fd() = default;
  explicit Fd(int v) : V(v) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    closeFd(V);
    V = -1;
  }
};

struct [[nodiscard]] PairResult {
  int A = -1;
  int B = -1;
  MaybeError Err;
};

// Makes a connected pair of stream sockets (both close-on-exec).
inline PairResult makeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return PairResult{-1, -1, sysError("socketpair", "", errno)};
  }
  return PairResult{fds[0], fds[1], std::nullopt};
}

// Returns the local port a socket is bound to, or -1 when it cannot be read;
// lets a listener made on port 0 be found.
inline int64_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return -1;
  }
  if (ss.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  return -1;
}

// Reads a reply with a bounded wait so that a missing one fails the test
// instead of hanging it.
inline void boundReads(Reader& r) {
  r.Deadline = monoNanos() + int64_t{10} * 1'000'000'000;
}

}  // namespace segsift::testutil
