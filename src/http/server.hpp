// HTTP/1.1 server: one coroutine per connection on the caller's io_context, keep-alive,
// bounded requests, streamed responses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "support/result.hpp"

namespace kmcp::http {

struct Limits {
  // Bodies up to this size are read whole; a larger one gets 413 and its connection closes.
  uint64_t bodyLimit = 64ull << 20;
  uint32_t headerLimit = 64u << 10;
  // What the heads not yet complete hold together (see HeadBudget): beyond it the connection
  // that has waited longest for its head is closed.
  size_t headBudget = 64u << 20;
  // What the bodies being read hold together (see BodyBudget): a request whose body does not
  // fit gets 503 and its connection closes.
  uint64_t bodyBudget = 256ull << 20;
  // The wait for a request's first byte on a connection (the idle wait of a kept-alive one), and
  // then the reading of its body.
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(120);
  // A request's head, from its first byte to its end: a client sends it at once.
  std::chrono::steady_clock::duration headTimeout = std::chrono::seconds(30);
  // Writing one response or one piece of a stream to a client that does not read.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(60);
};

// Where "host:port" listens: a name resolves to its first IPv4 address, else its first
// address. Errors read "listen tcp <address>: <reason>".
Result<boost::asio::ip::tcp::endpoint> resolveListenAddress(boost::asio::io_context& io,
                                                            const std::string& address);

// A parsed request as handlers see it; an absolute-form target ("http://host/path") is reduced
// to its path and query. The server reads a request in steps; a whole message is for tests.
Request toRequestForTesting(boost::beast::http::request<boost::beast::http::string_body>&& msg);

// Where a request is addressed, from its target as sent and its headers: the authority of an
// absolute-form target ("http://host:port/path"), else its Host header ("" when it has none).
// nullopt makes it a bad request: more than one Host header, a Host or an authority that is not
// a host and optional port (see isHostAndPort), an absolute-form target of a scheme other than
// http and https.
std::optional<std::string> requestHost(std::string_view target, const Headers& headers);

class Server {
 public:
  // handler must outlive the server (it is called for every request). logTag starts the
  // server's own log lines ("" for none).
  Server(boost::asio::io_context& io, Handler handler, Limits limits = {},
         std::string_view logTag = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" (see resolveListenAddress).
  Status listen(const std::string& address);

  // The bound port (after listen).
  uint16_t port() const;
  // True when the listener is bound to a loopback address: requests then pass the host guard.
  bool guarded() const;
  // Hosts allowed besides loopback ones on a guarded listener (a tunnel's public host).
  void allowHost(std::string host);
  // From now on every request must prove key (see proveAccessKey) or is answered 401 before any
  // handler sees it; "" asks for nothing. The host guard is checked first.
  void requireAccessKey(std::string key);

  // Accepts and serves until close(); each connection is a coroutine of its own. Failed accepts
  // are retried, so nothing but close() ends it.
  boost::asio::awaitable<void> serve();
  // Stops accepting; open connections end on their own.
  void close();

  struct State;  // shared with the connections, which may outlive the server object

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kmcp::http
