// MCP over the legacy HTTP+SSE transport: a GET opens an event stream that names where to POST,
// and each POST delivers one message to that stream's session.
#pragma once

#include <cstddef>
#include <memory>

#include "http/message.hpp"
#include "mcp/streamable_http.hpp"

namespace kmcp::mcp {

// One instance serves both the stream path and the message path: they share its sessions.
class SSEHandler {
 public:
  explicit SSEHandler(ServerForRequest getServer);
  ~SSEHandler();
  SSEHandler(const SSEHandler&) = delete;
  SSEHandler& operator=(const SSEHandler&) = delete;

  boost::asio::awaitable<void> operator()(http::Request request, http::Exchange& exchange);

  // Sessions whose event stream is open now.
  std::size_t sessionCount() const;

  // Incoming messages a session holds at once (waiting their turn, being handled, or their
  // answer not yet written to the stream); a POST beyond that waits for room.
  static constexpr std::size_t kQueueLimit = 100;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kmcp::mcp
