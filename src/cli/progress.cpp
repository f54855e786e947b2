#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "os/os.h"

namespace segsift {
namespace {

constexpr int64_t kRedrawEvery = 100'000'000;  // ten times a second

std::string twoDigits(int64_t n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}

}  // namespace

void startProgress(Progress& p, bool wanted) {
  p.On = wanted && stderrIsTerminal();
  p.Start = monoNanos();
  p.Next = p.Start;
}

void showProgress(Progress& p, const std::function<std::string()>& text,
                  bool force) {
  if (!p.On) return;
  std::unique_lock<std::mutex> lock(p.Mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const int64_t now = monoNanos();
  if (!force && now < p.Next) return;
  p.Next = now + kRedrawEvery;
  std::string line = text();
  line += "  ";
  line += clockText((now - p.Start) / 1'000'000'000);
  // One column short of the width, so the cursor never wraps to a new line
  // that erasing would leave behind. The line is ASCII: a byte is a column.
  size_t cols = stderrColumns();
  if (cols == 0) cols = 80;  // a terminal that does not say
  if (cols > 1 && line.size() > cols - 1) line.resize(cols - 1);
  showStatus(line);
}

void endProgress(Progress& p) {
  if (!p.On) return;
  std::lock_guard<std::mutex> lock(p.Mu);
  clearStatus();
  p.On = false;
}

std::string byteText(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::string clockText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t h = seconds / 3600;
  const int64_t m = seconds / 60 % 60;
  const int64_t s = seconds % 60;
  if (h > 0) return std::to_string(h) + ":" + twoDigits(m) + ":" + twoDigits(s);
  return std::to_string(m) + ":" + twoDigits(s);
}

}  // namespace segsift
