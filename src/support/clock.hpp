// Wall-clock time as Unix nanoseconds (instance ids, task ids, the random port).
#pragma once

#include <cstdint>

namespace kmcp::clock {

int64_t unixNanos();

// A Unix-nanosecond reading above every earlier one of this process, so ids made from it never
// repeat: the wall clock may be coarse (100 ns steps or worse on Windows), stand still between
// two calls or be set back. Safe from any thread.
int64_t uniqueUnixNanos();

// Tests: `source` replaces the wall clock for both readings; nullptr restores it.
void setSourceForTesting(int64_t (*source)());

}  // namespace kmcp::clock
