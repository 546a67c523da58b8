// Coroutine primitives for one single-threaded event loop: a scoped async mutex, an event with
// wait/notify-all, a one-shot value and a scope guard.
//
// Every wait here is an ordinary Asio operation: it completes through the waiter's executor
// (posted, never inline, so a notifier is never re-entered by the code it wakes), and it
// honours per-operation cancellation, so it composes with awaitable operators
// (`co_await (event.wait() || timer.async_wait(...))`): the losing branch is cancelled and
// completes at once with `operation_aborted`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace kmcp::async {

/** Runs a callable when the scope ends, whichever way it ends.

    @par Thread Safety
    Distinct objects: Safe. Shared objects: Unsafe (a guard belongs to one scope).
*/
template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() {
    if (active_) f_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  /// The callable will not run.
  void dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

namespace detail {

/** The waiting handlers of one primitive, in arrival order.

    A waiter leaves the queue when it is woken or when its operation is cancelled; either way
    its handler runs exactly once, through its own executor, never inside the call that woke
    it. Destroying the queue completes the remaining waiters with `operation_aborted`.

    Each wait is an Asio timer wait that never expires by itself, cancelled to wake it. So the
    io_context owns every pending wait: shutting it down destroys the waits still pending,
    even those of a coroutine that keeps the primitive alive itself (a session waiting for its
    own mutex), instead of leaking them or, on Windows, waiting forever for them.

    @par Thread Safety
    Distinct objects: Safe. Shared objects: Unsafe; every call on the executor's one thread.
*/
class WaitQueue {
 public:
  explicit WaitQueue(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ~WaitQueue() { wakeAll(boost::asio::error::operation_aborted); }
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }
  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }

  /// Starts a wait: completes with success when woken, `operation_aborted` when cancelled.
  template <class Token>
  auto asyncWait(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        [this, waiter = std::shared_ptr<Waiter>()](auto& self,
                                                   boost::system::error_code = {}) mutable {
          if (!waiter) {
            // Every kind of cancellation ends a wait, as a timer's own wait allows.
            self.reset_cancellation_state(boost::asio::enable_total_cancellation());
            waiter = std::make_shared<Waiter>(executor_);
            waiters_.push_back(waiter);
            waiter->timer.async_wait(std::move(self));
            return;
          }
          if (waiter->result) {
            self.complete(*waiter->result);
            return;
          }
          // Cancelled before anyone woke it (a queued waiter means the queue still exists).
          if (waiter->queued) std::erase(waiters_, waiter);
          self.complete(boost::asio::error::operation_aborted);
        },
        token, executor_);
  }

  /// Wakes the longest waiter; false when nobody waits.
  bool wakeOne(boost::system::error_code ec = {}) {
    if (waiters_.empty()) return false;
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    wake(*w, ec);
    return true;
  }

  /// Wakes every waiter present now.
  void wakeAll(boost::system::error_code ec = {}) {
    std::deque<std::shared_ptr<Waiter>> woken;
    woken.swap(waiters_);
    for (const auto& w : woken) wake(*w, ec);
  }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex)
        : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    std::optional<boost::system::error_code> result;  // set when woken
    bool queued = true;
  };

  static void wake(Waiter& w, boost::system::error_code ec) {
    w.queued = false;
    w.result = ec;
    w.timer.cancel();
  }

  boost::asio::any_io_executor executor_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace detail

/** An event that wakes every coroutine waiting on it.

    A notification wakes the waiters present at that moment and is not remembered: a waiter
    checks its condition, waits, and checks again (as with a condition variable). A wait ends
    only by a notification or by cancellation.

    @par Thread Safety
    Distinct objects: Safe. Shared objects: Unsafe; every call on the executor's one thread.
*/
class Event {
 public:
  explicit Event(boost::asio::any_io_executor executor) : waiters_(std::move(executor)) {}

  /// Waits for the next notifyAll (or cancellation; the caller rechecks its condition).
  boost::asio::awaitable<void> wait() {
    co_await waiters_.asyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  /// The same as an operation with any completion token: void(error_code).
  template <class Token>
  auto asyncWait(Token&& token) {
    return waiters_.asyncWait(std::forward<Token>(token));
  }

  /// Wakes everyone waiting now.
  void notifyAll() { waiters_.wakeAll(); }

  std::size_t waiting() const { return waiters_.size(); }

 private:
  detail::WaitQueue waiters_;
};

/** A mutex for coroutines, handed to waiters in arrival order.

    `co_await mutex.lock()` gives a Lock that owns the mutex until it is destroyed. A lock that
    was cancelled while waiting owns nothing and tests false: the caller must not go on as if it
    held the mutex.

    @par Thread Safety
    Distinct objects: Safe. Shared objects: Unsafe; every call on the executor's one thread.
*/
class AsyncMutex {
 public:
  class [[nodiscard]] Lock {
   public:
    Lock() = default;
    Lock(Lock&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    Lock& operator=(Lock&& other) noexcept {
      if (this != &other) {
        release();
        m_ = std::exchange(other.m_, nullptr);
      }
      return *this;
    }
    ~Lock() { release(); }

    explicit operator bool() const { return m_ != nullptr; }
    /// Unlocks before the scope ends.
    void release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Lock(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  explicit AsyncMutex(boost::asio::any_io_executor executor) : waiters_(std::move(executor)) {}

  /// Takes the mutex at once when it is free, else waits for it.
  boost::asio::awaitable<Lock> lock() {
    if (!locked_) {
      locked_ = true;
      co_return Lock(this);
    }
    auto [ec] = co_await waiters_.asyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Woken with success means unlock() handed the mutex over (it stayed locked meanwhile).
    if (ec) co_return Lock();
    co_return Lock(this);
  }

  bool locked() const { return locked_; }

 private:
  void unlock() {
    if (!waiters_.wakeOne()) locked_ = false;
  }

  detail::WaitQueue waiters_;
  bool locked_ = false;
};

/** A value handed over once, from a producer that never waits to one waiting consumer.

    The first offer is kept; every later one is refused, even after the value was taken, so a
    duplicate delivery can be told apart and reported.

    @par Thread Safety
    Distinct objects: Safe. Shared objects: Unsafe; every call on the executor's one thread.
*/
template <class T>
class OneShot {
 public:
  explicit OneShot(boost::asio::any_io_executor executor) : waiters_(std::move(executor)) {}

  /// Stores the value and wakes the consumer; false when a value was offered before.
  bool offer(T value) {
    if (offered_) return false;
    offered_ = true;
    value_ = std::move(value);
    waiters_.wakeAll();
    return true;
  }

  bool offered() const { return offered_; }

  /// The value once offered; nullopt when the wait was cancelled or the value already taken.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (!offered_) {
      auto [ec] = co_await waiters_.asyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
    co_return std::exchange(value_, std::nullopt);
  }

 private:
  detail::WaitQueue waiters_;
  std::optional<T> value_;
  bool offered_ = false;
};

}  // namespace kmcp::async
