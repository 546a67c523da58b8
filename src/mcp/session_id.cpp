// MCP session identifiers from the operating system's random source.
#include "mcp/session_id.hpp"

#include "support/log.hpp"
#include "support/random.hpp"

namespace kmcp::mcp {

std::string newSessionId(std::string_view logTag) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  Result<std::string> bytes = platform::randomBytes(26);
  if (!bytes) {
    // Without a random source no identifier can be trusted; this never happens on a sane system.
    log::fatal(log::tagged(logTag, "no cryptographic random source: " + bytes.error().message));
  }
  std::string id(26, 'A');
  for (size_t i = 0; i < id.size(); ++i)
    id[i] = kAlphabet[static_cast<unsigned char>((*bytes)[i]) & 31];
  return id;
}

}  // namespace kmcp::mcp
