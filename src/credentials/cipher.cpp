// The platform-independent part of the cipher: key sizes, the random nonce and the sealed layout.
#include "credentials/cipher.hpp"

#include "support/random.hpp"

namespace kmcp::credentials {
namespace {

// The three entry points run this before anything else, because sealGcm and openGcm take the key
// size as given. An empty key, which is what sha256 returns on failure, is refused here as size 0.
Status checkKeySize(std::string_view key) {
  if (key.size() == 16 || key.size() == 24 || key.size() == 32) return {};
  return Error{"cipher: invalid key size " + std::to_string(key.size()) +
               " (want 16, 24 or 32 bytes)"};
}

}  // namespace

Result<std::string> encrypt(std::string_view plaintext, std::string_view key) {
  if (Status s = checkKeySize(key); !s) return s.error();
  Result<std::string> nonce = platform::randomBytes(kNonceSize);
  if (!nonce) return nonce.error();
  return detail::sealGcm(plaintext, key, *nonce);
}

Result<std::string> decrypt(std::string_view sealed, std::string_view key) {
  if (Status s = checkKeySize(key); !s) return s.error();
  // The order of these two checks picks the message: 11 bytes lack even a nonce, 12 to 27 leave no
  // room for the tag. Together they keep the size subtractions below from wrapping.
  if (sealed.size() < kNonceSize) return Error{kCiphertextTooShort};
  if (sealed.size() < kNonceSize + kTagSize) return Error{kAuthFailed};
  // With 40 sealed bytes the nonce is bytes 0 to 11, the ciphertext 12 to 23 and the tag 24 to 39;
  // with 28 the ciphertext is empty, which is valid.
  return detail::openGcm(sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize), key,
                         sealed.substr(0, kNonceSize), sealed.substr(sealed.size() - kTagSize));
}

namespace detail {
Result<std::string> encryptWithNonce(std::string_view plaintext, std::string_view key,
                                     std::string_view nonce) {
  if (Status s = checkKeySize(key); !s) return s.error();
  if (nonce.size() != kNonceSize) return Error{"cipher: nonce must be 12 bytes"};
  return sealGcm(plaintext, key, nonce);
}
}  // namespace detail

}  // namespace kmcp::credentials
