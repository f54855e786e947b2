/*
 * Checks the ordered runner and the worker count formula. The runner's tests pass callbacks that
 * record into local variables and compare the record after runOrdered has returned, when its
 * threads have been joined. Counters touched by Run are atomic because tasks overlap, while the
 * held cost and the finishing order have a mutex of their own.
 */
#include "os/os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace segsift {
namespace {

// Units of varied cost, each with tasks in two stages (some with none) that
// record what ran; checks that every task ran once, stage 0 before stage 1,
// units finished in order, and the budget held.
TEST(RunOrdered, FinishesInOrderWithinBudget) {
  struct Case {
    size_t units, workers;
    uint64_t budget;
  };
  // Covers no units, a single worker, far more workers than the 8 units admitted at once, and a
  // budget of 3, below the highest cost of 4.
  const Case cases[] = {{0, 4, 10},   {1, 1, 10},   {50, 1, 10},
                        {200, 8, 10}, {200, 64, 3}, {300, 16, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.units) + " units, " +
                 std::to_string(c.workers) + " workers, budget " +
                 std::to_string(c.budget));
    struct unit {
      std::atomic<int> loads{0}, tasks{0};
      std::atomic<bool> early{false};  // a task ran before all loads
    };
    std::vector<unit> units(c.units);
    auto cost = [](size_t u) { return uint64_t{1 + u % 4}; };
    std::mutex mu;
    uint64_t held = 0, most = 0;
    std::atomic<bool> badWorker{false};
    std::string order;
    OrderedWork w;
    w.Units = c.units;
    w.MaxAdmitted = 8;
    w.Budget = c.budget;
    w.Cost = cost;
    w.Stages = 2;
    w.Tasks = [&](size_t u, size_t stage) -> size_t {
      // Unit 5 has 2 tasks in stage 0 and none in stage 1; multiples of 15 have none in either and
      // go straight to Finish.
      if (stage == 1) return u % 5;
      // Stage 0 is asked once, when the unit is admitted.
      std::lock_guard<std::mutex> lock(mu);
      held += cost(u);
      most = std::max(most, held);
      return u % 3;
    };
    w.Run = [&](size_t u, size_t stage, size_t, size_t me) {
      if (me >= c.workers) badWorker = true;
      if (stage == 0) {
        ++units[u].loads;
        return;
      }
      // All loads of the unit must be counted before its first stage 1 task: unit 8 needs 8 % 3 =
      // 2.
      if (units[u].loads != static_cast<int>(u % 3)) units[u].early = true;
      ++units[u].tasks;
    };
    w.Finish = [&](size_t u) {
      std::lock_guard<std::mutex> lock(mu);
      // The runner lowers its own sum only after Finish returns, so held never exceeds that sum
      // and can be compared with the budget.
      held -= cost(u);
      order += std::to_string(u) + " ";
      return true;
    };
    ASSERT_TRUE(runOrdered(w, c.workers));
    std::string want;
    for (size_t u = 0; u < c.units; ++u) {
      want += std::to_string(u) + " ";
      EXPECT_EQ(units[u].loads, static_cast<int>(u % 3)) << u;
      EXPECT_EQ(units[u].tasks, static_cast<int>(u % 5)) << u;
      EXPECT_FALSE(units[u].early) << u;
    }
    EXPECT_EQ(order, want);
    EXPECT_FALSE(badWorker);
    // One unit is admitted whatever its cost; beyond it the budget holds.
    EXPECT_LE(most, std::max<uint64_t>(c.budget, 4));
  }
}

TEST(RunOrdered, StopsWhereFinishSaysSo) {
  for (size_t workers : {size_t{1}, size_t{8}}) {
    SCOPED_TRACE(workers);
    // Needs no mutex: Finish calls do not overlap, and the runner's lock orders one after the
    // other.
    std::vector<size_t> finished;
    OrderedWork w;
    w.Units = 100;
    w.Budget = 10;
    w.Cost = [](size_t) { return uint64_t{1}; };
    w.Stages = 2;
    w.Tasks = [](size_t, size_t stage) { return stage + 1; };
    w.Run = [](size_t, size_t, size_t, size_t) {};
    w.Finish = [&](size_t u) {
      finished.push_back(u);
      // First false for unit 41, which still counts as finished: units 0 to 41 make 42 calls, and
      // none may follow.
      return u < 41;
    };
    EXPECT_FALSE(runOrdered(w, workers));
    ASSERT_EQ(finished.size(), 42u);
    EXPECT_EQ(finished.back(), 41u);
  }
}

TEST(WorkersFor, OneThreadPerShareUpToMost) {
  struct Case {
    uint64_t amount, perWorker;
    size_t most, want;
  };
  // 801 by 100 rounds up to 9 and is cut to 8. A share of 0 counts as 1, so 5 is cut to 3; a most
  // of 0 still gives one worker; and UINT64_MAX must not wrap around.
  const Case cases[] = {
      {0, 100, 8, 1},   {1, 100, 8, 1},          {100, 100, 8, 1},
      {101, 100, 8, 2}, {250, 100, 8, 3},        {800, 100, 8, 8},
      {801, 100, 8, 8}, {1u << 30, 1, 15, 15},   {5, 0, 3, 3},
      {500, 100, 0, 1}, {UINT64_MAX, 1, 64, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.amount) + " by " +
                 std::to_string(c.perWorker) + ", most " +
                 std::to_string(c.most));
    EXPECT_EQ(workersFor(c.amount, c.perWorker, c.most), c.want);
  }
}

}  // namespace
}  // namespace segsift
