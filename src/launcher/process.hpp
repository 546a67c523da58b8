// Starting the host process and looking at paths, written once per platform.
#pragma once

#include <cstdint>
#include <string>

#include "support/result.hpp"

namespace kmcp::launcher {

// True when a file-status query on the path succeeds (a directory counts).
bool pathExists(const std::string& path);

// Starts the program with no arguments, our environment and working directory, its standard
// streams on the null device, in a session (or job) of its own so that it outlives us. Returns
// the process id; the error is the system's message.
Result<int64_t> startDetached(const std::string& program);

}  // namespace kmcp::launcher
