// capture with every message written under its final name at once, as it
// was before files were published only when complete: the baseline that
// bench/capture_bench.sh measures publication against.
//
//   segsift_capture_inplace [capture options]

#include <string>
#include <vector>

#include "mllp/mllp.h"
#include "os/os.h"

int main(int argc, char** argv) {
  segsift::setPendingMode(segsift::PendingMode::InPlace);
  std::vector<std::string> words(argv + 1, argv + argc);
  segsift::cmdCapture(words);
}
