#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "os/os.h"

namespace segsift {

// Runs the capture listener; returns only by ending the process.
[[noreturn]] void cmdCapture(const std::vector<std::string>& words);

// Runs the send command on the words after its name; returns 0, 1 or 2.
int cmdSend(const std::vector<std::string>& words);

}  // namespace segsift
