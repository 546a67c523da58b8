// Session identifiers from the operating system's cryptographic random source.
#pragma once

#include <string>

namespace kmcp::http {

// A 26-character identifier in "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567" (130 random bits).
std::string randomSessionId();

}  // namespace kmcp::http
