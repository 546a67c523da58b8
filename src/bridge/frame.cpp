// The host pipe's frame codec: header encoding and the incremental decoder.
#include "bridge/frame.hpp"

#include <algorithm>

namespace kmcp::bridge {

Result<FrameHeader> encodeFrameHeader(size_t bodySize) {
  if (bodySize > UINT32_MAX)
    return Error{"message of " + std::to_string(bodySize) + " bytes is too long for a frame"};
  const auto n = static_cast<uint32_t>(bodySize);
  return FrameHeader{static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                     static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

Result<std::string> encodeFrame(std::string_view body) {
  auto header = encodeFrameHeader(body.size());
  if (!header) return header.error();
  std::string frame;
  frame.reserve(header->size() + body.size());
  frame.append(header->begin(), header->end());
  frame.append(body);
  return frame;
}

Status FrameDecoder::feed(std::string_view bytes) {
  while (!failed_) {
    if (!bodyActive_) {
      if (bytes.empty()) break;
      while (headerHave_ < header_.size() && !bytes.empty()) {
        header_[headerHave_++] = static_cast<unsigned char>(bytes.front());
        bytes.remove_prefix(1);
      }
      if (headerHave_ < header_.size()) break;
      headerHave_ = 0;
      const uint32_t n = (uint32_t{header_[0]} << 24) | (uint32_t{header_[1]} << 16) |
                         (uint32_t{header_[2]} << 8) | uint32_t{header_[3]};
      if (n > kMaxFrameBody) {
        failed_ = Error{"frame length " + std::to_string(n) + " exceeds the limit of " +
                        std::to_string(kMaxFrameBody) + " bytes"};
        break;
      }
      bodyWant_ = n;
      body_.clear();
      // Grow with the bytes that actually arrive, not with what the header promises.
      body_.reserve(std::min<size_t>(n, 64 * 1024));
      bodyActive_ = true;
    }
    // An empty body completes with its header, before any further byte arrives.
    const size_t take = std::min(bytes.size(), bodyWant_ - body_.size());
    // Doubling, but never past the body's length: a 10 MB body ends in 10 MB, not 16.
    if (body_.capacity() - body_.size() < take)
      body_.reserve(std::min(bodyWant_, std::max(body_.size() + take, 2 * body_.capacity())));
    body_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    if (body_.size() < bodyWant_) break;
    ready_.push_back(std::move(body_));
    body_ = std::string();
    bodyActive_ = false;
  }
  if (failed_) return *failed_;
  return {};
}

std::optional<std::string> FrameDecoder::next() {
  if (ready_.empty()) return std::nullopt;
  std::string body = std::move(ready_.front());
  ready_.pop_front();
  return body;
}

}  // namespace kmcp::bridge
