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

// capture ends the process itself; the table wants a status.
int runCapture(const std::vector<std::string>& words) { cmdCapture(words); }

struct Command {
  std::string_view Name;
  int (*Run)(const std::vector<std::string>& words);
};

// Names are matched byte for byte; no prefixes or other letter case. One row
// per command keeps the table readable.
// clang-format off
const Command kCommands[] = {
    {"batch", cmdBatch},
    {"capture", runCapture},
    {"compare", cmdCompare},
    {"send", cmdSend},
    {"version", runVersion},
    {"-version", runVersion},
    {"--version", runVersion},
};
// clang-format on

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  std::string_view word = argv[1];
  for (const Command& c : kCommands) {
    if (c.Name != word) continue;
    std::vector<std::string> rest(argv + 2, argv + argc);
    exitProcess(c.Run(rest));
  }
  usage();
}
