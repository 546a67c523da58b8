// Test helpers for coroutine operations: keep what an operation returns, or run one to its end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "support/result.hpp"

namespace kmcp::testing {

// Stores op's value in *out, so that a test sees whether (and with what) it finished.
template <class T>
boost::asio::awaitable<void> storeResult(boost::asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

// Runs one operation on a fresh loop, bounded in time; T is a Result or Status.
template <class T>
T runOnLoop(std::function<boost::asio::awaitable<T>(boost::asio::any_io_executor)> make,
            std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, storeResult(make(io.get_executor()), &out), boost::asio::detached);
  io.run_for(limit);
  if (!out) return Error{"the operation did not finish"};
  return std::move(*out);
}

}  // namespace kmcp::testing
