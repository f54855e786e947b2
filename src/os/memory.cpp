#include "os/os.h"

#include <malloc.h>

namespace segsift {

void returnLargeBlocksAtOnce() {
  // A fixed threshold also stops the allocator from raising it each time a
  // large block is freed, after which such blocks would stay with the heaps.
  // Called at program start, before any other thread exists.
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);  // NOLINT(concurrency-mt-unsafe)
    return true;
  }();
  (void)done;
}

}  // namespace segsift
