// Measures the memory that answering one large message takes: the peak
// resident memory while buildACK runs on a 60 MB message, beyond what the
// message itself holds, as a share of the message's size. Target: at most
// 0.05 (the ACK reads the first segment in place). Exits 1 when missed.
//
//   segsift_ackmem [MEGABYTES]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "mllp/mllp.h"

namespace {

// Returns the peak resident memory of this process in kB, or -1.
long peakKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Lets the peak start again from the memory resident now.
bool resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  long mb = argc > 1 ? std::atol(argv[1]) : 60;
  std::string text = "MSH|^~\\&|SND|SF|RCV|RF|20240101||ADT^A01|BIG1|P|2.5\r";
  text += "OBX|1|ED|";
  text.append(static_cast<size_t>(mb) << 20, 'x');
  text += "\r";
  if (!resetPeak()) {
    std::fprintf(stderr, "segsift_ackmem: cannot reset the peak\n");
    return 2;
  }
  long base = peakKB();
  std::string ack = segsift::buildACK(text);
  long peak = peakKB();
  if (base < 0 || peak < 0 || ack.empty()) {
    std::fprintf(stderr, "segsift_ackmem: cannot read the peak\n");
    return 2;
  }
  double share = static_cast<double>(peak - base) / 1024.0 /
                 static_cast<double>(text.size() >> 20);
  std::printf(
      "buildACK of a %ld MB message: %.1f MB above the message, "
      "%.3f x its size (target <= 0.05)\n",
      mb, static_cast<double>(peak - base) / 1024.0, share);
  return share <= 0.05 ? 0 : 1;
}
