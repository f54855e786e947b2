// Measures how fast one thread creates and writes small files, the way
// capture stores messages: exclusive create with mode 0644, one write, close;
// with "sync", also a flush of the file before the close and of the
// directory after it, the way capture -sync makes them durable.
//
//   segsift_filerate DIR N SIZE [sync]   prints "rate R" (files per second)

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "sync")) {
    std::fprintf(stderr, "usage: %s DIR N SIZE [sync]\n", argv[0]);
    return 2;
  }
  const bool sync = argc == 5;
  std::string dir = argv[1];
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    std::perror(dir.c_str());
    return 1;
  }
  long n = std::atol(argv[2]);
  std::string data(static_cast<size_t>(std::atol(argv[3])), 'x');
  auto t0 = std::chrono::steady_clock::now();
  char name[32];
  for (long i = 1; i <= n; ++i) {
    std::snprintf(name, sizeof name, "/%06ld.hl7", i);
    std::string path = dir + name;
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        std::perror(path.c_str());
        return 1;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (sync && ::fsync(fd) != 0) {
      std::perror(path.c_str());
      return 1;
    }
    ::close(fd);
    if (sync && ::fsync(dirFd) != 0) {
      std::perror(dir.c_str());
      return 1;
    }
  }
  ::close(dirFd);
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  std::printf("rate %.0f\n", static_cast<double>(n) / secs);
  return 0;
}
