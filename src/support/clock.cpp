// Wall-clock reading in Unix nanoseconds.
#include "support/clock.hpp"

#include <chrono>

namespace kmcp::clock {

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kmcp::clock
