/*
 * Starts detached threads, spreads index loops over joined threads, and runs staged units of work
 * that finish in order. runOrdered keeps its state on the stack and passes the worker loop to
 * parallelFor, whose joins keep that state alive until the last worker leaves. The workers share
 * one mutex, released around Run and Finish but held during Tasks and Cost. Each worker first
 * tries to finish the front unit, then to run a task, then to admit a unit, and sleeps when none
 * of these is possible.
 */
#include "os/os.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace segsift {
namespace {

// Takes ownership of the heap function startThread made and frees it once the call returns.
void* runThread(void* arg) {
  std::unique_ptr<std::function<void()>> fn(
      static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

// Where one admitted unit of an OrderedWork stands.
struct unitState {
  uint64_t cost = 0;
  size_t stage = 0;                            // Stages when done
  // finished <= issued <= tasks holds; the stage is over when finished reaches tasks, not when the
  // last task is handed out.
  size_t tasks = 0, issued = 0, finished = 0;  // of its stage
};

struct orderedRun {
  const OrderedWork& w;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<unitState> live;  // units front .. front + live.size() - 1
  size_t front = 0;
  uint64_t inFlight = 0;
  // Set while one worker is in Finish without the lock, so that no other finishes or pops the same
  // unit.
  bool finishing = false;
  bool stopped = false;
  std::atomic<size_t> nextWorker{0};

  explicit orderedRun(const OrderedWork& work) : w(work) {}

  bool done(const unitState& st) const { return st.stage == w.Stages; }

  // Moves a unit to its next stage that has tasks, or to done.
  void enterStage(unitState& st, size_t unit, size_t stage) {
    // Stages without tasks are passed over: with two stages of 0 and 4 tasks a unit starts in
    // stage 1, and with 0 and 0 it is done at once.
    for (st.stage = stage; st.stage < w.Stages; ++st.stage) {
      st.tasks = w.Tasks(unit, st.stage);
      st.issued = st.finished = 0;
      if (st.tasks > 0) return;
    }
  }

  // Takes the next task of the earliest unit that has one; false if none.
  bool runTask(std::unique_lock<std::mutex>& lock, size_t me) {
    for (size_t k = 0; k < live.size(); ++k) {
      unitState& st = live[k];
      if (done(st) || st.issued == st.tasks) continue;
      // Kept by number because positions shift while the lock is released: unit 7 is live[2] when
      // front is 5, but live[1] once front is 6.
      const size_t unit = front + k;
      const size_t stage = st.stage;
      const size_t task = st.issued++;
      lock.unlock();
      w.Run(unit, stage, task, me);
      lock.lock();
      // The unit cannot have been finished meanwhile: this task was its own.
      unitState& now = live[unit - front];
      // Only a finished stage makes work for the others: new tasks, or a
      // unit to finish.
      if (++now.finished == now.tasks) {
        enterStage(now, unit, stage + 1);
        cv.notify_all();
      }
      return true;
    }
    return false;
  }

  bool admit() {
    const size_t unit = front + live.size();
    if (unit >= w.Units || live.size() >= w.MaxAdmitted) return false;
    const uint64_t cost = w.Cost(unit);
    // A unit dearer than the whole budget is admitted when nothing else is live, or it would never
    // run. With a budget of 3 and 2 in flight, a cost of 4 waits until live is empty.
    if (!live.empty() && inFlight + cost > w.Budget) return false;
    inFlight += cost;
    unitState& st = live.emplace_back();
    st.cost = cost;
    enterStage(st, unit, 0);
    cv.notify_all();
    return true;
  }

  void work() {
    const size_t me = nextWorker.fetch_add(1);
    std::unique_lock<std::mutex> lock(mu);
    while (!stopped && front < w.Units) {
      if (!finishing && !live.empty() && done(live.front())) {
        finishing = true;
        lock.unlock();
        // front can be read without the lock, since only the worker that set finishing changes it.
        // The unit's cost stays counted until Finish has returned.
        const bool go = w.Finish(front);
        lock.lock();
        finishing = false;
        inFlight -= live.front().cost;
        live.pop_front();
        ++front;
        if (!go) stopped = true;
        cv.notify_all();
        continue;
      }
      if (runTask(lock, me)) continue;
      if (admit()) continue;
      // The checks above failed under this same lock, so no notification is lost in between; the
      // loop checks again after every wakeup, spurious ones included.
      cv.wait(lock);
    }
    cv.notify_all();
  }
};

}  // namespace

bool runOrdered(const OrderedWork& work, size_t workers) {
  if (workers < 1) workers = 1;
  orderedRun run(work);
  // Should threads fail to start, the caller's runs every unit by itself.
  parallelFor(workers, workers, [&](size_t) { run.work(); });
  return !run.stopped;
}

MaybeError startThread(std::function<void()> fn, size_t stackBytes) {
  auto* heapFn = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackBytes > 0) {
    const size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);
    // pthread_attr_setstacksize refuses a smaller size, which would leave the default in force.
    if (stackBytes < least) stackBytes = least;
    pthread_attr_setstacksize(&attr, stackBytes);
  }
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, runThread, heapFn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the function over, so it is still owned here.
    delete heapFn;
    return sysError("pthread_create", "", rc);
  }
  return std::nullopt;
}

void parallelFor(size_t n, size_t workers,
                 const std::function<void(size_t)>& fn) {
  if (workers > n) workers = n;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1))
      fn(i);
  };
  struct Job {
    decltype(work)* W;
  };
  std::vector<pthread_t> started;
  // Filled before any thread starts and not resized later, because the threads hold pointers to
  // its elements.
  std::vector<Job> jobs(workers > 1 ? workers - 1 : 0, Job{&work});
  for (Job& j : jobs) {
    pthread_t tid;
    auto entry = [](void* arg) -> void* {
      (*static_cast<Job*>(arg)->W)();
      return nullptr;
    };
    // Fewer threads only means less help: the caller's own work() below takes whatever indexes
    // remain.
    if (pthread_create(&tid, nullptr, entry, &j) != 0) break;
    started.push_back(tid);
  }
  work();
  // The threads use next, work and jobs on this stack, so returning before the joins would leave
  // them with dead references.
  for (pthread_t tid : started)
    pthread_join(tid, nullptr);
}

size_t workersFor(uint64_t amount, uint64_t perWorker, size_t most) {
  if (perWorker == 0) perWorker = 1;
  // Rounds up without adding first, which could overflow: 250 by 100 gives 2 + 1 = 3.
  const uint64_t want = amount / perWorker + (amount % perWorker != 0 ? 1 : 0);
  return static_cast<size_t>(
      std::clamp<uint64_t>(want, 1, std::max<size_t>(most, 1)));
}

size_t processorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

}  // namespace segsift
