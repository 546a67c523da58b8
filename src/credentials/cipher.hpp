// Sealing bytes with AES-GCM and the SHA-256 digest behind the machine key.
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kmcp::credentials {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Both builds report the same texts, so a token file fails alike on Windows and Linux.
inline constexpr const char* kAuthFailed = "cipher: message authentication failed";
inline constexpr const char* kCiphertextTooShort = "ciphertext too short";

// Seals plaintext under key (16, 24 or 32 bytes select AES-128/192/256): a fresh random
// 12-byte nonce, the ciphertext, then the 16-byte tag; no additional data.
Result<std::string> encrypt(std::string_view plaintext, std::string_view key);

// Opens what encrypt sealed. Inputs under 12 bytes give "ciphertext too short"; anything else
// that does not open (wrong key, altered bytes, no room for the tag) gives kAuthFailed.
Result<std::string> decrypt(std::string_view sealed, std::string_view key);

// The 32-byte SHA-256 digest; empty only if the platform's hash provider fails.
std::string sha256(std::string_view bytes);

namespace detail {
// encrypt with a chosen nonce, for fixed test vectors only: a nonce must never repeat under a key.
Result<std::string> encryptWithNonce(std::string_view plaintext, std::string_view key,
                                     std::string_view nonce);

// The platform's AES-GCM (cipher_openssl / cipher_bcrypt), called only after the shared checks:
// a key of 16, 24 or 32 bytes, a 12-byte nonce and a 16-byte tag. sealGcm returns the nonce,
// the ciphertext and the tag as one string; openGcm the plaintext, or kAuthFailed when the tag
// does not match.
Result<std::string> sealGcm(std::string_view plaintext, std::string_view key,
                            std::string_view nonce);
Result<std::string> openGcm(std::string_view ciphertext, std::string_view key,
                            std::string_view nonce, std::string_view tag);
}  // namespace detail

}  // namespace kmcp::credentials
