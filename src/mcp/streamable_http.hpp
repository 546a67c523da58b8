// MCP over streamable HTTP: POSTed messages answered as server-sent events on the POST's own
// answer, a GET stream for messages the server starts, resumption by event id, DELETE.
#pragma once

#include <string>

#include "mcp/http_transport.hpp"

namespace kmcp::mcp {

// One handler instance keeps its own table of sessions, live from their first request until
// deleted, left idle too long, or ended to make room (see SessionLimits).
class StreamableHTTPHandler final : public HttpTransport {
 public:
  // `logTag` starts the transport's log lines.
  explicit StreamableHTTPHandler(ServerForRequest getServer, SessionLimits limits = {},
                                 std::string logTag = {});
};

}  // namespace kmcp::mcp
