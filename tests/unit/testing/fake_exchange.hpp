// An HTTP exchange without a socket, for the HTTP and transport tests and the HTTP fuzz target:
// it records what a handler answers, its client goes away when the test says, and it can fail the
// Nth operation as a client that vanishes mid-answer would.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "support/async.hpp"
#include "support/text.hpp"

namespace kmcp::testing {

class FakeExchange : public http::Exchange {
 public:
  explicit FakeExchange(boost::asio::any_io_executor executor) : goneEvent_(std::move(executor)) {}

  // What the handler sent.
  int status = 0;  // 0 until answered
  http::Headers headers;
  std::string body;                 // a whole body, or everything written to a stream
  std::vector<std::size_t> writes;  // the size of each write to a stream, in order
  bool streaming = false;
  // Set by whoever runs the handler, when it returns.
  bool finished = false;

  // Operations (respond, beginStream, write) are counted from 0: the nth and every later one
  // fails, and the client is gone from then on, as when a client vanishes mid-answer.
  void failOnOperation(std::size_t n) { failOn_ = n; }
  void cutOff() override {
    cut = true;
    leave();
  }
  // The handler cut the stream off (see Exchange::cutOff()).
  bool cut = false;

  // The client goes away.
  void leave() {
    gone_ = true;
    goneEvent_.notifyAll();
    if (wake_) std::exchange(wake_, nullptr)();
  }

  boost::asio::awaitable<bool> respond(http::Response r) override {
    if (answered_) co_return false;
    answered_ = true;
    if (!operate()) co_return false;
    status = r.status;
    headers = std::move(r.headers);
    body = std::move(r.body);
    co_return !gone_;
  }

  boost::asio::awaitable<bool> beginStream(int s, http::Headers h) override {
    if (answered_) co_return false;
    answered_ = true;
    if (!operate()) co_return false;
    status = s;
    headers = std::move(h);
    streaming = true;
    co_return !gone_;
  }

  boost::asio::awaitable<bool> write(std::string data) override {
    if (!streaming || gone_ || data.empty()) co_return streaming && !gone_;
    if (!operate()) co_return false;
    writes.push_back(data.size());
    body += data;
    co_return true;
  }

  boost::asio::awaitable<void> clientGoneForTesting() override {
    while (!gone_) {
      auto [ec] = co_await goneEvent_.asyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec && !gone_) co_return;  // the caller stopped waiting
    }
  }

  bool gone() const override { return gone_; }

  void whenGone(std::function<void()> wake) override { wake_ = std::move(wake); }

  // The value of a header of the answer (names compared without regard to ASCII case), "<none>"
  // when absent.
  std::string header(std::string_view name) const {
    for (const auto& h : headers) {
      if (text::equalFold(h.name, name)) return h.value;
    }
    return "<none>";
  }

 private:
  // Counts one operation; false when it fails.
  bool operate() {
    if (operations_++ < failOn_) return true;
    leave();
    return false;
  }

  async::Event goneEvent_;
  std::function<void()> wake_;
  std::size_t failOn_ = std::numeric_limits<std::size_t>::max();
  std::size_t operations_ = 0;
  bool answered_ = false;
  bool gone_ = false;
};

}  // namespace kmcp::testing
