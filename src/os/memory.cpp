#include <malloc.h>

#include "os/os.h"

namespace segsift {

void growHeapInLargeSteps() {
  // Threads that build many small records each grow their own heap; in
  // small steps they spend their time waiting on the kernel's memory-map
  // lock. Unused growth is address space only, never resident memory.
  static const bool done = [] {
    mallopt(M_TOP_PAD, 16 * 1024 * 1024);
    return true;
  }();
  (void)done;
}

}  // namespace segsift
