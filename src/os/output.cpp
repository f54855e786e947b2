#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "os/os.h"

namespace segsift {
namespace {

constexpr size_t kOutBufferSize = 64 * 1024;

std::string& outBuffer() {
  static std::string buf;
  return buf;
}

// Writes all of text to fd; output errors cannot be reported anywhere useful.
void writeStream(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void outWrite(std::string_view text) {
  std::string& buf = outBuffer();
  if (buf.size() + text.size() > kOutBufferSize) outFlush();
  if (text.size() >= kOutBufferSize) {
    writeStream(STDOUT_FILENO, text);
    return;
  }
  buf.append(text);
}

void outFlush() {
  std::string& buf = outBuffer();
  writeStream(STDOUT_FILENO, buf);
  buf.clear();
}

void errWrite(std::string_view text) {
  outFlush();
  writeStream(STDERR_FILENO, text);
}

void outWriteNow(std::string_view text) { writeStream(STDOUT_FILENO, text); }

void errWriteNow(std::string_view text) { writeStream(STDERR_FILENO, text); }

void exitProcess(int status) {
  outFlush();
  std::exit(status);
}

}  // namespace segsift
