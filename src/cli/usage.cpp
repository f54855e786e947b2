/*
 * Puts together the usage and version texts and ends the process after wrong usage. Most of the
 * text is joined at compile time from adjacent literals, so both SEGSIFT macros must expand to
 * string literals; usageText adds the default send host at run time.
 */
#include "cli/cli.h"

#include <string>
#include <string_view>

#include "os/os.h"

#ifndef SEGSIFT_DISCLAIMER
#error "SEGSIFT_DISCLAIMER must name the installed disclaimer"
#endif
#ifndef SEGSIFT_VERSION
#error "SEGSIFT_VERSION must give the project's version"
#endif

namespace segsift {
namespace {

// A macro because the compiler joins only literals, not constants, with their neighbours.
#define SEGSIFT_DISCLAIMER_LINES                                         \
  "This software is provided \"AS IS\", without warranty of any kind.\n" \
  "Files and screen output can contain patient data (PHI). Protecting "  \
  "it is your responsibility.\n"                                         \
  "Full disclaimer: " SEGSIFT_DISCLAIMER "\n"

// Ends right after "-host " so the host can follow; kUsageTail starts with the space that comes
// after it.
constexpr std::string_view kUsageHead =
    "usage:\n"
    "  segsift compare [-ignore MSH-7,MSH-10] [-key PID-3.1] [-strict] "
    "[-quiet] [-csv out.csv] OLD NEW\n"
    "  segsift batch [-ignore MSH-7,MSH-10] [-strict] [-nocase] [-all] "
    "DIR_A DIR_B\n"
    "  segsift capture -port 6661 -out DIR\n"
    "  segsift send -host ";

constexpr std::string_view kUsageTail =
    " -port 5000 [-delay 0ms] [-noack] FILE|DIR ...\n"
    "  segsift version\n"
    "\n" SEGSIFT_DISCLAIMER_LINES;

constexpr std::string_view kVersion = "segsift " SEGSIFT_VERSION
                                      "\n"
                                      "\n" SEGSIFT_DISCLAIMER_LINES;

#undef SEGSIFT_DISCLAIMER_LINES

}  // namespace

std::string usageText() {
  // Built once: the send host is a constant of its own.
  static const std::string text = std::string(kUsageHead) +
                                  std::string(kDefaultSendHost) +
                                  std::string(kUsageTail);
  return text;
}

std::string versionText() { return std::string(kVersion); }

// parseBatchOptions reads two operands right after calling this, so it must not return.
void usage() {
  errWrite(usageText());
  exitProcess(2);
}

}  // namespace segsift
