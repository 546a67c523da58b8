// HTTP requests, whole responses and the exchange through which a handler answers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/text.hpp"

namespace kmcp::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// A percent-encoded path segment decoded ("+" stays); a broken escape stays as written.
std::string decodePathSegment(std::string_view segment);

// A received request, its body read whole.
struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // origin form: path and query ("/sse?sessionid=X")
  Headers headers;
  std::string body;
  // The path prefix the client reached the server under, taken off target before routing ("" or
  // "/<access key>" as sent): paths the server hands out begin with it.
  std::string mount;

  // The target up to "?" (still percent-encoded).
  std::string_view path() const;
  // The decoded value of the first query parameter named key; nullopt when absent.
  std::optional<std::string> query(std::string_view key) const;
  // The first header of that name (case-insensitive); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The same without a copy, valid while the request is.
  std::optional<std::string_view> headerView(std::string_view name) const;
  // Every value of that header name, in order (a header may be repeated).
  std::vector<std::string> headerValues(std::string_view name) const;
  // The same, each passed to f(std::string_view) without a copy.
  template <class F>
  void eachHeaderValue(std::string_view name, F&& f) const {
    for (const Header& h : headers) {
      if (text::equalFold(h.name, name)) f(std::string_view(h.value));
    }
  }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// An answer without a body.
Response emptyResponse(int status);

// A plain-text answer: the message followed by a line feed, as "text/plain; charset=utf-8".
Response textResponse(int status, std::string_view message);

// The answer to one request. A handler either responds once, or begins a stream and then
// writes pieces that go out at once (server-sent events). Everything runs on the server's one
// thread; nothing here may be used after the handler has returned.
class Exchange {
 public:
  virtual ~Exchange() = default;

  // Sends a whole response. Returns false when the client has gone away.
  virtual boost::asio::awaitable<bool> respond(Response response) = 0;
  // Sends the status line and headers of a streamed (chunked) response.
  virtual boost::asio::awaitable<bool> beginStream(int status, Headers headers) = 0;
  // Writes one piece of a begun stream and flushes it. False once the client has gone away.
  virtual boost::asio::awaitable<bool> write(std::string data) = 0;
  // Writes the last piece of a begun stream; the stream's end may go out with it, and nothing
  // may be written after it.
  virtual boost::asio::awaitable<bool> writeLast(std::string data) {
    return write(std::move(data));
  }
  // Completes once the client has gone away during a begun stream (at once if it already has).
  // Tests wait this way; the program learns of it through whenGone().
  virtual boost::asio::awaitable<void> clientGoneForTesting() = 0;
  // True after the client has gone away.
  virtual bool gone() const = 0;
  // Calls `wake` (on the loop, once) when the client is found gone during a begun stream; a later
  // call replaces an earlier one. Lets a writer wait for its next event and for the client in
  // one wait.
  virtual void whenGone(std::function<void()> wake) = 0;
  // Ends a begun stream at once as if its client had gone (a client that does not read what it
  // is sent): a write under way fails, nothing more goes out, and the connection closes.
  virtual void cutOff() = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(Request request, Exchange& exchange)>;

}  // namespace kmcp::http
