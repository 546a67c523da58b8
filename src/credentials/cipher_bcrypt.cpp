// AES-GCM and SHA-256 from Windows CNG (BCrypt).
#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <vector>

#include "credentials/cipher.hpp"

namespace kmcp::credentials {
namespace {

// The status BCryptDecrypt gives when the tag does not match; openGcm turns it into kAuthFailed
// and reports other failures with their status.
constexpr NTSTATUS kAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

// NTSTATUS is signed and its top bit marks warnings and errors, so those are negative, while
// success and informational codes are not.
bool ok(NTSTATUS s) { return s >= 0; }

// The status is printed as eight hex digits, such as 0xC000A002, which fits the 32-byte buffer.
Error cngError(const char* what, NTSTATUS status) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(status));
  return Error{std::string("cipher: ") + what + " failed with status " + buf};
}

// CNG declares its input buffers non-const, hence the cast; use the result only for parameters
// that CNG reads, as the view may point at constant data.
PUCHAR bytes(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

// An algorithm provider and a key, closed on every path.
struct GcmKey {
  // Both handles start null so that the destructor can tell how far open got. Keep the object in
  // one place: a copy would close the same handles again.
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  ~GcmKey() {
    // The key goes before the provider it was created from.
    if (key) BCryptDestroyKey(key);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
  // A failing step returns at once and leaves the handles opened so far to the destructor.
  Status open(std::string_view secret) {
    NTSTATUS s = BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (!ok(s)) return cngError("BCryptOpenAlgorithmProvider", s);
    // GCM is set on the provider before the key is generated, so that the key takes over the
    // chaining mode.
    s = BCryptSetProperty(alg, BCRYPT_CHAINING_MODE,
                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                          sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
    if (!ok(s)) return cngError("BCryptSetProperty", s);
    // The length of the secret selects AES-128, 192 or 256.
    s = BCryptGenerateSymmetricKey(alg, &key, nullptr, 0, bytes(secret),
                                   static_cast<ULONG>(secret.size()), 0);
    if (!ok(s)) return cngError("BCryptGenerateSymmetricKey", s);
    return {};
  }
};

// The structure holds pointers, not copies: the nonce and the tag buffer must outlive the CNG call
// that uses it. CNG writes the tag there when encrypting and reads it when decrypting.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO modeInfo(std::string_view nonce, PUCHAR tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = bytes(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kTagSize);
  return info;
}

}  // namespace

std::string sha256(std::string_view data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!ok(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return {};
  std::string digest(32, '\0');
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The chain stops at the first failure, and hash stays null if it could not be created, so both
  // handles can be released below on either outcome.
  bool done = ok(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0)) &&
              ok(BCryptHashData(hash, bytes(data), static_cast<ULONG>(data.size()), 0)) &&
              ok(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), 32, 0));
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  return done ? digest : std::string();
}

namespace detail {

Result<std::string> sealGcm(std::string_view plaintext, std::string_view key,
                            std::string_view nonce) {
  GcmKey k;
  if (Status s = k.open(key); !s) return s.error();
  std::string out(nonce);
  // Sized once, before pointers into the buffer are taken. For 5 bytes of plaintext it is 33 bytes
  // long, with the ciphertext at 12 and the tag at 17.
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* ct = reinterpret_cast<PUCHAR>(out.data()) + kNonceSize;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = modeInfo(nonce, ct + plaintext.size());
  ULONG written = 0;
  // For empty plaintext both buffers are null: CNG then treats the call as authenticated
  // encryption of no data and still produces the tag, whereas a null output alone would only ask
  // for the size.
  const NTSTATUS s = BCryptEncrypt(k.key, plaintext.empty() ? nullptr : bytes(plaintext),
                                   static_cast<ULONG>(plaintext.size()), &info, nullptr, 0,
                                   plaintext.empty() ? nullptr : ct,
                                   static_cast<ULONG>(plaintext.size()), &written, 0);
  if (!ok(s)) return cngError("BCryptEncrypt", s);
  if (written != plaintext.size()) return Error{"cipher: short seal"};
  return out;
}

Result<std::string> openGcm(std::string_view ciphertext, std::string_view key,
                            std::string_view nonce, std::string_view tag) {
  GcmKey k;
  if (Status s = k.open(key); !s) return s.error();
  // The mode structure wants a writable tag pointer, so it gets a copy instead of the caller's
  // bytes.
  std::string tagCopy(tag);
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info =
      modeInfo(nonce, reinterpret_cast<PUCHAR>(tagCopy.data()));
  std::string out(ciphertext.size(), '\0');
  ULONG written = 0;
  const NTSTATUS s =
      BCryptDecrypt(k.key, ciphertext.empty() ? nullptr : bytes(ciphertext),
                    static_cast<ULONG>(ciphertext.size()), &info, nullptr, 0,
                    ciphertext.empty() ? nullptr : reinterpret_cast<PUCHAR>(out.data()),
                    static_cast<ULONG>(out.size()), &written, 0);
  if (s == kAuthTagMismatch) return Error{kAuthFailed};
  if (!ok(s)) return cngError("BCryptDecrypt", s);
  out.resize(written);
  return out;
}

}  // namespace detail

}  // namespace kmcp::credentials
