#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "commands/commands.h"
#include "mllp/mllp.h"
#include "os/os.h"

namespace {

using namespace segsift;

int runVersion(const std::vector<std::string>&) {
  outWrite(versionText());
  return 0;
}

// capture ends the process itself; the table wants a status. Its resident
// memory follows its budget of unfinished blocks only when freed large blocks
// go back to the system: without this they stayed resident. Set here, before
// any thread starts, since it changes the whole process.
int runCapture(const std::vector<std::string>& words) {
  returnLargeBlocksAtOnce();
  cmdCapture(words);
}

struct Command {
  std::string_view Name;
  int (*Run)(const std::vector<std::string>& words);
  int OutFailed;  // the status when standard output could not be written
};

// Names are matched byte for byte; no prefixes or other letter case. One row
// per command keeps the table readable.
// clang-format off
const Command kCommands[] = {
    {"batch", cmdBatch, 2},
    {"capture", runCapture, 1},
    {"compare", cmdCompare, 2},
    {"send", cmdSend, 1},
    {"version", runVersion, 1},
    {"-version", runVersion, 1},
    {"--version", runVersion, 1},
};
// clang-format on

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  std::string_view word = argv[1];
  for (const Command& c : kCommands) {
    if (c.Name != word) continue;
    std::vector<std::string> rest(argv + 2, argv + argc);
    int status = c.Run(rest);
    outFlush();
    // A report that could not be written is no result, whatever was found.
    if (MaybeError err = outError()) {
      errWriteNow("write: " + err->Msg + "\n");
      status = c.OutFailed;
    }
    exitProcess(status);
  }
  usage();
}
