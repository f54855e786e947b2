// Measures how fast small files are created and written, the way capture
// stores messages: exclusive create with mode 0644, one write, close; with
// "sync", also a flush of the file before the close and of the directory
// after it, the way capture -sync makes them durable. THREADS (default 1)
// loops run at once, each on files of its own.
//
//   segsift_filerate DIR N SIZE [sync [THREADS]]   prints "rate R" (files
//                                                  per second, all loops)

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> gFailed{false};

void fail(const std::string& what) {
  std::perror(what.c_str());
  gFailed = true;
}

// Writes files first, first + step, ... up to n.
void loop(const std::string& dir, long first, long step, long n,
          const std::string& data, bool sync) {
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return fail(dir);
  char name[32];
  for (long i = first; i <= n && !gFailed; i += step) {
    std::snprintf(name, sizeof name, "/%06ld.hl7", i);
    std::string path = dir + name;
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(path);
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(path);
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (sync && ::fsync(fd) != 0) return fail(path);
    ::close(fd);
    if (sync && ::fsync(dirFd) != 0) return fail(dir);
  }
  ::close(dirFd);
}

}  // namespace

int main(int argc, char** argv) {
  const bool sync = argc >= 5 && std::string(argv[4]) == "sync";
  if (argc < 4 || argc > 6 || (argc >= 5 && !sync)) {
    std::fprintf(stderr, "usage: %s DIR N SIZE [sync [THREADS]]\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  long n = std::atol(argv[2]);
  long threads = argc == 6 ? std::atol(argv[5]) : 1;
  std::string data(static_cast<size_t>(std::atol(argv[3])), 'x');
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (long t = 1; t < threads; ++t)
    ts.emplace_back(loop, dir, t + 1, threads, n, std::cref(data), sync);
  loop(dir, 1, threads, n, data, sync);
  for (std::thread& t : ts)
    t.join();
  if (gFailed) return 1;
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  std::printf("rate %.0f\n", static_cast<double>(n) / secs);
  return 0;
}
