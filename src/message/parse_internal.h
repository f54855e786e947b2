#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "message/message.h"

namespace segsift {

// parseMessage with the largest addressable text as a parameter, so that the
// handling of over-long texts can be tried on small ones.
Parsed parseMessageWithin(std::string text, size_t limit);

// Returns element n of the fields of segment s as splitFields cuts them, or
// the empty text when there is none (also for a negative n).
std::string_view fieldAt(const Message& m, const Segment& s, const Delims& d,
                         int64_t n);

// Returns component comp (from 1) of the first repetition of a field text,
// or the empty text.
std::string_view componentAt(std::string_view fieldText, const Delims& d,
                             int64_t comp);

}  // namespace segsift
