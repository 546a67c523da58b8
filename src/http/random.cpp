// OS random source, one implementation per platform.
#include "http/random.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <cerrno>
#include <cstdio>
#if defined(__linux__)
#include <sys/random.h>
#endif
#endif

#include "support/log.hpp"

namespace kmcp::http {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;  // BCryptGenRandom refuses an empty buffer under Wine
#ifdef _WIN32
  const NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                      static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) return Error{"BCryptGenRandom failed"};
#elif defined(__linux__)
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

std::string randomSessionId() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  Result<std::string> bytes = randomBytes(26);
  if (!bytes) {
    // Without a random source no identifier can be trusted; this never happens on a sane system.
    log::fatal("[HTTP-MCP] no cryptographic random source: " + bytes.error().message);
  }
  std::string id(26, 'A');
  for (size_t i = 0; i < id.size(); ++i)
    id[i] = kAlphabet[static_cast<unsigned char>((*bytes)[i]) & 31];
  return id;
}

}  // namespace kmcp::http
