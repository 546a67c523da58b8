// MCP over streamable HTTP: POSTed messages answered as server-sent events on the POST's own
// answer, a GET stream for messages the server starts, resumption by event id, DELETE.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "http/message.hpp"

namespace kmcp::mcp {

class Server;

// The server a new session joins, chosen per request; nullptr refuses the session.
using ServerForRequest = std::function<Server*(const http::Request&)>;

// One handler instance keeps its own table of sessions. All calls run on the server's thread.
class StreamableHTTPHandler {
 public:
  explicit StreamableHTTPHandler(ServerForRequest getServer);
  ~StreamableHTTPHandler();
  StreamableHTTPHandler(const StreamableHTTPHandler&) = delete;
  StreamableHTTPHandler& operator=(const StreamableHTTPHandler&) = delete;

  boost::asio::awaitable<void> operator()(http::Request request, http::Exchange& exchange);

  // Sessions live now (created and not yet deleted).
  std::size_t sessionCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kmcp::mcp
