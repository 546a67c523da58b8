// The Windows random source: the system-preferred generator of CNG.
#include <windows.h>

#include <bcrypt.h>

#include "support/random.hpp"

namespace kmcp::platform {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // The generator refuses an empty buffer (under Wine), so it is never asked for none.
  if (n == 0) return out;
  const NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                      static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) return Error{"BCryptGenRandom failed"};
  return out;
}

}  // namespace kmcp::platform
