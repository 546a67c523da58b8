// Starting coroutines on the loop with one failure policy: whatever escapes one is logged, never
// lost and never thrown out of the loop; and running the loop so that nothing escapes it unseen.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace kmcp::async {

// What an escaped exception says: its message, or "unknown failure" when it is no
// std::exception.
std::string describe(std::exception_ptr e);

// The log line for an exception that escaped `what`: "<what>: <message>", or "<what>" alone when
// it is no std::exception.
std::string escapeLine(const char* what, std::exception_ptr e);

// What follows the log line of an escape.
enum class Escape {
  Logged,     // nothing more: the coroutine's own guards have restored what it held
  EndProcess  // the line is fatal (status 1): without this coroutine the process cannot serve
};

// Starts `work` on `executor`. An exception that escapes it (standard or not) is logged at once
// with escapeLine(what, ...), while the loop still runs. The coroutine keeps its own `what`
// (a line made with the caller's tag outlives the caller). Every co_spawn of the program goes
// through here.
void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work,
           std::string what, Escape escape = Escape::Logged);
// The same; after the log line `afterEscape` runs with describe()'s text (to mark a connection
// failed, say). It runs only on an escape, never when the loop is torn down.
void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work,
           std::string what, std::function<void(const std::string& message)> afterEscape);
// The same with a line made once and shared by every coroutine that a caller starts for each
// message, instead of a copy for each.
void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work,
           std::shared_ptr<const std::string> what, Escape escape = Escape::Logged);

// While it lives, the log lines of the thread that made it (the one running `io`) are collected
// (log::collectOnThisThread) and written together: by the log::flush() of a transport before
// an answer leaves, so that a call's lines from its request to its answer take one write, or
// else by a timer of the loop at most kLogDelay after the first of them. Its end writes what is
// left.
class LogCollection {
 public:
  static constexpr std::chrono::milliseconds kLogDelay{50};

  explicit LogCollection(boost::asio::io_context& io);
  ~LogCollection();
  LogCollection(const LogCollection&) = delete;
  LogCollection& operator=(const LogCollection&) = delete;

  struct Timer;

 private:
  std::shared_ptr<Timer> timer_;
};

// Runs the loop until it has nothing left to do or is stopped. An exception that escapes it
// ends the process with the fatal line escapeLine(what, ...) and status 1, never through
// std::terminate.
void runLoop(boost::asio::io_context& io, const char* what);

}  // namespace kmcp::async
