// The platform-independent part of the cipher: key sizes and the random nonce.
#include "credentials/cipher.hpp"

#include "support/random.hpp"

namespace kmcp::credentials {

namespace detail {
Status checkKeySize(std::string_view key) {
  if (key.size() == 16 || key.size() == 24 || key.size() == 32) return {};
  return Error{"cipher: invalid key size " + std::to_string(key.size()) +
               " (want 16, 24 or 32 bytes)"};
}
}  // namespace detail

Result<std::string> encrypt(std::string_view plaintext, std::string_view key) {
  if (Status s = detail::checkKeySize(key); !s) return s.error();
  Result<std::string> nonce = platform::randomBytes(kNonceSize);
  if (!nonce) return nonce.error();
  return detail::encryptWithNonce(plaintext, key, *nonce);
}

}  // namespace kmcp::credentials
