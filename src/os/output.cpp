#include "os/os.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace segsift {
namespace {

constexpr size_t kOutBufferSize = size_t{64} * 1024;

std::string& outBuffer() {
  static std::string buf;
  return buf;
}

// The errno of the first failed write to standard output, or 0; written by
// any thread that prints.
std::atomic<int> firstOutError{0};

// Writes all of text to fd; returns 0 or the errno of the failure.
int writeStream(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Writes text to standard output and keeps the first failure for
// outError; returns the failure of this write.
MaybeError writeOut(std::string_view text) {
  int err = writeStream(STDOUT_FILENO, text);
  if (err == 0) return std::nullopt;
  int none = 0;
  firstOutError.compare_exchange_strong(none, err);
  return sysError("stdout", "", err);
}

std::mutex statusMu;
std::atomic<bool> statusShown{false};

// Carriage return, then erase to the end of the line.
constexpr std::string_view kEraseLine = "\r\x1b[K";

// Erases the status line before other output; costs one load when none is
// shown, which is always the case off a terminal.
void eraseStatus() {
  if (!statusShown.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(statusMu);
  if (!statusShown.load(std::memory_order_relaxed)) return;
  (void)writeStream(STDERR_FILENO, kEraseLine);
  statusShown.store(false, std::memory_order_relaxed);
}

}  // namespace

void showStatus(std::string_view text) {
  std::string line = "\r";
  line += text;
  line += "\x1b[K";
  std::lock_guard<std::mutex> lock(statusMu);
  (void)writeStream(STDERR_FILENO, line);
  statusShown.store(true, std::memory_order_relaxed);
}

void clearStatus() { eraseStatus(); }

void outWrite(std::string_view text) {
  std::string& buf = outBuffer();
  if (buf.size() + text.size() > kOutBufferSize) outFlush();
  if (text.size() >= kOutBufferSize) {
    eraseStatus();
    (void)writeOut(text);
    return;
  }
  buf.append(text);
}

void outFlush() {
  std::string& buf = outBuffer();
  if (!buf.empty()) eraseStatus();
  (void)writeOut(buf);
  buf.clear();
}

MaybeError outError() {
  int err = firstOutError.load();
  if (err == 0) return std::nullopt;
  return sysError("stdout", "", err);
}

void errWrite(std::string_view text) {
  outFlush();
  eraseStatus();
  (void)writeStream(STDERR_FILENO, text);
}

MaybeError outWriteNow(std::string_view text) {
  eraseStatus();
  return writeOut(text);
}

void errWriteNow(std::string_view text) {
  eraseStatus();
  (void)writeStream(STDERR_FILENO, text);
}

void exitProcess(int status) {
  outFlush();
  eraseStatus();
  // Only the main thread ends the process this way, with no other thread
  // of the program left running.
  std::exit(status);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace segsift
