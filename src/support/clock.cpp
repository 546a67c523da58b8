// Wall-clock reading in Unix nanoseconds, and the never-repeating form that ids are made from.
#include "support/clock.hpp"

#include <atomic>
#include <chrono>

namespace kmcp::clock {

namespace {

int64_t wallClock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::atomic<int64_t (*)()> gSource{&wallClock};
// Last value uniqueUnixNanos() stored; each exchange puts in a larger one.
std::atomic<int64_t> gLastUnique{0};

}  // namespace

int64_t unixNanos() { return gSource.load(std::memory_order_relaxed)(); }

int64_t uniqueUnixNanos() {
  const int64_t now = unixNanos();
  int64_t last = gLastUnique.load(std::memory_order_relaxed);
  int64_t next;
  do {
    // A clock that stalls or is set back yields last + 1: with last 500, now 480 gives 501 and now
    // 700 gives 700. A failed exchange reloads last, so next is worked out again.
    next = now > last ? now : last + 1;
  } while (!gLastUnique.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

void setSourceForTesting(int64_t (*source)()) {
  gSource.store(source != nullptr ? source : &wallClock, std::memory_order_relaxed);
}

}  // namespace kmcp::clock
