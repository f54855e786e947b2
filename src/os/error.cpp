#include "os/os.h"

#include <cstring>
#include <string>

namespace segsift {

Error sysError(std::string_view op, std::string_view path, int err) {
  char buf[256];
  // The GNU strerror_r returns the message, which may not be buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += msg;
  return Error{std::move(text)};
}

}  // namespace segsift
