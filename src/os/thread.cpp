#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "os/os.h"

namespace segsift {
namespace {

void* runThread(void* arg) {
  std::unique_ptr<std::function<void()>> fn(
      static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

MaybeError startThread(std::function<void()> fn) {
  auto* heapFn = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, runThread, heapFn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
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
  std::vector<Job> jobs(workers > 1 ? workers - 1 : 0, Job{&work});
  for (Job& j : jobs) {
    pthread_t tid;
    auto entry = [](void* arg) -> void* {
      (*static_cast<Job*>(arg)->W)();
      return nullptr;
    };
    if (pthread_create(&tid, nullptr, entry, &j) != 0) break;
    started.push_back(tid);
  }
  work();
  for (pthread_t tid : started)
    pthread_join(tid, nullptr);
}

size_t processorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

}  // namespace segsift
