/*
 * Both queries ask standard error itself, so redirecting standard output changes neither answer.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "os/os.h"

namespace segsift {

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

size_t stderrColumns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace segsift
