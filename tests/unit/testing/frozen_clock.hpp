// The wall clock held at a chosen reading for a scope: what a coarse clock looks like between two
// close readings, or one set back.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/clock.hpp"

namespace kmcp::testing {

class FrozenClock {
 public:
  explicit FrozenClock(int64_t at) {
    set(at);
    clock::setSourceForTesting([] { return reading.load(); });
  }
  ~FrozenClock() { clock::setSourceForTesting(nullptr); }
  FrozenClock(const FrozenClock&) = delete;
  FrozenClock& operator=(const FrozenClock&) = delete;

  void set(int64_t at) { reading.store(at); }

 private:
  static inline std::atomic<int64_t> reading{0};
};

}  // namespace kmcp::testing
