#include "os/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace segsift {
namespace {

constexpr size_t kFileBufferSize = 4096;

// Writes all of data to fd; returns the errno of a failed write, or 0.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::atomic<PendingMode> gPendingMode{PendingMode::Unnamed};
std::atomic<FlushHook> gFlushHook{nullptr};
std::atomic<uint64_t> gTempSeq{0};

// Flushes fd to stable storage; returns the errno of a failure, or 0.
int flushFd(int fd, const std::string& path) {
  if (FlushHook hook = gFlushHook.load()) {
    if (int err = hook(path)) return err;
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Opens a new file for writing in dir under a hidden name of its own;
// returns the descriptor or -1 with errno set.
int openTempName(const std::string& dir, unsigned mode, std::string& name) {
  for (;;) {
    name = joinPath(dir, ".segsift-" + std::to_string(::getpid()) + "-" +
                             std::to_string(gTempSeq.fetch_add(1)) + ".tmp");
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EEXIST) return fd;
  }
}

// Opens f for writing as the mode asks; returns 0 or the errno of the
// failure.
int openPending(PendingFile& f, const std::string& dir, const std::string& path,
                unsigned mode) {
  f = PendingFile{};
  PendingMode m = gPendingMode.load();
  if (m == PendingMode::InPlace) {
    f.Fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(mode));
    if (f.Fd < 0) return errno;
    f.TempPath = path;
    f.InPlace = true;
    return 0;
  }
  std::string d = cleanPath(dir);
  if (m == PendingMode::Unnamed) {
    f.Fd = ::open(d.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                  static_cast<mode_t>(mode));
    if (f.Fd >= 0) return 0;
    // Kernels without O_TMPFILE see a directory opened for writing.
    if (errno != EOPNOTSUPP && errno != EISDIR) return errno;
  }
  f.Fd = openTempName(d, mode, f.TempPath);
  if (f.Fd < 0) {
    f.TempPath.clear();
    return errno;
  }
  return 0;
}

// Set once linking by descriptor alone has been refused (it needs
// CAP_DAC_READ_SEARCH on older kernels); /proc is used from then on.
std::atomic<bool> gEmptyPathRefused{false};

// Links the unnamed file f to path; returns 0 or the errno of the failure.
int linkUnnamed(const PendingFile& f, const std::string& path) {
  // By descriptor, where allowed: no lookup of a /proc path.
  if (!gEmptyPathRefused.load()) {
    if (::linkat(f.Fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
      return 0;
    }
    if (errno != ENOENT) return errno;
  }
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", f.Fd);
  if (::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) !=
      0) {
    return errno;
  }
  gEmptyPathRefused.store(true);
  return 0;
}

MaybeError walkDir(const std::string& dir,
                   const std::function<void(const std::string&,
                                            std::string_view, bool)>& visit) {
  ListResult list = listDirectory(dir);
  if (list.Err) return list.Err;
  for (const DirEntry& e : list.Entries) {
    std::string path = joinPath(dir, e.Name);
    visit(path, e.Name, e.IsDir);
    if (!e.IsDir) continue;
    if (MaybeError err = walkDir(path, visit)) return err;
  }
  return std::nullopt;
}

}  // namespace

StatResult statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return StatResult{false, 0, sysError("stat", path, errno)};
  }
  return StatResult{S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size),
                    std::nullopt};
}

namespace {

// Reads all of path into the room that room(used, want) gives: a pointer to
// where the bytes from used on go and how many fit there, or no room (errno
// set) when it cannot be made; want is the size the file is expected to
// have plus one. Sets used to the bytes read; errors read 'open PATH: ...'
// or 'read PATH: ...'.
template <typename Room>
MaybeError readWhole(const std::string& path, Room room, size_t& used) {
  used = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  struct stat st {};
  size_t want = kFileBufferSize;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // One byte beyond the size lets the usual case end with one short read.
    want = static_cast<size_t>(st.st_size) + 1;
  }
  for (;;) {
    const std::pair<char*, size_t> at = room(used, want);
    ssize_t n = at.second == 0 ? -1 : ::read(fd, at.first, at.second);
    if (n < 0) {
      if (at.second != 0 && errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      used = 0;
      return sysError("read", path, err);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace

MaybeError readFileInto(const std::string& path, std::string& data) {
  size_t used = 0;
  MaybeError err = readWhole(
      path,
      [&](size_t at, size_t want) {
        if (data.size() < want) data.resize(want);
        if (at == data.size()) data.resize(data.size() * 2);
        return std::pair<char*, size_t>(data.data() + at, data.size() - at);
      },
      used);
  data.resize(used);
  return err;
}

FileBuffer::FileBuffer(FileBuffer&& other) noexcept
    : Data(other.Data), Cap(other.Cap), Size(other.Size) {
  other.Data = nullptr;
  other.Cap = other.Size = 0;
}

FileBuffer& FileBuffer::operator=(FileBuffer&& other) noexcept {
  if (this != &other) {
    if (Data != nullptr) ::munmap(Data, Cap);
    Data = other.Data;
    Cap = other.Cap;
    Size = other.Size;
    other.Data = nullptr;
    other.Cap = other.Size = 0;
  }
  return *this;
}

FileBuffer::~FileBuffer() {
  if (Data != nullptr) ::munmap(Data, Cap);
}

namespace {

// Makes room for at least n bytes, keeping what the buffer holds when keep
// is set; returns the errno of a failure, or 0.
int growBuffer(FileBuffer& b, size_t n, bool keep) {
  if (n <= b.Cap) return 0;
  const size_t page = 4096;
  const size_t cap = (n + page - 1) / page * page;
  void* p = nullptr;
  if (b.Data != nullptr && keep) {
    p = ::mremap(b.Data, b.Cap, cap, MREMAP_MAYMOVE);
  } else {
    if (b.Data != nullptr) ::munmap(b.Data, b.Cap);
    b.Data = nullptr;
    b.Cap = 0;
    p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (p == MAP_FAILED) return errno;
  b.Data = static_cast<char*>(p);
  b.Cap = cap;
  return 0;
}

}  // namespace

MaybeError readFileBuffer(const std::string& path, FileBuffer& buf) {
  size_t used = 0;
  MaybeError err = readWhole(
      path,
      [&](size_t at, size_t want) {
        // The first room drops what the buffer held; later ones keep it.
        const size_t n = at == 0 ? want : (at == buf.Cap ? buf.Cap * 2 : 0);
        if (n > 0) {
          if (int e = growBuffer(buf, n, at > 0)) {
            errno = e;
            return std::pair<char*, size_t>(nullptr, 0);
          }
        }
        return std::pair<char*, size_t>(buf.Data + at, buf.Cap - at);
      },
      used);
  buf.Size = used;
  return err;
}

MaybeError reserveBuffer(FileBuffer& buf, size_t n) {
  buf.Size = 0;
  if (int err = growBuffer(buf, n, false)) return sysError("mmap", "", err);
  return std::nullopt;
}

ReadToResult readFileRange(const std::string& path, uint64_t off, char* dst,
                           size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadToResult{0, sysError("open", path, errno)};
  size_t used = 0;
  while (used < cap) {
    ssize_t n =
        ::pread(fd, dst + used, cap - used, static_cast<off_t>(off + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ReadToResult{0, sysError("read", path, err)};
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  return ReadToResult{used, std::nullopt};
}

ProbeResult probeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ProbeResult{0, sysError("open", path, errno)};
  struct stat st {};
  ProbeResult r;
  if (::fstat(fd, &st) == 0) {
    // A directory opens for reading; its first read fails.
    if (S_ISDIR(st.st_mode)) r.Err = sysError("read", path, EISDIR);
    if (st.st_size > 0) r.Size = static_cast<uint64_t>(st.st_size);
  }
  ::close(fd);
  return r;
}

FdResult openForRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FdResult{-1, sysError("open", path, errno)};
  return FdResult{fd, std::nullopt};
}

MaybeError readAt(int fd, const std::string& path, uint64_t off, size_t len,
                  std::string& data) {
  data.resize(len);
  size_t used = 0;
  while (used < len) {
    ssize_t n = ::pread(fd, data.data() + used, len - used,
                        static_cast<off_t>(off + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0)
      return Error{"read " + path + ": file changed while being read"};
    used += static_cast<size_t>(n);
  }
  return std::nullopt;
}

ReadResult readFile(const std::string& path) {
  ReadResult r;
  if (MaybeError err = readFileInto(path, r.Data)) {
    return ReadResult{std::string(), std::move(err)};
  }
  return r;
}

MaybeError writeNewFile(const std::string& path, std::string_view data,
                        unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) {
    int err = errno;
    Error e = sysError("open", path, err);
    if (err == EEXIST) e.Kind = ErrorKind::Exists;
    return e;
  }
  if (int err = writeAll(fd, data)) {
    ::close(fd);
    ::unlink(path.c_str());
    return sysError("write", path, err);
  }
  // A close error can be the first sign of data that never reached the disk.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return sysError("close", path, err);
  }
  return std::nullopt;
}

MaybeError removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return sysError("remove", path, errno);
  return std::nullopt;
}

MaybeError writePending(PendingFile& f, const std::string& dir,
                        const std::string& path, std::string_view data,
                        unsigned mode) {
  if (int err = openPending(f, dir, path, mode)) {
    Error e = sysError("open", path, err);
    if (err == EEXIST) e.Kind = ErrorKind::Exists;
    return e;
  }
  if (int err = writeAll(f.Fd, data)) {
    discardPending(f);
    return sysError("write", path, err);
  }
  return std::nullopt;
}

MaybeError closePublished(PendingFile& f, const std::string& path, bool flush) {
  int fd = f.Fd;
  f.Fd = -1;
  if (flush) {
    if (int err = flushFd(fd, path)) {
      ::close(fd);
      ::unlink(path.c_str());
      return sysError("fsync", path, err);
    }
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return sysError("close", path, err);
  }
  return std::nullopt;
}

MaybeError publishPending(PendingFile& f, const std::string& path) {
  if (f.InPlace) {
    f.TempPath.clear();
    return std::nullopt;
  }
  int err = 0;
  if (!f.TempPath.empty()) {
    // link fails on an existing name where rename would replace it.
    if (::link(f.TempPath.c_str(), path.c_str()) != 0) err = errno;
  } else {
    err = linkUnnamed(f, path);
  }
  if (err != 0) {
    Error e = sysError("link", path, err);
    if (err == EEXIST) {
      e.Kind = ErrorKind::Exists;
      return e;
    }
    discardPending(f);
    return e;
  }
  if (!f.TempPath.empty()) {
    ::unlink(f.TempPath.c_str());
    f.TempPath.clear();
  }
  return std::nullopt;
}

void discardPending(PendingFile& f) {
  if (f.Fd >= 0) ::close(f.Fd);
  f.Fd = -1;
  if (!f.TempPath.empty()) ::unlink(f.TempPath.c_str());
  f.TempPath.clear();
}

void setPendingMode(PendingMode mode) { gPendingMode.store(mode); }

void setFlushHook(FlushHook hook) { gFlushHook.store(hook); }

MaybeError flushDirShared(DirFlusher& f, const std::string& dir) {
  DirFlusher::Waiter me;
  std::unique_lock<std::mutex> lock(f.Mu);
  f.Queue.push_back(&me);
  while (!me.Done) {
    if (f.Running) {
      f.Cv.wait(lock);
      continue;
    }
    // Everyone queued now made their names before this flush begins, so
    // this one flush answers them all; later callers wait for the next.
    std::vector<DirFlusher::Waiter*> batch;
    batch.swap(f.Queue);
    f.Running = true;
    lock.unlock();
    std::string d = cleanPath(dir);
    MaybeError err;
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      err = sysError("open", d, errno);
    } else {
      if (int e = flushFd(fd, d)) err = sysError("fsync", d, e);
      ::close(fd);
    }
    lock.lock();
    f.Running = false;
    for (DirFlusher::Waiter* w : batch) {
      w->Done = true;
      w->Err = err;
    }
    f.Cv.notify_all();
  }
  return me.Err;
}

MaybeError makeDirs(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return sysError("mkdir", path, ENOTDIR);
  }
  std::string clean = cleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (MaybeError err = makeDirs(clean.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return std::nullopt;
    }
    return sysError("mkdir", path, err);
  }
  return std::nullopt;
}

ListResult listDirectory(const std::string& path) {
  ListResult r;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    r.Err = sysError("open", path, errno);
    return r;
  }
  for (;;) {
    errno = 0;
    // readdir is unsafe only on a stream shared between threads.
    dirent* ent = ::readdir(dir);  // NOLINT(concurrency-mt-unsafe)
    if (ent == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(dir);
        return ListResult{{}, sysError("readdir", path, err)};
      }
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e{std::string(name), false};
    if (ent->d_type == DT_UNKNOWN) {
      std::string full = joinPath(path, name);
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) {
        int err = errno;
        ::closedir(dir);
        return ListResult{{}, sysError("lstat", full, err)};
      }
      e.IsDir = S_ISDIR(st.st_mode);
    } else {
      e.IsDir = ent->d_type == DT_DIR;
    }
    r.Entries.push_back(std::move(e));
  }
  ::closedir(dir);
  std::sort(
      r.Entries.begin(), r.Entries.end(),
      [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return r;
}

MaybeError walkTree(
    const std::string& root,
    const std::function<void(const std::string& path, std::string_view name,
                             bool isDir)>& visit) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return sysError("lstat", root, errno);
  bool isDir = S_ISDIR(st.st_mode);
  // A root given as a link to a directory is walked as that directory: the
  // caller named it as a tree, and listing the link as a file would only fail
  // later when it is read.
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (::stat(root.c_str(), &target) == 0) isDir = S_ISDIR(target.st_mode);
  }
  visit(root, baseName(root), isDir);
  if (!isDir) return std::nullopt;
  return walkDir(root, visit);
}

FilesResult collectFiles(const std::string& path) {
  FilesResult r;
  StatResult st = statPath(path);
  if (st.Err) {
    r.Err = std::move(st.Err);
    return r;
  }
  if (!st.IsDir) {
    r.Files.push_back(path);
    return r;
  }
  r.IsDir = true;
  r.Err = walkTree(
      path, [&](const std::string& p, std::string_view name, bool isDir) {
        if (isDir) return;
        if (!name.empty() && name[0] == '.') return;
        r.Files.push_back(p);
      });
  std::sort(r.Files.begin(), r.Files.end());
  return r;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // "/.." is "/"
    }
    parts.push_back(elem);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return std::string();
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s += a;
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

RelResult relPath(std::string_view base, std::string_view target) {
  std::string b = cleanPath(base);
  std::string t = cleanPath(target);
  if (b == t) return RelResult{".", std::nullopt};
  if (b == ".") b.clear();
  const bool baseRooted = !b.empty() && b[0] == '/';
  const bool targRooted = !t.empty() && t[0] == '/';
  if (baseRooted != targRooted) {
    return RelResult{std::string(),
                     Error{"Rel: can't make " + std::string(target) +
                           " relative to " + std::string(base)}};
  }
  // Find the first element where the two paths part.
  size_t bl = b.size(), tl = t.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && b[bi] != '/')
      ++bi;
    while (ti < tl && t[ti] != '/')
      ++ti;
    if (std::string_view(t).substr(t0, ti - t0) !=
        std::string_view(b).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(b).substr(b0, bi - b0) == "..") {
    return RelResult{std::string(),
                     Error{"Rel: can't make " + std::string(target) +
                           " relative to " + std::string(base)}};
  }
  if (b0 != bl) {
    // Climb out of the rest of base, then go down into the rest of target.
    size_t seps = static_cast<size_t>(
        std::count(b.begin() + static_cast<std::ptrdiff_t>(b0), b.end(), '/'));
    std::string rel = "..";
    for (size_t k = 0; k < seps; ++k)
      rel += "/..";
    if (t0 != tl) {
      rel += '/';
      rel.append(t, t0, std::string::npos);
    }
    return RelResult{std::move(rel), std::nullopt};
  }
  return RelResult{t.substr(t0), std::nullopt};
}

MaybeError createFile(BufferedFile& f, const std::string& path) {
  f.Path = path;
  f.Buf.clear();
  f.Err.reset();
  f.Fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (f.Fd < 0) return sysError("open", path, errno);
  f.Buf.reserve(kFileBufferSize);
  return std::nullopt;
}

void bufferedWrite(BufferedFile& f, std::string_view data) {
  while (!f.Err && !data.empty()) {
    size_t room = kFileBufferSize - f.Buf.size();
    if (f.Buf.empty() && data.size() >= kFileBufferSize) {
      // Large pieces go out directly rather than through the buffer.
      if (int err = writeAll(f.Fd, data))
        f.Err = sysError("write", f.Path, err);
      return;
    }
    size_t n = std::min(room, data.size());
    f.Buf.append(data.substr(0, n));
    data.remove_prefix(n);
    if (f.Buf.size() < kFileBufferSize) return;
    if (int err = writeAll(f.Fd, f.Buf)) f.Err = sysError("write", f.Path, err);
    f.Buf.clear();
  }
}

MaybeError bufferedFlush(BufferedFile& f) {
  if (f.Err) return f.Err;
  if (!f.Buf.empty()) {
    if (int err = writeAll(f.Fd, f.Buf)) f.Err = sysError("write", f.Path, err);
    f.Buf.clear();
  }
  return f.Err;
}

void closeFile(BufferedFile& f) {
  if (f.Fd >= 0) ::close(f.Fd);
  f.Fd = -1;
}

}  // namespace segsift
