// MCP session identifiers, from the operating system's cryptographic random source.
#pragma once

#include <string>
#include <string_view>

namespace kmcp::mcp {

// A new session's id: 26 characters of "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567" (130 random bits).
// Without a random source the process ends with a fatal line that starts with `logTag`.
std::string newSessionId(std::string_view logTag);

}  // namespace kmcp::mcp
