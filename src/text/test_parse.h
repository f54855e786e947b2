#pragma once

// What the tests of the value parsers share. Included by tests only.

#include <string>

#include "error.h"

namespace segsift::testutil {

// Returns an error's text, marked when its kind does not go with it: kind
// OutOfRange for "value out of range", kind Parse for any other text.
inline std::string kindCheckedText(const Error& e) {
  const ErrorKind want =
      e.Msg == "value out of range" ? ErrorKind::OutOfRange : ErrorKind::Parse;
  return (e.Kind == want ? "error: " : "error of another kind: ") + e.Msg;
}

}  // namespace segsift::testutil
