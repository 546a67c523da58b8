// MCP over the legacy HTTP+SSE transport: a GET opens an event stream that names where to POST,
// and each POST delivers one message to that stream's session.
#pragma once

#include <cstddef>
#include <string>

#include "mcp/http_transport.hpp"

namespace kmcp::mcp {

// One instance serves both the stream path and the message path: they share its sessions,
// which live exactly as long as their event stream is open. Every session has its stream open,
// so at the bound (SessionLimits::maxSessions) a new stream is refused.
class SSEHandler final : public HttpTransport {
 public:
  // `logTag` starts the transport's log lines.
  explicit SSEHandler(ServerForRequest getServer, SessionLimits limits = {},
                      std::string logTag = {});

  // Incoming messages a session holds at once (waiting their turn, being handled, or their
  // answer not yet written to the stream); a POST beyond that waits for room.
  static constexpr std::size_t kQueueLimit = 100;
};

}  // namespace kmcp::mcp
