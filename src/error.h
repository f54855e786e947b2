#pragma once

#include <optional>
#include <string>

namespace segsift {

// Kinds that callers must tell apart without comparing texts.
enum class ErrorKind { Other, EndOfStream, TimedOut, Exists, Stopped, Tls };

// A failure: its text, shown to the user unchanged, and its kind.
struct Error {
  std::string Msg;
  ErrorKind Kind = ErrorKind::Other;
};

using MaybeError = std::optional<Error>;

}  // namespace segsift
