// The one way coroutines are started, and the loop runner that turns an escape into a fatal line.
#include "support/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <utility>

#include "support/log.hpp"

namespace kmcp::async {

namespace asio = boost::asio;

namespace {

// Catches inside the coroutine chain rather than in co_spawn's completion handler: that one may
// be posted, and a loop stopped meanwhile (the stdio session's end) would drop the log line.
// The line is `sharedWhat` when there is one, else `what`.
asio::awaitable<void> guarded(asio::awaitable<void> work, std::string ownWhat,
                              std::shared_ptr<const std::string> sharedWhat, Escape escape,
                              std::function<void(const std::string&)> afterEscape) {
  try {
    co_await std::move(work);
  } catch (...) {
    const std::string& what = sharedWhat ? *sharedWhat : ownWhat;
    const std::exception_ptr e = std::current_exception();
    if (escape == Escape::EndProcess) log::fatal(escapeLine(what.c_str(), e));
    log::line(escapeLine(what.c_str(), e));
    if (afterEscape) afterEscape(describe(e));
  }
}

void start(const asio::any_io_executor& executor, asio::awaitable<void> work, std::string what,
           std::shared_ptr<const std::string> sharedWhat, Escape escape,
           std::function<void(const std::string&)> afterEscape) {
  // Only a failure of the escape's own handling reaches the handler: it leaves the loop, which
  // runLoop reports.
  asio::co_spawn(executor,
                 guarded(std::move(work), std::move(what), std::move(sharedWhat), escape,
                         std::move(afterEscape)),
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
  start(executor, std::move(work), std::move(what), nullptr, escape, nullptr);
}

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> work, std::string what,
           std::function<void(const std::string&)> afterEscape) {
  start(executor, std::move(work), std::move(what), nullptr, Escape::Logged,
        std::move(afterEscape));
}

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> work,
           std::shared_ptr<const std::string> what, Escape escape) {
  start(executor, std::move(work), {}, std::move(what), escape, nullptr);
}

// Armed when the first line of a batch is collected, unless it is armed already: a stream of
// calls arms it about once per delay, not once per call.
struct LogCollection::Timer : std::enable_shared_from_this<Timer> {
  explicit Timer(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  bool armed = false;

  void arm() {
    if (armed) return;
    armed = true;
    timer.expires_after(kLogDelay);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;  // the collection ended
      self->armed = false;
      log::flush();
    });
  }
};

LogCollection::LogCollection(asio::io_context& io) : timer_(std::make_shared<Timer>(io)) {
  log::collectOnThisThread([t = timer_.get()] { t->arm(); });
}

LogCollection::~LogCollection() {
  log::collectOnThisThread(nullptr);  // writes what is left
  timer_->timer.cancel();
}

void runLoop(asio::io_context& io, const char* what) {
  try {
    io.run();
  } catch (...) {
    log::fatal(escapeLine(what, std::current_exception()));
  }
}

}  // namespace kmcp::async
