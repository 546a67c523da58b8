// Identifiers from the operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

#include "support/result.hpp"

namespace kmcp::http {

// n bytes from getrandom (Linux), /dev/urandom (other POSIX) or BCryptGenRandom (Windows).
Result<std::string> randomBytes(size_t n);

// A 26-character identifier in "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567" (130 random bits).
std::string randomSessionId();

}  // namespace kmcp::http
