// The host pipe's framing: a 4-byte big-endian body length, then the body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kmcp::bridge {

// The largest body this side accepts. The header allows almost 4 GiB; a peer announcing more
// than this is treated as a broken connection rather than an allocation we cannot afford.
inline constexpr uint32_t kMaxFrameBody = 256u * 1024 * 1024;

using FrameHeader = std::array<unsigned char, 4>;

// The header for a body of `bodySize` bytes. A body the 32-bit length cannot hold is refused,
// not sent with a wrong length. Writers send the header and the body as two buffers, so a
// large body is never copied.
Result<FrameHeader> encodeFrameHeader(size_t bodySize);

// The whole frame (header and body) for one body, as a peer that copies it sends it.
Result<std::string> encodeFrame(std::string_view body);

// Incremental frame reader with no I/O: feed bytes as they arrive, take whole bodies out.
class FrameDecoder {
 public:
  // Consumes the bytes. Fails (and stays failed) when a header announces more than the cap;
  // frames completed before the bad header remain available.
  Status feed(std::string_view bytes);
  // The next complete body, if any.
  std::optional<std::string> next();
  // True while part of a frame has arrived without the rest.
  bool midFrameForTesting() const { return headerHave_ > 0 || bodyActive_; }
  // True while a header, or a body, has begun without its rest: an end of stream now cuts it
  // short (an "unexpected EOF"). After a whole header and before the first body byte the
  // stream ends between two reads (an "EOF"), as it does between frames.
  bool partBegun() const { return headerHave_ > 0 || (bodyActive_ && !body_.empty()); }

 private:
  FrameHeader header_ = {};
  size_t headerHave_ = 0;
  bool bodyActive_ = false;
  size_t bodyWant_ = 0;
  std::string body_;
  std::deque<std::string> ready_;
  std::optional<Error> failed_;
};

}  // namespace kmcp::bridge
