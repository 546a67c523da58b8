// The program's name and version, as its console texts and the MCP handshake give them.
#pragma once

namespace kmcp::cli {

inline constexpr const char* kProgramName = "kestrion-mcp";
inline constexpr const char* kProgramVersion = "1.0.4-beta";

}  // namespace kmcp::cli
