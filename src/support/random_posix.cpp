// The POSIX random source: getrandom on Linux, /dev/urandom elsewhere.
#include <cerrno>
#include <cstdio>
#if defined(__linux__)
#include <sys/random.h>
#endif

#include "support/random.hpp"

namespace kmcp::platform {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
#if defined(__linux__)
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error{"getrandom failed"};
    }
    got += static_cast<size_t>(r);
  }
#else
  std::FILE* f = std::fopen("/dev/urandom", "rb");
  if (f == nullptr) return Error{"cannot open /dev/urandom"};
  const size_t got = std::fread(out.data(), 1, n, f);
  std::fclose(f);
  if (got != n) return Error{"short read from /dev/urandom"};
#endif
  return out;
}

}  // namespace kmcp::platform
