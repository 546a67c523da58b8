// Wall-clock time as Unix nanoseconds (instance ids, task ids, the random port).
#pragma once

#include <cstdint>

namespace kmcp::clock {

int64_t unixNanos();

}  // namespace kmcp::clock
