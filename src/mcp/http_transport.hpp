// What the two HTTP transports (streamable HTTP, legacy SSE) share: the server a new session
// joins, the table of live sessions, the entry point the router calls, and the writing of a
// stream's events to an HTTP answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "mcp/session_core.hpp"

namespace kmcp::mcp {

class Server;

// The server a new session joins, chosen per request; nullptr refuses the session.
using ServerForRequest = std::function<Server*(const http::Request&)>;

// A transport's request handler. All calls run on the server's thread.
class HttpTransport {
 public:
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  boost::asio::awaitable<void> operator()(http::Request request, http::Exchange& exchange);

  // Sessions live now.
  std::size_t sessionCount() const;

  // One transport's requests and sessions. A request being served keeps it alive, even after
  // the handler is gone.
  struct Service {
    Service(ServerForRequest getServer, SessionLimits limits, std::string logTag)
        : getServer(std::move(getServer)), sessions(std::move(limits)), logTag(std::move(logTag)) {}
    virtual ~Service() = default;
    virtual boost::asio::awaitable<void> serve(http::Request request, http::Exchange& exchange) = 0;

    ServerForRequest getServer;
    SessionTable sessions;
    // Starts the transport's log lines: the application's tag ("" for none).
    std::string logTag;
  };

 protected:
  explicit HttpTransport(std::shared_ptr<Service> service);
  // Ends every session.
  ~HttpTransport();

 private:
  std::shared_ptr<Service> service_;
};

// The answer to a request for a new session when the table is full and every session has an
// open stream: 503 with a JSON-RPC error (id null, code kTooManySessions).
inline constexpr int kTooManySessions = -32000;
http::Response tooManySessions();

// Bytes a stream's reader may leave unwritten behind the event being written, on either
// transport (StreamPolicy::unsentLimit): a client that does not take its events within that is
// cut off. Two 10 MB answers at once fit.
inline constexpr std::size_t kUnsentLimit = 16u << 20;

// One event's text on the wire, from the stream, the event's index and the message.
using EventFormat = std::string (*)(int64_t stream, int64_t index, std::string_view data);

// Writes the reader's events until its stream is complete (the session then forgets it) or
// closed, or the client goes away or is cut off for not reading (a line that starts with
// `logTag` says so).
boost::asio::awaitable<void> writeEvents(std::shared_ptr<SessionCore> session,
                                         EventStream::Reader reader, http::Exchange& exchange,
                                         EventFormat format, const std::string& logTag);

}  // namespace kmcp::mcp
