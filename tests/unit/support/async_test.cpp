// The coroutine primitives: hand-over order, cancellation inside awaitable-operator groups,
// one-shot delivery.
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kmcp::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Spawns a coroutine that must finish without throwing. A coroutine lambda must outlive its
// coroutine (its captures live in the lambda object), so tests name their lambdas.
template <class Awaitable>
void spawn(asio::io_context& io, Awaitable a) {
  asio::co_spawn(io, std::move(a), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kAwait);
}

TEST(ScopeGuard, RunsOnceAtScopeEndUnlessDismissed) {
  int runs = 0;
  {
    ScopeGuard g([&] { ++runs; });
  }
  {
    ScopeGuard g([&] { ++runs; });
    g.dismiss();
  }
  try {
    ScopeGuard g([&] { ++runs; });
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(runs, 2);
}

TEST(AsyncMutex, HandsTheLockToWaitersInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  std::vector<std::string> trace;
  auto worker = [&](std::string name) -> asio::awaitable<void> {
    auto lock = co_await mu.lock();
    EXPECT_TRUE(lock);
    trace.push_back(name + "+");
    co_await sleepFor(2ms);  // holds the lock across a suspension
    trace.push_back(name + "-");
  };
  for (const char* n : {"a", "b", "c"}) spawn(io, worker(n));
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_FALSE(mu.locked());
}

TEST(AsyncMutex, ACancelledWaiterOwnsNothingAndDoesNotBlockTheQueue) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  Event quitterGone(io.get_executor());
  std::vector<std::string> trace;
  // Queue order is spawn order: the holder takes the lock, then the quitter and the latecomer
  // wait in that order. The holder lets go only after the quitter has given up.
  auto holder = [&]() -> asio::awaitable<void> {
    auto lock = co_await mu.lock();
    co_await quitterGone.wait();
    trace.push_back("holder done");
  };
  auto quitter = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, 1ms);
    auto r = co_await (mu.lock() || t.async_wait(kAwait));
    EXPECT_EQ(r.index(), 1u);  // the timer won; the lock wait was cancelled
    trace.push_back("gave up");
    quitterGone.notifyAll();
  };
  auto latecomer = [&]() -> asio::awaitable<void> {
    // Bounded: were the lock handed to the cancelled waiter, it would never come here.
    asio::steady_timer t(io, 10s);
    auto r = co_await (mu.lock() || t.async_wait(kAwait));
    EXPECT_EQ(r.index(), 0u);
    if (r.index() == 0) {
      EXPECT_TRUE(std::get<0>(r));
    }
    trace.push_back("late waiter got it");
  };
  spawn(io, holder());
  spawn(io, quitter());
  spawn(io, latecomer());
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"gave up", "holder done", "late waiter got it"}));
  EXPECT_FALSE(mu.locked());
}

TEST(AsyncMutex, LockCancelledBySignalTestsFalse) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  asio::cancellation_signal cancel;
  bool owned = true;
  auto holder = [&]() -> asio::awaitable<void> {
    auto lock = co_await mu.lock();
    co_await sleepFor(10ms);
  };
  spawn(io, holder());
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { owned = static_cast<bool>(co_await mu.lock()); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_FALSE(owned);
  EXPECT_FALSE(mu.locked());
}

TEST(Event, NotifyAllWakesThoseWaitingAndIsNotRemembered) {
  asio::io_context io;
  Event ev(io.get_executor());
  int woken = 0;
  ev.notifyAll();  // nobody waits yet: lost, as intended
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await ev.wait();
    ++woken;
  };
  for (int i = 0; i < 3; ++i) spawn(io, waiter());
  io.poll();
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(ev.waiting(), 3u);
  ev.notifyAll();
  EXPECT_EQ(woken, 0);  // completions are posted, never run inside notifyAll
  io.poll();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(ev.waiting(), 0u);
}

TEST(Event, WaitLosesToATimerInAGroupAndLeavesNoWaiter) {
  asio::io_context io;
  Event ev(io.get_executor());
  std::size_t branch = 9;
  auto waiter = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, 1ms);
    auto r = co_await (ev.wait() || t.async_wait(kAwait));
    branch = r.index();
  };
  spawn(io, waiter());
  io.run();
  EXPECT_EQ(branch, 1u);
  EXPECT_EQ(ev.waiting(), 0u);
  ev.notifyAll();  // the cancelled waiter is not woken a second time
  io.restart();
  io.run();
}

TEST(OneShot, DeliversTheFirstValueWhicheverComesFirst) {
  asio::io_context io;
  OneShot<std::string> early(io.get_executor());
  OneShot<std::string> late(io.get_executor());
  std::vector<std::string> got;
  EXPECT_TRUE(early.offer("early"));
  auto consumer = [&]() -> asio::awaitable<void> {
    got.push_back((co_await early.receive()).value_or("none"));
    got.push_back((co_await late.receive()).value_or("none"));
    got.push_back((co_await late.receive()).value_or("none"));  // taken already
  };
  spawn(io, consumer());
  io.poll();
  EXPECT_TRUE(late.offer("late"));
  EXPECT_FALSE(late.offer("duplicate"));
  io.poll();
  EXPECT_FALSE(late.offer("after it was taken"));
  EXPECT_EQ(got, (std::vector<std::string>{"early", "late", "none"}));
}

TEST(OneShot, ReceiveCancelledByATimerGivesNothing) {
  asio::io_context io;
  OneShot<int> slot(io.get_executor());
  std::optional<int> got = 7;
  auto waiter = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, 1ms);
    auto r = co_await (slot.receive() || t.async_wait(kAwait));
    if (r.index() == 0) got = std::get<0>(r);
    else got.reset();
  };
  spawn(io, waiter());
  io.run();
  EXPECT_FALSE(got);
  EXPECT_TRUE(slot.offer(1));  // still takes its one value
}

TEST(OneShot, ExpireEndsTheWaitButKeepsALaterValue) {
  asio::io_context io;
  OneShot<int> slot(io.get_executor());
  std::vector<std::optional<int>> got;
  auto consumer = [&]() -> asio::awaitable<void> {
    got.push_back(co_await slot.receive());
    got.push_back(co_await slot.receive());
  };
  spawn(io, consumer());
  io.poll();
  slot.expire();
  io.poll();
  EXPECT_TRUE(slot.offer(3));
  io.run();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{std::nullopt, 3}));
}

// Deadlines fire in the order they were made, only for entries still alive, and the one timer
// re-arms itself for an entry made after the one it was armed for left early.
TEST(DeadlineList, FiresLiveEntriesInOrderAndReArmsPastOnesThatLeft) {
  asio::io_context io;
  DeadlineList list(io.get_executor(), 5ms);
  std::vector<std::string> fired;
  std::optional<DeadlineList::Entry> first, left, last;
  first.emplace(list, [&] { fired.push_back("first"); });
  left.emplace(list, [&] { fired.push_back("left"); });
  left.reset();
  auto later = [&]() -> asio::awaitable<void> {
    co_await sleepFor(2ms);
    last.emplace(list, [&] { fired.push_back("last"); });
  };
  spawn(io, later());
  io.run();
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "last"}));
  EXPECT_TRUE(first->expired());
  EXPECT_TRUE(last->expired());
  EXPECT_EQ(list.size(), 0u);

  // A timer armed for an entry that left finds nothing due and stays idle.
  fired.clear();
  {
    DeadlineList::Entry gone(list, [&] { fired.push_back("gone"); });
  }
  io.restart();
  io.run();
  EXPECT_TRUE(fired.empty());
}

// The use it is made for: a wait that ends with its value or with the deadline, whichever is
// first; the deadline of an answered wait never fires.
TEST(DeadlineList, EndsAOneShotWaitThatOutlivesIt) {
  asio::io_context io;
  DeadlineList list(io.get_executor(), 3ms);
  OneShot<int> answered(io.get_executor());
  OneShot<int> silent(io.get_executor());
  std::vector<std::optional<int>> got;
  auto wait = [&](OneShot<int>& q) -> asio::awaitable<void> {
    DeadlineList::Entry deadline(list, [&q] { q.expire(); });
    got.push_back(co_await q.receive());
  };
  spawn(io, wait(answered));
  spawn(io, wait(silent));
  io.poll();
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(answered.offer(1));
  io.run();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
}

// A list destroyed with entries pending fires none of them and leaves the loop nothing to wait
// for; an entry may outlive its list.
TEST(DeadlineList, DestroyedListFiresNothing) {
  asio::io_context io;
  bool fired = false;
  std::optional<DeadlineList::Entry> outliving;
  {
    DeadlineList list(io.get_executor(), 1h);
    outliving.emplace(list, [&] { fired = true; });
  }
  io.run();  // returns: the timer's wait ended with the list
  outliving.reset();
  EXPECT_FALSE(fired);
}

// Inside a batch, woken waits complete at its end, inline and in the order they were woken; what
// they wake joins the batch; a batch inside another adds nothing.
TEST(WakeBatch, CompletesItsWakesAtItsEndInOrderWithTheWakesTheyMake) {
  asio::io_context io;
  Event first(io.get_executor()), second(io.get_executor()), third(io.get_executor());
  std::vector<std::string> order;
  auto waitOn = [&](Event& ev, std::string name, Event* then) -> asio::awaitable<void> {
    co_await ev.wait();
    order.push_back(name);
    if (then) then->notifyAll();
  };
  spawn(io, waitOn(first, "first", &third));
  spawn(io, waitOn(second, "second", nullptr));
  spawn(io, waitOn(third, "third", nullptr));
  io.poll();
  bool checked = false;
  asio::post(io, [&] {
    {
      WakeBatch batch;
      {
        WakeBatch inner;
        first.notifyAll();
      }
      second.notifyAll();
      EXPECT_TRUE(order.empty());  // nothing runs inside the notifications
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
    checked = true;
  });
  io.run();
  EXPECT_TRUE(checked);
}

// A wait woken inside a batch has ended: a cancellation before the batch's end finds nothing to
// cancel, so the mutex or the value it was handed is not lost.
TEST(WakeBatch, AWakeStandsAgainstACancellationBeforeTheBatchEnds) {
  asio::io_context io;
  OneShot<int> shot(io.get_executor());
  asio::cancellation_signal cancel;
  std::optional<int> got;
  auto receiver = [&]() -> asio::awaitable<void> { got = co_await shot.receive(); };
  asio::co_spawn(io, receiver(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  asio::post(io, [&] {
    WakeBatch batch;
    EXPECT_TRUE(shot.offer(5));
    cancel.emit(asio::cancellation_type::terminal);
  });
  io.run();
  EXPECT_EQ(got, 5);
}

// Coroutines that keep their primitives alive themselves (a session waiting for its own turn)
// end with the loop, and the primitives with them: nothing is left holding them (on Windows
// the loop would wait forever for such waits when it is destroyed).
TEST(WaitQueue, ShuttingTheLoopDownEndsWaitsThatKeepTheirPrimitivesAlive) {
  struct Owner {
    explicit Owner(const asio::any_io_executor& ex) : mu(ex), event(ex), shot(ex) {}
    AsyncMutex mu;
    Event event;
    OneShot<int> shot;
  };
  std::weak_ptr<Owner> watch;
  {
    asio::io_context io;
    auto owner = std::make_shared<Owner>(io.get_executor());
    watch = owner;
    auto lockTwice = [](std::shared_ptr<Owner> o) -> asio::awaitable<void> {
      auto first = co_await o->mu.lock();
      auto second = co_await o->mu.lock();  // never: the first is held
    };
    auto waitForEvent = [](std::shared_ptr<Owner> o) -> asio::awaitable<void> {
      co_await o->event.wait();
    };
    auto receive = [](std::shared_ptr<Owner> o) -> asio::awaitable<void> {
      co_await o->shot.receive();
    };
    asio::co_spawn(io, lockTwice(owner), asio::detached);
    asio::co_spawn(io, waitForEvent(owner), asio::detached);
    asio::co_spawn(io, receive(owner), asio::detached);
    io.poll();  // every coroutine runs until it waits; nothing here waits for time
    EXPECT_EQ(owner->event.waiting(), 1u);
    owner.reset();
    EXPECT_FALSE(watch.expired()) << "the waiting coroutines hold it";
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kmcp::async
