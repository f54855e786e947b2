#include <malloc.h>

#include <cstdlib>

#include "os/os.h"

namespace segsift {
namespace {

constexpr size_t kHeapStep = 24 * 1024 * 1024;

}  // namespace

void growHeapInLargeSteps() {
  // Threads that build many small records each grow their own heap, page by
  // page, and every step takes the kernel's memory-map lock that all page
  // faults wait on. Blocks up to kHeapStep are served from the heap and what
  // is freed is kept, so a thread can make room in a few large steps.
  // Room that is never used is address space only, not resident memory.
  static const bool done = [] {
    mallopt(M_TOP_PAD, 16 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapStep + 4096));
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
    return true;
  }();
  (void)done;
}

void reserveThreadHeap(size_t bytes) {
  thread_local size_t reserved = 0;
  if (reserved >= bytes) return;
  // Blocks held together grow the heap in steps of kHeapStep; freed, they
  // stay with this thread's heap for the small records that follow.
  void* blocks[64];
  size_t n = 0;
  while (reserved < bytes && n < 64) {
    blocks[n] = std::malloc(kHeapStep);
    if (blocks[n] == nullptr) break;
    ++n;
    reserved += kHeapStep;
  }
  for (size_t i = n; i > 0; --i)
    std::free(blocks[i - 1]);
}

}  // namespace segsift
