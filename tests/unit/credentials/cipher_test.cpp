/*
 * Checks the sealing of short secrets with AES-GCM, and SHA-256. A sealed text is the 12-byte
 * nonce, the ciphertext and the 16-byte tag in one string, so decrypt needs nothing but that
 * string and the key. Round trips show that encrypt and decrypt agree with each other; the fixed
 * vectors, which go through detail::encryptWithNonce, show that they agree with the same bytes on
 * every platform. Failures are compared by their exact message.
 */
#include "credentials/cipher.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace kmcp::credentials;
using kmcp::Result;
using kmcp::Status;

namespace {

// Takes two digits at a time; a single digit left at the end is dropped, and a pair that does not
// start with a hex digit makes stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned here: as a signed char, a value from 0x80 up would be negative and
  // index outside digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Wine's ntdll exports wine_get_version and the one of Windows does not, so finding the function
// tells them apart. Other platforms answer false.
bool runningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

const std::string kKey = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

}  // namespace

TEST(Cipher, SealedSizeAndRoundTrip) {
  for (size_t n : {0, 1, 40, 1000}) {
    const std::string plain(n, 'p');
    Result<std::string> sealed = encrypt(plain, kKey);
    ASSERT_TRUE(sealed) << sealed.error().message;
    // 12 bytes of nonce and 16 of tag are added whatever the length, so an empty text still seals
    // to 28 bytes.
    EXPECT_EQ(sealed->size(), n + 28);
    Result<std::string> opened = decrypt(*sealed, kKey);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
}

TEST(Cipher, EverySealTakesAFreshNonce) {
  const std::string a = encrypt("same text", kKey).value();
  const std::string b = encrypt("same text", kKey).value();
  // Comparing the nonces by themselves matters, as the sealed texts could differ for some other
  // reason; repeating a nonce under one key breaks the protection GCM gives.
  EXPECT_NE(a.substr(0, kNonceSize), b.substr(0, kNonceSize));
  EXPECT_NE(a, b);
  EXPECT_EQ(decrypt(a, kKey).value(), "same text");
  EXPECT_EQ(decrypt(b, kKey).value(), "same text");
}

TEST(Cipher, ShortInputs) {
  // Below 12 bytes there is not even a nonce. From 12 to 27 the nonce is there but no full tag,
  // and that is reported like a failed authentication.
  for (size_t n = 0; n < 28; ++n) {
    SCOPED_TRACE(n);
    Result<std::string> r = decrypt(std::string(n, '\x01'), kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              n < 12 ? "ciphertext too short" : "cipher: message authentication failed");
  }
}

TEST(Cipher, AnyFlippedBitOrOtherKeyFailsAuthentication) {
  const std::string sealed = encrypt("token", kKey).value();
  // Walks through nonce, ciphertext and tag: "token" seals to 5 + 28 = 33 bytes, which makes 264
  // single-bit changes, and each has to be refused.
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    std::string bad = sealed;
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    Result<std::string> r = decrypt(bad, kKey);
    ASSERT_FALSE(r) << "bit " << bit;
    EXPECT_EQ(r.error().message, kAuthFailed);
  }
  std::string otherKey = kKey;
  // One bit in the last key byte is enough, which shows that the key is used to its full length.
  otherKey[31] ^= 1;
  Result<std::string> r = decrypt(sealed, otherKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kAuthFailed);
}

TEST(Cipher, KeyLengthSelectsTheVariantOrIsRefused) {
  for (size_t n : {16, 24, 32}) {
    // Starts with 16 bytes of kKey and fills up with 'k'; n must be at least 16, or the
    // subtraction would wrap around.
    const std::string key = kKey.substr(0, 16) + std::string(n - 16, 'k');
    Result<std::string> sealed = encrypt("x", key);
    // Wine's CNG has no AES-192 in GCM mode (Windows has); the product only uses 32-byte keys.
    if (n == 24 && runningUnderWine() && !sealed) continue;
    ASSERT_TRUE(sealed) << n << ": " << sealed.error().message;
    EXPECT_EQ(sealed->size(), 29u);
    EXPECT_EQ(decrypt(*sealed, key).value(), "x");
  }
  // Includes the neighbours of valid sizes, such as 15, 17, 31 and 33, so a key is neither padded
  // nor cut to fit.
  for (size_t n : {0, 15, 17, 31, 33, 64}) {
    SCOPED_TRACE(n);
    const std::string key(n, 'k');
    const std::string want =
        "cipher: invalid key size " + std::to_string(n) + " (want 16, 24 or 32 bytes)";
    Result<std::string> e = encrypt("x", key);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, want);
    // The key is checked before the input, so a short input reports the key too.
    Result<std::string> d = decrypt("", key);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, want);
  }
}

// Published AES-GCM vectors (zero key and nonce), and one token-like vector fixed for this
// project: both builds must produce and open exactly these bytes.
TEST(Cipher, FixedVectorsMatchOnEveryPlatform) {
  struct Vector {
    // sealedHex spells out the whole sealed string: nonce, ciphertext, tag. For the last vector
    // that is 12 + 28 + 16 = 56 bytes.
    std::string key, nonce, plain, sealedHex;
  };
  const std::string zero12(12, '\0');
  const Vector vectors[] = {
      {std::string(16, '\0'), zero12, std::string(16, '\0'),
       "000000000000000000000000"
       "0388dace60b6a392f328c2b971b2fe78"
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {std::string(32, '\0'), zero12, "",
       "000000000000000000000000"
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(32, '\0'), zero12, std::string(16, '\0'),
       "000000000000000000000000"
       "cea7403d4d606b6e074ec5d3baf39d18"
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {kKey, "kestrion-mcp", "2fQx9Example_TokenValue_4bY7",
       "6b65737472696f6e2d6d6370"
       "837cd2b397b53a4e15d5c4f1cd891998c0a107c5dbd7fa2b1d8cfb37"
       "b01f69e5d1b065fa2024912e00b409f1"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.sealedHex);
    // encrypt draws a new nonce on each call, so its output cannot be compared with fixed bytes;
    // this entry point takes the nonce from the vector.
    Result<std::string> sealed = detail::encryptWithNonce(v.plain, v.key, v.nonce);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(hex(*sealed), v.sealedHex);
    // Opens the expected bytes and not the ones just sealed, so decrypt is tested independently of
    // the encryption above.
    Result<std::string> opened = decrypt(unhex(v.sealedHex), v.key);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, v.plain);
  }
}

TEST(Cipher, Sha256) {
  // sha256 returns raw bytes, hence the conversion to 64 hex digits; empty input is valid and has
  // a digest of its own.
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
