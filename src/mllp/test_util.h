#pragma once

// Helpers shared by the framing, capture and send tests.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/os.h"
#include "os/test_net.h"

namespace segsift::testutil {

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Lines written by the code under test, collected from any thread.
struct Lines {
  std::mutex Mu;
  std::vector<std::string> Out;
  std::vector<std::string> Err;
  void add(std::string_view line, bool toErr) {
    std::lock_guard<std::mutex> lock(Mu);
    (toErr ? Err : Out).emplace_back(line);
  }
  std::vector<std::string> out() {
    std::lock_guard<std::mutex> lock(Mu);
    return Out;
  }
  std::vector<std::string> err() {
    std::lock_guard<std::mutex> lock(Mu);
    return Err;
  }
};

// Waits until pred holds, checking every millisecond for at most ten
// seconds; returns whether it held.
template <typename Pred>
bool waitFor(Pred pred) {
  int64_t until = monoNanos() + int64_t{10} * 1'000'000'000;
  while (!pred()) {
    if (monoNanos() > until) return false;
    sleepNanos(1'000'000);
  }
  return true;
}

}  // namespace segsift::testutil
