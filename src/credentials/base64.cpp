// Standard Base64 codec for the token file; a decoding error names the offset of the offending
// byte.
#include "credentials/base64.hpp"

#include <array>
#include <cstdint>

namespace kmcp::credentials {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    m[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr std::array<uint8_t, 256> kDecode = makeDecodeMap();

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

Error illegalAt(size_t offset) {
  return Error{"illegal base64 data at input byte " + std::to_string(offset)};
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                       uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Decodes quantum by quantum. Padding ends the data: after it only line breaks may follow.
Result<std::string> base64Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t quad[4] = {0, 0, 0, 0};
    size_t have = 4;  // characters of data in this quantum
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // An unpadded partial quantum at the end of the text.
        return illegalAt(si - j);
      }
      const char in = src[si++];
      const uint8_t v = kDecode[static_cast<uint8_t>(in)];
      if (v != kInvalid) {
        quad[j] = v;
        continue;
      }
      if (isLineBreak(in)) {
        --j;
        continue;
      }
      if (in != '=') return illegalAt(si - 1);
      if (j < 2) return illegalAt(si - 1);  // padding where data must stand
      if (j == 2) {
        // A quantum with one data byte needs "==": find the second "=".
        while (si < src.size() && isLineBreak(src[si])) ++si;
        if (si == src.size()) return illegalAt(src.size());
        if (src[si] != '=') return illegalAt(si - 1);
        ++si;
      }
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si < src.size()) return illegalAt(si);  // data after the padding
      have = j;
      end = true;
      break;
    }
    const uint32_t v =
        uint32_t(quad[0]) << 18 | uint32_t(quad[1]) << 12 | uint32_t(quad[2]) << 6 | quad[3];
    out += static_cast<char>(v >> 16 & 0xff);
    if (have >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (have == 4) out += static_cast<char>(v & 0xff);
    if (end) break;
  }
  return out;
}

}  // namespace kmcp::credentials
