// Bytes from the operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

#include "support/result.hpp"

namespace kmcp::platform {

// n bytes from BCryptGenRandom (Windows), getrandom (Linux) or /dev/urandom (other POSIX).
Result<std::string> randomBytes(size_t n);

}  // namespace kmcp::platform
