/*
 * Opens, accepts and dials TCP connections and moves bytes over them, returning failures as values
 * that carry a message and, in some cases, a kind. A descriptor from listenTCP, acceptConn or
 * dialTCP belongs to the caller, who can wrap it with makeReader, refill through fillReader and
 * send with writeFull or writeBounded. Time limits become absolute monoNanos deadlines, so a wait
 * cut short by a signal is repeated without stretching the limit. Read and write errors name the
 * peer by asking the socket, which can change errno, so errno is saved first.
 */
#include "os/os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string>

namespace segsift {
namespace {

constexpr size_t kReaderBufferSize = 4096;

// Request-reply traffic of small blocks: waiting to coalesce only adds delay.
void setNoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Gives 'host:port', with brackets around an IPv6 host, and an empty string for other address
// families; netOp relies on that to leave the address out.
std::string formatAddress(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (!inet_ntop(AF_INET, &in->sin_addr, host, sizeof host)) return "";
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host)) return "";
    std::string h(host);
    // A v4 peer on a dual-stack socket reads as ::ffff:a.b.c.d; show a.b.c.d.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && h.rfind("::ffff:", 0) == 0) {
      return h.substr(7) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    return "[" + h + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

// 'op ADDR' for error texts, or 'op' alone when the address is gone.
std::string netOp(std::string_view op, int fd) {
  std::string text(op);
  std::string addr = peerAddress(fd);
  if (!addr.empty()) {
    text += ' ';
    text += addr;
  }
  return text;
}

// Milliseconds for poll until deadline (a monoNanos time), rounded up so
// that poll never wakes before it; -1 (no bound) for deadline 0.
int pollMillis(int64_t deadline) {
  if (deadline == 0) return -1;
  int64_t left = deadline - monoNanos();
  if (left <= 0) return 0;
  // 1 ns left gives 1 ms and 1500000 ns gives 2 ms; plain division would give 0 for the first and
  // make the caller spin until the deadline.
  int64_t ms = (left + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Returns the monoNanos time nanos from now, or 0 (no bound) when nanos is
// not positive.
int64_t boundAfter(int64_t nanos) {
  if (nanos <= 0) return 0;
  int64_t d = 0;
  // A limit too large to add becomes the latest possible time instead of wrapping to a negative
  // one, which would count as already passed.
  if (__builtin_add_overflow(monoNanos(), nanos, &d)) d = INT64_MAX;
  return d;
}

// Connects fd to one address, waiting until deadline (0: no bound). The
// socket is non-blocking while it connects, so an interrupted or slow
// connect is waited for with poll and never started again.
MaybeError connectOne(int fd, const addrinfo* ai, const std::string& addr,
                      int64_t deadline) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return sysError("connect", addr, errno);
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // After EINPROGRESS or EINTR the kernel goes on connecting by itself, so both lead to the wait
    // below.
    if (errno != EINPROGRESS && errno != EINTR) {
      return sysError("connect", addr, errno);
    }
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, pollMillis(deadline));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return sysError("connect", addr, errno);
      }
      if (rc > 0) break;
      // A zero from poll is not proof of a timeout, since pollMillis caps long waits at INT_MAX;
      // the clock decides.
      if (deadline != 0 && monoNanos() >= deadline) {
        return Error{"connect " + addr + ": timed out", ErrorKind::TimedOut};
      }
    }
    // The socket turns writable when the attempt ends, whether it worked or not; SO_ERROR tells
    // which.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return sysError("connect", addr, errno);
    }
    if (err != 0) return sysError("connect", addr, err);
  }
  // The rest of the code waits with poll where it needs a bound.
  if (::fcntl(fd, F_SETFL, flags) != 0) return sysError("connect", addr, errno);
  return std::nullopt;
}

// Reads and drops what the peer has sent so far, without waiting; marks the
// drain ended at the end of the stream or on an error (the next write
// reports a connection that has gone).
void dropPending(int fd, Drain& d) {
  // The buffer must not be empty: recv with a length of 0 returns 0, which would pass for the end
  // of the stream.
  if (d.Buf.empty()) d.Buf.resize(kReaderBufferSize);
  while (!d.Ended) {
    ssize_t n = ::recv(fd, d.Buf.data(), d.Buf.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    d.Ended = true;
  }
}

// The whole text must be a number from 0 to 65535: '80x' stops early and '70000' is out of range.
// On failure port keeps its old value.
bool parsePort(std::string_view text, int& port) {
  if (text.empty()) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (v < 0 || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}

// Expects a port already checked to lie in 0 to 65535, since the casts to uint16_t would silently
// cut a larger one. The socket is closed on each failure after it was made.
FdResult listenOn(int family, int port, int backlog, const std::string& where) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FdResult{-1, sysError(where, "", errno)};
  int on = 1;
  // Lets a restarted program bind its port while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc = 0;
  if (family == AF_INET6) {
    // With V6ONLY off, the one IPv6 socket takes IPv4 peers too; they show up as mapped addresses,
    // which formatAddress shortens.
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return FdResult{-1, sysError(where, "", err)};
  }
  if (::listen(fd, backlog) != 0) {
    int err = errno;
    ::close(fd);
    return FdResult{-1, sysError(where, "", err)};
  }
  return FdResult{fd, std::nullopt};
}

}  // namespace

void ignoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

FdResult listenTCP(int64_t port, int backlog) {
  std::string where = "listen :" + std::to_string(port);
  // Checked while still 64 bits wide, before the narrowing casts. Port 0 passes, and the kernel
  // then picks a free one.
  if (port < 0 || port > 65535) {
    return FdResult{-1, Error{where + ": bad port"}};
  }
  FdResult r = listenOn(AF_INET6, static_cast<int>(port), backlog, where);
  if (!r.Err) return r;
  // Without IPv6 in the kernel, listen on IPv4 alone.
  FdResult r4 = listenOn(AF_INET, static_cast<int>(port), backlog, where);
  if (!r4.Err) return r4;
  // When both attempts fail, the IPv6 error is the one reported.
  return r;
}

// With a negative wakeFd this blocks in accept4 alone. Otherwise it waits for either descriptor
// and ends with kind Stopped once wakeFd has an event.
FdResult acceptConn(int listenFd, int wakeFd) {
  if (wakeFd >= 0) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(p, 2, -1);
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) {
        return FdResult{-1, sysError("accept", "", errno)};
      }
    }
    // Stopping wins over a waiting connection. Nothing is read from wakeFd, so it stays ready for
    // later calls.
    if (p[1].revents != 0) {
      return FdResult{-1, Error{"accept: stopped", ErrorKind::Stopped}};
    }
  }
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Error e = sysError("accept", "", err);
    // These mean that descriptors or memory ran short, not that the listener is broken, so a
    // caller can tell them apart by kind and try again later.
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      e.Kind = ErrorKind::OutOfResources;
    }
    return FdResult{-1, std::move(e)};
  }
  setNoDelay(fd);
  return FdResult{fd, std::nullopt};
}

FdResult dialTCP(std::string_view hostPort, int64_t timeoutNanos) {
  std::string where = "connect " + std::string(hostPort);
  // The last colon splits host from port: '[::1]:5000' gives '[::1]' and '5000'.
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) {
    return FdResult{-1, Error{where + ": missing port"}};
  }
  std::string_view host = hostPort.substr(0, colon);
  std::string_view portText = hostPort.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') {
      return FdResult{-1, Error{where + ": missing ']'"}};
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // '::1:5000' could be host ::1 port 5000 or host ::1:5 port 000.
    return FdResult{-1,
                    Error{where + ": a host with a colon must be in brackets"}};
  }
  int port = 0;
  if (!parsePort(portText, port)) {
    return FdResult{-1, Error{where + ": bad port"}};
  }
  // getaddrinfo needs a terminated string, which a string_view does not promise.
  std::string hostStr(host);
  std::string portStr = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // A null host without AI_PASSIVE resolves to loopback, so ':5000' dials this machine.
  int rc = getaddrinfo(hostStr.empty() ? nullptr : hostStr.c_str(),
                       portStr.c_str(), &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return FdResult{-1, sysError(where, "", errno)};
    return FdResult{-1, Error{where + ": " + gai_strerror(rc)}};
  }
  // Holds the latest failure, so when no address works the caller sees the error of the last one
  // tried.
  Error last{where + ": no addresses"};
  // One bound for all addresses together, not one for each.
  const int64_t deadline = boundAfter(timeoutNanos);
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    std::string addr = formatAddress(ai->ai_addr);
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
                      ai->ai_protocol);
    if (fd < 0) {
      last = sysError("connect", addr, errno);
      continue;
    }
    if (MaybeError err = connectOne(fd, ai, addr, deadline)) {
      last = std::move(*err);
      ::close(fd);
      // The bound is shared, so once it has passed the remaining addresses have no time left.
      if (last.Kind == ErrorKind::TimedOut) break;
      continue;
    }
    freeaddrinfo(list);
    setNoDelay(fd);
    return FdResult{fd, std::nullopt};
  }
  freeaddrinfo(list);
  return FdResult{-1, last};
}

MaybeError writeFull(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a gone peer into an EPIPE error instead of a signal that could
    // end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return sysError(netOp("write", fd), "", err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

// The limit is on time without progress, not on the whole write: with 1 s, a 10 s transfer
// succeeds if some bytes go out within each second. With drop set, incoming bytes are discarded
// meanwhile, so a peer that sends before it reads cannot leave both sides stuck.
MaybeError writeBounded(int fd, std::string_view data, int64_t stallNanos,
                        Drain* drop) {
  if (stallNanos <= 0 && drop == nullptr) return writeFull(fd, data);
  int64_t deadline = boundAfter(stallNanos);
  while (!data.empty()) {
    if (drop) dropPending(fd, *drop);
    ssize_t n =
        ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      deadline = boundAfter(stallNanos);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      int err = errno;
      return sysError(netOp("write", fd), "", err);
    }
    if (deadline != 0 && monoNanos() >= deadline) {
      return Error{netOp("write", fd) + ": timed out", ErrorKind::TimedOut};
    }
    short events = POLLOUT;
    // After the end of the stream the socket stays readable, so asking for POLLIN then would make
    // poll return at once and the loop spin.
    if (drop && !drop->Ended) events |= POLLIN;
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, pollMillis(deadline)) < 0 && errno != EINTR) {
      int err = errno;
      return sysError(netOp("write", fd), "", err);
    }
  }
  return std::nullopt;
}

// A negative descriptor is ignored, so the Fd of a failed result can be passed as it is.
void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

Reader makeReader(int fd) { return makeReader(Conn{fd, nullptr}); }

Reader makeReader(const Conn& c) {
  Reader r;
  r.Fd = c.Fd;
  r.Tls = c.Tls;
  r.Buf.resize(kReaderBufferSize);
  return r;
}

// Replaces the buffer contents, so the caller must have used the bytes from Pos to End before
// calling. After a failure on the plain path both are 0 and the reader is empty.
MaybeError fillReader(Reader& r) {
  r.Pos = 0;
  r.End = 0;
  if (r.Tls) return fillTlsReader(r);
  for (;;) {
    if (r.Deadline != 0 || r.Stop != nullptr) {
      int64_t ms = -1;
      if (r.Deadline != 0) {
        int64_t now = monoNanos();
        if (now >= r.Deadline) {
          return Error{netOp("read", r.Fd) + ": timed out",
                       ErrorKind::TimedOut};
        }
        // Round up so that poll never wakes before the deadline.
        ms = (r.Deadline - now + 999999) / 1000000;
        if (ms > INT_MAX) ms = INT_MAX;
      }
      pollfd p[2] = {{r.Fd, POLLIN, 0}, {r.Stop ? r.Stop->Fd : -1, POLLIN, 0}};
      int rc = ::poll(p, r.Stop ? 2 : 1, static_cast<int>(ms));
      if (rc < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        return sysError(netOp("read", r.Fd), "", err);
      }
      if (rc == 0) continue;  // the deadline check above decides
      // Bytes that have come are read first, even when stopping.
      if (p[0].revents == 0) {
        // poll reported something and it was not the socket, so the Stop descriptor must have
        // fired.
        return Error{netOp("read", r.Fd) + ": stopped", ErrorKind::Stopped};
      }
    }
    ssize_t n = ::recv(r.Fd, r.Buf.data(), r.Buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return sysError(netOp("read", r.Fd), "", err);
    }
    if (n == 0) return Error{"EOF", ErrorKind::EndOfStream};
    r.End = static_cast<size_t>(n);
    return std::nullopt;
  }
}

// Judges by the first two bytes, or by the first alone if no more have come: 0x16 0x03 passes,
// 0x16 0x04 does not, and neither does 'G' (0x47).
bool startsTlsRecord(std::string_view bytes) {
  constexpr unsigned char kAlert = 0x15, kHandshake = 0x16, kMajor = 0x03;
  if (bytes.empty()) return false;
  auto type = static_cast<unsigned char>(bytes[0]);
  if (type != kAlert && type != kHandshake) return false;
  return bytes.size() < 2 || static_cast<unsigned char>(bytes[1]) == kMajor;
}

// Empty when the socket has no peer any more or is not an IP socket, such as a local socket pair.
std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return "";
  }
  return formatAddress(reinterpret_cast<sockaddr*>(&ss));
}

// Closes only the sending half: the peer reads the end of the stream after the data already sent,
// while this side can still receive. The descriptor still has to be closed.
void shutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

}  // namespace segsift
