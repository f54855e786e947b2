// Loopback load tools for bench/mllp_bench.sh, on raw sockets so that they
// cost as little as possible beside what they measure.
//
//   segsift_pingpong gen N FILE           N small messages, distinct MSH-10
//   segsift_pingpong serve PORTFILE       answer every block with an
//                                         ACK-sized block; runs until killed
//   segsift_pingpong ping PORT N          one connection, N round trips of
//                                         message-sized blocks: prints "rate R"
//   segsift_pingpong load PORT C M [DIR]  C connections at once, M messages
//                                         each; checks every reply is "AA" and,
//                                         with DIR, that DIR holds every
//                                         message once
//   segsift_pingpong hold PORT C BYTES    C connections at once, each sending
//                                         the start of a block and BYTES of
//                                         it (0: nothing) without its end;
//                                         prints "open N" and "refused R"
//                                         (closed by the listener), then
//                                         "ready" and holds them until its
//                                         standard input ends

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string message(const std::string& id) {
  return "MSH|^~\\&|SND|SF|RCV|RF|20240101120000||ADT^A01|" + id +
         "|P|2.5\rPID|1||" + id + "^^^HOSP||DOE^JANE\rPV1|1|I";
}

// The size of the ACK capture builds for message(): about the same reply.
std::string ackLike() {
  return "MSH|^~\\&|RCV|RF|SND|SF|20240101120000||ACK|ACK20240101120000|P|"
         "2.5\rMSA|AA|C000001\r";
}

std::string block(const std::string& payload) {
  return "\x0B" + payload + "\x1C\r";
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads blocks from one connection; payload() after next() returns true.
struct BlockReader {
  explicit BlockReader(int fd) : Fd(fd) {}
  int Fd;
  char Buf[4096];
  size_t Pos = 0, End = 0;
  std::string Payload;
  bool fill() {
    for (;;) {
      ssize_t n = ::recv(Fd, Buf, sizeof Buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      Pos = 0;
      End = static_cast<size_t>(n);
      return true;
    }
  }
  bool next() {
    Payload.clear();
    for (;;) {  // to the start byte
      if (Pos == End && !fill()) return false;
      void* s = std::memchr(Buf + Pos, 0x0B, End - Pos);
      if (!s) {
        Pos = End;
        continue;
      }
      Pos = static_cast<size_t>(static_cast<char*>(s) - Buf) + 1;
      break;
    }
    for (;;) {
      if (Pos == End && !fill()) return false;
      void* e = std::memchr(Buf + Pos, 0x1C, End - Pos);
      size_t stop = e ? static_cast<size_t>(static_cast<char*>(e) - Buf) : End;
      Payload.append(Buf + Pos, stop - Pos);
      Pos = stop;
      if (!e) continue;
      ++Pos;
      break;
    }
    if (Pos == End && !fill()) return true;
    ++Pos;
    return true;
  }
};

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

int gen(long n, const char* path) {
  std::ofstream f(path, std::ios::binary);
  char id[32];
  for (long i = 1; i <= n; ++i) {
    std::snprintf(id, sizeof id, "C%06ld", i);
    f << message(id) << "\r\n";
  }
  return f ? 0 : 1;
}

int serve(const char* portFile) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(l, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::string tmp = std::string(portFile) + ".tmp";
  {
    std::ofstream f(tmp);
    f << ntohs(a.sin_port) << "\n";
  }
  std::rename(tmp.c_str(), portFile);
  const std::string reply = block(ackLike());
  for (;;) {
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) continue;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread([c, &reply] {
      BlockReader r(c);
      while (r.next()) {
        if (!writeAll(c, reply.data(), reply.size())) break;
      }
      ::close(c);
    }).detach();
  }
}

int ping(int port, long n) {
  int fd = dialLoopback(port);
  if (fd < 0) {
    std::perror("connect");
    return 1;
  }
  const std::string out = block(message("C000001") + "\r");
  BlockReader r(fd);
  auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    if (!writeAll(fd, out.data(), out.size()) || !r.next()) {
      std::fprintf(stderr, "ping: connection lost after %ld\n", i);
      return 1;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("rate %.0f\n", static_cast<double>(n) / secs);
  ::close(fd);
  return 0;
}

std::string loadId(int conn, int i) {
  char id[32];
  std::snprintf(id, sizeof id, "L%04d-%04d", conn, i);
  return id;
}

int load(int port, int conns, int msgs, const char* dir) {
  std::atomic<long> acked{0}, refused{0}, bad{0};
  std::atomic<int64_t> worstNs{0};
  std::vector<std::thread> ts;
  ts.reserve(static_cast<size_t>(conns));
  // Every connection is made before the first message goes out, so that all
  // of them are open at once.
  std::vector<int> fds(static_cast<size_t>(conns), -1);
  for (int k = 0; k < conns; ++k) {
    fds[static_cast<size_t>(k)] = dialLoopback(port);
    if (fds[static_cast<size_t>(k)] < 0) refused.fetch_add(1);
  }
  auto t0 = Clock::now();
  for (int k = 0; k < conns; ++k) {
    int fd = fds[static_cast<size_t>(k)];
    if (fd < 0) continue;
    ts.emplace_back([&, k, fd] {
      BlockReader r(fd);
      for (int i = 0; i < msgs; ++i) {
        std::string out = block(message(loadId(k, i)));
        auto s = Clock::now();
        if (!writeAll(fd, out.data(), out.size()) || !r.next()) {
          bad.fetch_add(1);
          break;
        }
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         Clock::now() - s)
                         .count();
        int64_t w = worstNs.load();
        while (ns > w && !worstNs.compare_exchange_weak(w, ns)) {
        }
        if (r.Payload.find("\rMSA|AA|" + loadId(k, i) + "\r") ==
            std::string::npos) {
          bad.fetch_add(1);
        } else {
          acked.fetch_add(1);
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : ts)
    t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  long total = static_cast<long>(conns) * msgs;
  std::printf("rate %.0f\nacked %ld\nrefused %ld\nbad %ld\nslowest_ms %.1f\n",
              static_cast<double>(acked.load()) / secs, acked.load(),
              refused.load(), bad.load(),
              static_cast<double>(worstNs.load()) / 1e6);
  if (!dir) return acked.load() == total ? 0 : 1;

  // Every message stored once, with the right content, and nothing else.
  std::unordered_map<std::string, int> want;
  for (int k = 0; k < conns; ++k) {
    for (int i = 0; i < msgs; ++i)
      want[message(loadId(k, i))] = 0;
  }
  long files = 0, wrong = 0, repeats = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++files;
    std::ifstream f(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    auto it = want.find(text);
    if (it == want.end()) {
      ++wrong;
    } else if (++it->second > 1) {
      ++repeats;
    }
  }
  long missing = 0;
  for (const auto& [text, n] : want) {
    if (n == 0) ++missing;
  }
  std::printf("files %ld\nmissing %ld\nrepeats %ld\nwrong %ld\n", files,
              missing, repeats, wrong);
  bool ok = acked.load() == total && missing == 0 && repeats == 0 &&
            wrong == 0 && files == total;
  return ok ? 0 : 1;
}

// Sends the start byte and bytes of a block that never ends; returns
// false once the listener has closed the connection.
bool sendUnfinished(int fd, long bytes) {
  static const std::string chunk(1 << 20, 'h');
  if (!writeAll(fd, "\x0B", 1)) return false;
  for (long sent = 0; sent < bytes;) {
    size_t n = static_cast<size_t>(std::min<long>(bytes - sent, 1 << 20));
    if (!writeAll(fd, chunk.data(), n)) return false;
    sent += static_cast<long>(n);
  }
  return true;
}

int hold(int port, int conns, long bytes) {
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(conns));
  for (int k = 0; k < conns; ++k) {
    int fd = dialLoopback(port);
    if (fd < 0) {
      std::perror("connect");
      return 1;
    }
    fds.push_back(fd);
  }
  std::vector<char> gone(fds.size(), 0);
  if (bytes > 0) {
    std::vector<std::thread> ts;
    for (size_t k = 0; k < fds.size(); ++k) {
      ts.emplace_back([&, k] {
        if (!sendUnfinished(fds[k], bytes)) gone[k] = 1;
      });
    }
    for (auto& t : ts)
      t.join();
  }
  // A connection the listener closed after taking all its bytes reads as
  // ended too.
  long refused = 0;
  for (size_t k = 0; k < fds.size(); ++k) {
    char b;
    ssize_t n = ::recv(fds[k], &b, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      gone[k] = 1;
    }
    refused += gone[k];
  }
  std::printf("open %ld\nrefused %ld\nready\n", conns - refused, refused);
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  for (int fd : fds)
    ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) return gen(std::atol(argv[2]), argv[3]);
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if (mode == "ping" && argc == 4) {
    return ping(std::atoi(argv[2]), std::atol(argv[3]));
  }
  if (mode == "load" && (argc == 5 || argc == 6)) {
    return load(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                argc == 6 ? argv[5] : nullptr);
  }
  if (mode == "hold" && argc == 5) {
    return hold(std::atoi(argv[2]), std::atoi(argv[3]), std::atol(argv[4]));
  }
  std::fprintf(stderr,
               "usage: %s gen N FILE | serve PORTFILE | ping PORT N | "
               "load PORT CONNS MSGS [DIR] | hold PORT CONNS BYTES\n",
               argv[0]);
  return 2;
}
