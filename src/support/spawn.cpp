// The one way coroutines are started, and the loop runner that turns an escape into a fatal line.
#include "support/spawn.hpp"

#include <boost/asio/co_spawn.hpp>

#include <utility>

#include "support/log.hpp"

namespace kmcp::async {

namespace asio = boost::asio;

namespace {

// Catches inside the coroutine chain rather than in co_spawn's completion handler: that one may
// be posted, and a loop stopped meanwhile (the stdio session's end) would drop the log line.
asio::awaitable<void> guarded(asio::awaitable<void> work, std::string what, Escape escape,
                              std::function<void(const std::string&)> afterEscape) {
  try {
    co_await std::move(work);
  } catch (...) {
    const std::exception_ptr e = std::current_exception();
    if (escape == Escape::EndProcess) log::fatal(escapeLine(what.c_str(), e));
    log::line(escapeLine(what.c_str(), e));
    if (afterEscape) afterEscape(describe(e));
  }
}

void start(const asio::any_io_executor& executor, asio::awaitable<void> work, std::string what,
           Escape escape, std::function<void(const std::string&)> afterEscape) {
  // Only a failure of the escape's own handling reaches the handler: it leaves the loop, which
  // runLoop reports.
  asio::co_spawn(executor,
                 guarded(std::move(work), std::move(what), escape, std::move(afterEscape)),
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
}

}  // namespace

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string escapeLine(const char* what, std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return std::string(what) + ": " + x.what();
  } catch (...) {
    return what;
  }
}

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> work, std::string what,
           Escape escape) {
  start(executor, std::move(work), std::move(what), escape, nullptr);
}

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> work, std::string what,
           std::function<void(const std::string&)> afterEscape) {
  start(executor, std::move(work), std::move(what), Escape::Logged, std::move(afterEscape));
}

void runLoop(asio::io_context& io, const char* what) {
  try {
    io.run();
  } catch (...) {
    log::fatal(escapeLine(what, std::current_exception()));
  }
}

}  // namespace kmcp::async
