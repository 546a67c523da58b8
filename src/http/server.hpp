// HTTP/1.1 server: one coroutine per connection on the caller's io_context, keep-alive,
// bounded requests, streamed responses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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
  // Reading one request, the idle wait before it on a kept-alive connection included.
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(120);
  // Writing one response or one piece of a stream to a client that does not read.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(60);
};

// Where "host:port" listens: a name resolves to its first IPv4 address, else its first
// address. Errors read "listen tcp <address>: <reason>".
Result<boost::asio::ip::tcp::endpoint> resolveListenAddress(boost::asio::io_context& io,
                                                            const std::string& address);

// A parsed request as handlers see it; an absolute-form target ("http://host/path") is reduced
// to its path and query.
Request toRequest(boost::beast::http::request<boost::beast::http::string_body>&& msg);

class Server {
 public:
  // handler must outlive the server (it is called for every request).
  Server(boost::asio::io_context& io, Handler handler, Limits limits = {});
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
