// Loopback load over plain MLLP or TLS for bench/tls_bench.sh, on the
// program's own connection layer so that both kinds go the same way.
//
//   segsift_tlsload load PORT C M DIR [CA]  C connections at once (each
//       made, and with CA its handshake done, before any message goes), M
//       messages each; checks every reply is "AA" and that DIR holds every
//       message once. Prints rate (messages per second, from the first
//       connect to the last reply), acked, refused, slowest_handshake_ms,
//       slowest_ms (reply).
//   segsift_tlsload idle PORT C [CA]  opens C connections (with CA over
//       TLS), prints "ready C" and holds them until standard input ends.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mllp/mllp.h"
#include "os/os.h"

namespace segsift {
namespace {

using Clock = std::chrono::steady_clock;

int64_t nanosSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t)
      .count();
}

void keepMax(std::atomic<int64_t>& m, int64_t v) {
  int64_t w = m.load();
  while (v > w && !m.compare_exchange_weak(w, v)) {
  }
}

std::string message(const std::string& id) {
  return "MSH|^~\\&|SND|SF|RCV|RF|20240101120000||ADT^A01|" + id +
         "|P|2.5\rPID|1||" + id + "^^^HOSP||DOE^JANE\rPV1|1|I\r";
}

std::string loadId(int conn, int i) {
  char id[32];
  std::snprintf(id, sizeof id, "T%04d-%04d", conn, i);
  return id;
}

// Connects to the loopback port, with ctx over TLS; Fd -1 when refused.
Conn open(int port, TlsContext* ctx, std::atomic<int64_t>& worstHandshake) {
  FdResult d = dialTCP("127.0.0.1:" + std::to_string(port));
  if (d.Err) return Conn{};
  if (ctx == nullptr) return Conn{d.Fd, nullptr};
  auto t = Clock::now();
  ConnResult c = connectTls(ctx, d.Fd, "localhost",
                            monoNanos() + int64_t{60} * 1'000'000'000);
  if (c.Err) {
    std::fprintf(stderr, "tls: %s\n", c.Err->Msg.c_str());
    closeFd(d.Fd);
    return Conn{};
  }
  keepMax(worstHandshake, nanosSince(t));
  return c.C;
}

// Lets every thread go on once all have arrived.
struct Barrier {
  std::mutex Mu;
  std::condition_variable Cv;
  int Left;
  void arrive() {
    std::unique_lock<std::mutex> lock(Mu);
    if (--Left == 0) Cv.notify_all();
    Cv.wait(lock, [this] { return Left == 0; });
  }
};

// Checks that dir holds every message of the run once and nothing else.
bool checkStored(const char* dir, int conns, int msgs) {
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
  return missing == 0 && repeats == 0 && wrong == 0 &&
         files == static_cast<long>(conns) * msgs;
}

int load(int port, int conns, int msgs, const char* dir, TlsContext* ctx) {
  std::atomic<long> acked{0}, refused{0}, bad{0};
  std::atomic<int64_t> worstReply{0}, worstHandshake{0};
  Barrier ready{{}, {}, conns};
  std::vector<std::thread> ts;
  ts.reserve(static_cast<size_t>(conns));
  auto t0 = Clock::now();
  for (int k = 0; k < conns; ++k) {
    ts.emplace_back([&, k] {
      Conn c = open(port, ctx, worstHandshake);
      // All connections are open before the first message goes out.
      ready.arrive();
      if (c.Fd < 0) {
        refused.fetch_add(1);
        return;
      }
      Reader r = makeReader(c);
      for (int i = 0; i < msgs; ++i) {
        std::string id = loadId(k, i);
        auto s = Clock::now();
        r.Deadline = monoNanos() + int64_t{60} * 1'000'000'000;
        FrameResult f;
        if (MaybeError e = writeConn(c, frame(message(id)))) {
          f.Err = e;
        } else {
          f = readFrame(r);
        }
        if (f.Err) {
          bad.fetch_add(1);
          break;
        }
        keepMax(worstReply, nanosSince(s));
        if (f.Payload.find("\rMSA|AA|" + id + "\r") == std::string::npos) {
          bad.fetch_add(1);
        } else {
          acked.fetch_add(1);
        }
      }
      closeConn(c);
    });
  }
  for (auto& t : ts)
    t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "rate %.0f\nacked %ld\nrefused %ld\nbad %ld\nslowest_handshake_ms "
      "%.1f\nslowest_ms %.1f\n",
      static_cast<double>(acked.load()) / secs, acked.load(), refused.load(),
      bad.load(), static_cast<double>(worstHandshake.load()) / 1e6,
      static_cast<double>(worstReply.load()) / 1e6);
  bool stored = checkStored(dir, conns, msgs);
  return stored && acked.load() == static_cast<long>(conns) * msgs ? 0 : 1;
}

int idle(int port, int conns, TlsContext* ctx) {
  std::vector<Conn> cs(static_cast<size_t>(conns));
  std::atomic<int> next{0};
  std::atomic<int64_t> worstHandshake{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 16; ++w) {
    ts.emplace_back([&] {
      for (int k = next.fetch_add(1); k < conns; k = next.fetch_add(1)) {
        cs[static_cast<size_t>(k)] = open(port, ctx, worstHandshake);
      }
    });
  }
  for (auto& t : ts)
    t.join();
  int open = static_cast<int>(std::count_if(
      cs.begin(), cs.end(), [](const Conn& c) { return c.Fd >= 0; }));
  std::printf("ready %d\n", open);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (Conn& c : cs)
    closeConn(c);
  return open == conns ? 0 : 1;
}

}  // namespace
}  // namespace segsift

int main(int argc, char** argv) {
  using namespace segsift;
  ignoreSigpipe();
  std::string mode = argc > 1 ? argv[1] : "";
  auto tlsFrom = [](const char* ca) -> TlsContext* {
    TlsContextResult r = makeClientTls(TlsClientFiles{ca, "", "", false});
    if (r.Err) {
      std::fprintf(stderr, "tls: %s\n", r.Err->Msg.c_str());
      std::exit(2);
    }
    return r.Ctx;
  };
  if (mode == "load" && (argc == 6 || argc == 7)) {
    TlsContext* ctx = argc == 7 ? tlsFrom(argv[6]) : nullptr;
    int rc = load(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                  argv[5], ctx);
    freeTls(ctx);
    return rc;
  }
  if (mode == "idle" && (argc == 4 || argc == 5)) {
    TlsContext* ctx = argc == 5 ? tlsFrom(argv[4]) : nullptr;
    int rc = idle(std::atoi(argv[2]), std::atoi(argv[3]), ctx);
    freeTls(ctx);
    return rc;
  }
  std::fprintf(stderr,
               "usage: %s load PORT CONNS MSGS DIR [CA] | idle PORT CONNS "
               "[CA]\n",
               argv[0]);
  return 2;
}
