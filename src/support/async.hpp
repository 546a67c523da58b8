// Coroutine primitives for one single-threaded event loop: a scoped async mutex, an event with
// wait/notify-all, a one-shot value, deadlines of one fixed length served by one timer, a scope
// guard, and a batch of wakes that complete together at a point of the waker's choosing.
//
// Every wait here is an ordinary Asio operation: it completes through the waiter's executor
// (posted, never inside the call that woke it, so a notifier is never re-entered by the code it
// wakes; inside a WakeBatch, at the batch's end), and it honours per-operation cancellation, so
// it composes with awaitable operators (`co_await (event.wait() || timer.async_wait(...))`): the
// losing branch is cancelled and completes with `operation_aborted`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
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

/** A doubly linked list threaded through its elements' own `Prev` and `Next` members: adding and
    removing cost no allocation and no search. An element is in one such list per pair. */
template <class T, T* T::*Prev, T* T::*Next>
struct IntrusiveList {
  T* head = nullptr;
  T* tail = nullptr;

  bool empty() const { return head == nullptr; }
  void pushBack(T* n) {
    n->*Prev = tail;
    n->*Next = nullptr;
    (tail ? tail->*Next : head) = n;
    tail = n;
  }
  void erase(T* n) {
    (n->*Prev ? (n->*Prev)->*Next : head) = n->*Next;
    (n->*Next ? (n->*Next)->*Prev : tail) = n->*Prev;
    n->*Prev = n->*Next = nullptr;
  }
};

class WaitQueue;
struct Waiter;

}  // namespace detail

/** While a batch lives on a thread, the waits that the thread wakes complete when the batch
    ends, inline, in the order they were woken, instead of through posted handlers.

    A posted completion waits behind the loop's next poll of its descriptors: a reader that
    hands a call its answer would otherwise cost the loop one poll per answer before the call
    goes on. A reader makes a batch around the handing-over of what it read and ends it where
    its own state is consistent and it is about to wait again; the woken coroutines then run
    there, before the loop's next poll, as if the reader had waited first. Wakes made while the
    batch completes its waits join it. A batch made inside another one adds nothing: the
    outermost one completes them all.

    @par Thread Safety
    Distinct objects: Safe. Shared objects: Unsafe; made and ended on the loop's thread, inside
    a handler of its loop.
*/
class [[nodiscard]] WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch() noexcept(false);
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

 private:
  friend class detail::WaitQueue;
  // Takes a woken waiter when a batch is open on this thread; false otherwise.
  static bool take(detail::Waiter* w);

  bool outermost_;
  int uncaught_;  // exceptions on their way when it was made
};

namespace detail {

/** One pending wait: its handler (in the derived type), its place in its queue and in the
    loop's list of pending waits. */
struct Waiter {
  // Runs the handler with `ec` (inline when `inline_`, else posted), or destroys it unrun when
  // `run` is false; frees the waiter either way.
  using Finish = void (*)(Waiter*, boost::system::error_code ec, bool run, bool inline_);

  explicit Waiter(Finish f) : finish(f) {}

  Finish finish;
  WaitQueue* queue = nullptr;  // while it waits
  Waiter* prev = nullptr;      // in its queue
  Waiter* next = nullptr;
  Waiter* pendingPrev = nullptr;  // in the loop's list of pending waits
  Waiter* pendingNext = nullptr;
  Waiter* nextWoken = nullptr;       // in a WakeBatch
  boost::system::error_code result;  // what it was woken with, while in a WakeBatch
  // The operation's cancellation slot, holding a CancelWait while the wait is queued.
  boost::asio::cancellation_slot slot;
};

/** The waits pending on one loop. Shutting the loop down destroys their handlers unrun, as it
    does an operation of its own still pending, so that a coroutine that keeps its primitive
    alive itself (a session waiting for its own mutex) ends with the loop instead of leaking,
    and the loop (on Windows) does not wait for it forever. */
class WaitService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit WaitService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  void add(Waiter* w) { pending_.pushBack(w); }
  void remove(Waiter* w) { pending_.erase(w); }

 private:
  void shutdown() override;

  IntrusiveList<Waiter, &Waiter::pendingPrev, &Waiter::pendingNext> pending_;
};

/** The waiting handlers of one primitive, in arrival order.

    A waiter leaves the queue when it is woken or when its operation is cancelled; either way
    its handler runs exactly once, through its own executor, never inside the call that woke it
    (inside a WakeBatch: at the batch's end). Destroying the queue completes the remaining
    waiters with `operation_aborted`. A pending wait counts as work of the loop, as a timer's
    wait does.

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
  std::size_t size() const { return size_; }

  /// Starts a wait: completes with success when woken, `operation_aborted` when cancelled.
  template <class Token>
  auto asyncWait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start(std::move(handler)); }, token);
  }

  /// Wakes the longest waiter; false when nobody waits.
  bool wakeOne(boost::system::error_code ec = {}) {
    if (waiters_.empty()) return false;
    wake(waiters_.head, ec);
    return true;
  }

  /// Wakes every waiter present now (waking runs none of them, so none comes meanwhile).
  void wakeAll(boost::system::error_code ec = {}) {
    while (!waiters_.empty()) wake(waiters_.head, ec);
  }

 private:
  template <class Handler>
  struct WaiterFor;

  // Ends a queued wait from its cancellation slot. A wait that ends otherwise clears the slot
  // first; one ended from here leaves this handler in the slot, forgetting the wait, as it
  // must not destroy itself while it runs.
  struct CancelWait {
    Waiter* waiter;
    void operator()(boost::asio::cancellation_type) {
      if (Waiter* w = std::exchange(waiter, nullptr)) w->queue->cancelled(w);
    }
  };

  template <class Handler>
  void start(Handler handler);

  void link(Waiter* w) {
    // Looked up at the first wait: most primitives are made and dropped without one.
    if (service_ == nullptr) {
      service_ = &boost::asio::use_service<WaitService>(
          boost::asio::query(executor_, boost::asio::execution::context));
    }
    w->queue = this;
    waiters_.pushBack(w);
    ++size_;
    service_->add(w);
  }
  void unlink(Waiter* w) {
    waiters_.erase(w);
    w->queue = nullptr;
    --size_;
    service_->remove(w);
  }

  void wake(Waiter* w, boost::system::error_code ec);
  void cancelled(Waiter* w) {
    unlink(w);
    w->finish(w, boost::asio::error::operation_aborted, true, false);
  }

  friend class WaitService;

  boost::asio::any_io_executor executor_;
  WaitService* service_ = nullptr;
  IntrusiveList<Waiter, &Waiter::prev, &Waiter::next> waiters_;
  std::size_t size_ = 0;
};

template <class Handler>
struct WaitQueue::WaiterFor : Waiter {
  WaiterFor(Handler&& h, const boost::asio::any_io_executor& ex)
      : Waiter(&finishThis),
        handler(std::move(h)),
        executor(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)) {
    slot = boost::asio::get_associated_cancellation_slot(handler);
  }

  static void finishThis(Waiter* base, boost::system::error_code ec, bool run, bool inline_) {
    auto* self = static_cast<WaiterFor*>(base);
    Handler h(std::move(self->handler));
    // Counts as work until the handler is on its way (or destroyed).
    const boost::asio::any_io_executor ex = std::move(self->executor);
    self->~WaiterFor();
    Allocator().deallocate(self, 1);
    if (!run) return;
    if (inline_) boost::asio::dispatch(ex, boost::asio::append(std::move(h), ec));
    else boost::asio::post(ex, boost::asio::append(std::move(h), ec));
  }

  // The loop thread's recycled blocks, as Asio's own operations use: a wait per message
  // costs no allocation.
  using Allocator = boost::asio::recycling_allocator<WaiterFor>;

  Handler handler;
  // The queue's executor, counting the wait as the loop's work while it waits.
  boost::asio::any_io_executor executor;
};

template <class Handler>
void WaitQueue::start(Handler handler) {
  using W = WaiterFor<Handler>;
  W* w = typename W::Allocator().allocate(1);
  try {
    new (w) W(std::move(handler), executor_);
  } catch (...) {
    typename W::Allocator().deallocate(w, 1);
    throw;
  }
  link(w);
  if (w->slot.is_connected()) w->slot.template emplace<CancelWait>(CancelWait{w});
}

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

  /// Ends the consumer's wait without a value (its time is up): receive() gives nullopt. A
  /// later offer is still accepted and kept, for a receive() that comes after.
  void expire() { waiters_.wakeAll(boost::asio::error::timed_out); }

  /// The value once offered; nullopt when the wait was cancelled or expired, or the value was
  /// already taken.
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

namespace detail {

// One pending deadline, linked into its list in expiry order.
struct DeadlineNode {
  boost::asio::steady_timer::time_point when;
  std::function<void()> onExpiry;
  DeadlineNode* prev = nullptr;
  DeadlineNode* next = nullptr;
  bool linked = false;
  bool expired = false;
};

// The list and its timer. The timer's handler holds it, so a list destroyed while its timer
// wait is pending is freed when that handler runs (or is destroyed with the loop).
struct DeadlineState : std::enable_shared_from_this<DeadlineState> {
  DeadlineState(const boost::asio::any_io_executor& ex, boost::asio::steady_timer::duration l)
      : timer(ex), limit(l) {}

  boost::asio::steady_timer timer;
  boost::asio::steady_timer::duration limit;
  IntrusiveList<DeadlineNode, &DeadlineNode::prev, &DeadlineNode::next> entries;
  std::size_t count = 0;
  bool armed = false;
  boost::asio::steady_timer::time_point armedFor;
  bool closed = false;

  void append(DeadlineNode* n) {
    entries.pushBack(n);
    n->linked = true;
    ++count;
    // Entries come in expiry order; an earlier one (a clock step) re-arms all the same.
    if (!armed || n->when < armedFor) arm(n->when);
  }

  void unlink(DeadlineNode* n) {
    entries.erase(n);
    n->linked = false;
    --count;
  }

  void arm(boost::asio::steady_timer::time_point when) {
    armed = true;
    armedFor = when;
    timer.expires_at(when);  // a wait still pending ends with operation_aborted
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec != boost::asio::error::operation_aborted) self->fire();
    });
  }

  void fire() {
    armed = false;
    if (closed) return;
    const auto now = boost::asio::steady_timer::clock_type::now();
    while (!entries.empty() && entries.head->when <= now) {
      DeadlineNode* n = entries.head;
      unlink(n);
      n->expired = true;
      // Taken out of the node first: the callback may destroy the entry it belongs to.
      const std::function<void()> onExpiry = std::move(n->onExpiry);
      onExpiry();
    }
    if (!entries.empty()) arm(entries.head->when);
  }
};

}  // namespace detail

/** Deadlines of one fixed length (a call's response time, a task's completion time), served by
    one timer instead of one armed per wait.

    An Entry calls its callback once the limit has passed since it was made, unless it is
    destroyed first. Since the limit is fixed and the clock steady, entries expire in the order
    they are made: adding and removing one costs no search, and the timer is armed for the
    earliest entry only when it is not armed already. An entry that leaves early leaves the timer
    as it is; when the timer fires it finds nothing due and arms itself for the next entry, if
    any. So a stream of short waits re-arms the timer about once per limit, not once per wait.

    The callback runs as a handler of the loop, never inside the Entry's constructor or
    destructor; it may end the wait it belongs to and destroy entries, its own among them, but
    not the list.

    @par Thread Safety
    Distinct objects: Safe. Shared objects: Unsafe; every call on the executor's one thread.
*/
class DeadlineList {
 public:
  using Clock = boost::asio::steady_timer::clock_type;

  class [[nodiscard]] Entry {
   public:
    template <class F>
    Entry(DeadlineList& list, F onExpiry) : state_(list.state_) {
      node_.when = Clock::now() + state_->limit;
      node_.onExpiry = std::move(onExpiry);
      state_->append(&node_);
    }
    ~Entry() {
      if (node_.linked) state_->unlink(&node_);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    /// True once the callback has run.
    bool expired() const { return node_.expired; }

   private:
    std::shared_ptr<detail::DeadlineState> state_;
    detail::DeadlineNode node_;
  };

  DeadlineList(const boost::asio::any_io_executor& executor, Clock::duration limit)
      : state_(std::make_shared<detail::DeadlineState>(executor, limit)) {}
  /// Entries still pending never expire; the timer's wait ends.
  ~DeadlineList() {
    state_->closed = true;
    state_->timer.cancel();
  }
  DeadlineList(const DeadlineList&) = delete;
  DeadlineList& operator=(const DeadlineList&) = delete;

  Clock::duration limit() const { return state_->limit; }
  /// Entries not yet expired.
  std::size_t size() const { return state_->count; }

 private:
  std::shared_ptr<detail::DeadlineState> state_;
};

}  // namespace kmcp::async
