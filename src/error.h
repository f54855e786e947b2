#pragma once

#include <optional>
#include <string>

namespace segsift {

// Kinds that callers must tell apart without comparing texts.
enum class ErrorKind {
  Other,
  EndOfStream,     // the peer ended the stream
  TimedOut,        // a deadline passed
  Exists,          // the file to be created is there already
  Stopped,         // a stop was asked for while waiting
  Tls,             // the TLS layer failed (handshake, certificate, record)
  OutOfResources,  // descriptors, memory or buffers ran out
  Parse,           // a value text not of its kind's form
  OutOfRange,      // a value text beyond what its kind holds
  Usage,           // command-line words that break the option rules
  Help,            // the words ask for the option listing: not a failure
};

// A failure: its text, shown to the user unchanged, and its kind.
struct Error {
  std::string Msg;
  ErrorKind Kind = ErrorKind::Other;
};

using MaybeError = std::optional<Error>;

}  // namespace segsift
