/*
 * Reads the monotonic clock for measuring intervals and the wall clock for calendar fields, and
 * sleeps through signals.
 */
#include "os/os.h"

#include <time.h>

#include <cerrno>

namespace segsift {

int64_t monoNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepNanos(int64_t nanos) {
  if (nanos <= 0) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(nanos / 1000000000);
  ts.tv_nsec = static_cast<long>(nanos % 1000000000);
  // A signal ends nanosleep early with the time left in ts, so the retry sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

LocalTime localNow() {
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  // tm counts years from 1900 and months from 0.
  return LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                   t.tm_hour,        t.tm_min,     t.tm_sec};
}

LocalTime utcNow() {
  time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  return LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                   t.tm_hour,        t.tm_min,     t.tm_sec};
}

}  // namespace segsift
