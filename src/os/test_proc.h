#pragma once

// Child processes, their resources and small mounts for tests. Included by
// tests only.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "os/os.h"

namespace segsift::testutil {

// Runs fn in a child process whose standard output and error go to outPath
// and errPath; the child ends with fn's result as its status and never comes
// back into the test. Returns the child's pid, or -1 when fork fails. Call it
// while the test runs no other thread.
inline int forkChild(const std::function<int()>& fn, const std::string& outPath,
                     const std::string& errPath) {
  pid_t pid = ::fork();
  if (pid != 0) return static_cast<int>(pid);
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || err < 0) ::_exit(120);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(out);
  ::close(err);
  ::_exit(fn());
}

// Sends sig to the child.
inline void signalChild(int pid, int sig) { ::kill(pid, sig); }

// Waits up to nanos for the child to end; returns its exit status, 128 plus
// the signal when a signal ended it, or -1 when it still runs.
inline int waitChild(int pid, int64_t nanos) {
  int64_t until = monoNanos() + nanos;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(st)) return WEXITSTATUS(st);
      if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    }
    if (r < 0) return -1;
    if (monoNanos() > until) return -1;
    sleepNanos(1'000'000);
  }
}

// Kills the child and waits for it; for the ways out of a failed test.
inline void killChild(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  (void)waitChild(pid, int64_t{10} * 1'000'000'000);
}

// Returns the processor time the process has used, user and system.
inline int64_t cpuNanosOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream in(text.substr(paren + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  // Fields 14 and 15 of the line, counted from the state after the name.
  for (int i = 3; i <= 15; ++i) {
    in >> field;
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return (utime + stime) * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
}

// Returns what the process's open descriptors refer to.
inline std::vector<std::string> openFilesOf(int pid) {
  std::vector<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  ListResult l = listDirectory(dir);
  for (const DirEntry& e : l.Entries) {
    char buf[4096];
    std::string p = dir + "/" + e.Name;
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n > 0) out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

// Returns a memory figure of /proc/PID/status in bytes ("VmRSS" for the
// resident memory now, "VmHWM" for its peak), or -1; pid 0 is this process.
inline int64_t memoryFigure(int pid, const std::string& key) {
  std::ifstream f("/proc/" + (pid == 0 ? "self" : std::to_string(pid)) +
                  "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

// Lowers the calling process's limit on open descriptors to spare more than
// the highest descriptor open now.
inline void lowerFileLimit(int spare) {
  int highest = 2;
  ListResult l = listDirectory("/proc/self/fd");
  for (const DirEntry& e : l.Entries)
    highest = std::max(highest, std::atoi(e.Name.c_str()));
  rlimit rl{};
  rl.rlim_cur = static_cast<rlim_t>(highest) + 1 + static_cast<rlim_t>(spare);
  rl.rlim_max = rl.rlim_cur;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// Makes every accept on a listening socket fail from now on, so that a loop
// waiting for connections that will never come runs out.
inline void refuseAccepts(int listenFd) { ::shutdown(listenFd, SHUT_RDWR); }

// A tmpfs of a given size mounted on a directory for the life of the value.
struct TmpfsMount {
  std::string Dir;
  bool Mounted = false;
  // Mounts it; returns the system's error text, or empty on success.
  std::string mount(const std::string& dir, const std::string& size) {
    Dir = dir;
    std::string opts = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      return sysError("mount", dir, errno).Msg;
    }
    Mounted = true;
    return "";
  }
  ~TmpfsMount() {
    if (Mounted) ::umount2(Dir.c_str(), MNT_DETACH);
  }
};

}  // namespace segsift::testutil
