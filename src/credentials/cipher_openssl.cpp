// AES-GCM and SHA-256 from OpenSSL's libcrypto.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "credentials/cipher.hpp"

namespace kmcp::credentials {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The default stands for 32 bytes, since the shared key check has already ruled out sizes other
// than 16, 24 and 32.
const EVP_CIPHER* gcmFor(size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    default:
      return EVP_aes_256_gcm();
  }
}

// Reports the oldest queued OpenSSL error, then empties the queue so that leftovers do not show up
// in a later message. With nothing queued the text stays "unknown error".
Error opensslError(const char* what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error{std::string("cipher: ") + what + ": " + buf};
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string sha256(std::string_view data) {
  std::string digest(32, '\0');
  unsigned int n = 0;
  // EVP_Digest reports the digest length through n, and anything but 32 bytes counts as a failure.
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &n,
                 EVP_sha256(), nullptr) != 1 ||
      n != 32)
    return {};
  return digest;
}

namespace detail {

Result<std::string> sealGcm(std::string_view plaintext, std::string_view key,
                            std::string_view nonce) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // No call sets the nonce length, because 12 bytes is OpenSSL's default for GCM; kNonceSize could
  // not change without one.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), gcmFor(key.size()), nullptr, bytes(key), bytes(nonce)) != 1)
    return opensslError("set-up");
  std::string out(nonce);
  // The nonce is already in front; this makes room for the ciphertext and the tag, so that both
  // are written in place.
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int n = 0;
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), ct, &n, bytes(plaintext),
                          static_cast<int>(plaintext.size())) != 1)
      return opensslError("seal");
    total = n;
  }
  // GCM has no padding, so this adds no bytes, but it completes the tag, which can be fetched only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + total, &n) != 1) return opensslError("seal");
  total += n;
  if (static_cast<size_t>(total) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + total) != 1)
    return opensslError("seal");
  return out;
}

Result<std::string> openGcm(std::string_view ciphertext, std::string_view key,
                            std::string_view nonce, std::string_view tag) {
  // The control call below takes a non-const pointer, so it is given a copy of the tag.
  std::string tagCopy(tag);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), gcmFor(key.size()), nullptr, bytes(key), bytes(nonce)) != 1)
    return opensslError("set-up");
  std::string out(ciphertext.size(), '\0');
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  int total = 0;
  if (!ciphertext.empty()) {
    // The bytes this writes are not yet verified; they leave the function only if the final step
    // accepts the tag.
    if (EVP_DecryptUpdate(ctx.get(), pt, &n, bytes(ciphertext),
                          static_cast<int>(ciphertext.size())) != 1)
      return Error{kAuthFailed};
    total = n;
  }
  // The expected tag must be in place before the final step, which is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tagCopy.data()) != 1)
    return opensslError("open");
  // A mismatch is an ordinary outcome with a fixed text, so the error queue is cleared here
  // instead of being read by opensslError.
  if (EVP_DecryptFinal_ex(ctx.get(), pt + total, &n) != 1) {
    ERR_clear_error();
    return Error{kAuthFailed};
  }
  out.resize(static_cast<size_t>(total + n));
  return out;
}

}  // namespace detail

}  // namespace kmcp::credentials
