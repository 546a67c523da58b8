#include "support/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kmcp::memory {

void keepFreedMemory() {
#if defined(__GLIBC__)
  // Blocks up to 32 MiB (the most the C library allows) are taken from the heap rather than
  // mapped on their own, since a mapping is handed back the moment it is freed; up to 256 MiB of
  // free heap is kept.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kmcp::memory
