#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/frame.hpp"

using kmcp::bridge::encodeFrameHeader;
using kmcp::bridge::FrameDecoder;
using kmcp::bridge::FrameHeader;
using kmcp::bridge::kMaxFrameBody;

namespace {

std::vector<std::string> drain(FrameDecoder& d) {
  std::vector<std::string> out;
  while (auto body = d.next()) out.push_back(*body);
  return out;
}

std::string encodeFrame(std::string_view body) { return kmcp::bridge::encodeFrame(body).value(); }

std::string header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

}  // namespace

TEST(Frame, EncodesBigEndianLength) {
  EXPECT_EQ(encodeFrame(""), std::string("\0\0\0\0", 4));
  EXPECT_EQ(encodeFrame(std::string(0x0102, 'x')).substr(0, 4), std::string("\0\0\x01\x02", 4));
  EXPECT_EQ(encodeFrame("{}"), std::string("\0\0\0\x02{}", 6));
}

// The largest body the 32-bit length holds still gets its header; one byte more is refused
// from its size alone (nothing of that size is allocated).
TEST(Frame, HeaderRefusesABodyOverFourGiB) {
  auto largest = encodeFrameHeader(0xFFFFFFFFu);
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(*largest, (FrameHeader{0xFF, 0xFF, 0xFF, 0xFF}));
  for (size_t size : {size_t{1} << 32, SIZE_MAX}) {
    auto refused = encodeFrameHeader(size);
    ASSERT_FALSE(refused.ok()) << size;
    EXPECT_EQ(refused.error().message,
              "message of " + std::to_string(size) + " bytes is too long for a frame");
  }
}

// Three frames (one of them empty) in one stream, cut into two pieces at every position and
// also fed one byte at a time: the decoder must always give back exactly the three bodies.
TEST(Frame, DecodesAcrossEveryPieceBoundary) {
  const std::vector<std::string> bodies = {"{\"id\":1}", "", std::string(300, 'z')};
  std::string stream;
  for (const auto& b : bodies) stream += encodeFrame(b);

  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameDecoder d;
    ASSERT_TRUE(d.feed(std::string_view(stream).substr(0, cut)).ok());
    ASSERT_TRUE(d.feed(std::string_view(stream).substr(cut)).ok());
    EXPECT_EQ(drain(d), bodies) << "cut at " << cut;
    EXPECT_FALSE(d.midFrameForTesting());
  }

  // Frames end after 12, 16 (the empty frame) and all bytes.
  const std::vector<size_t> ends = {12, 16, stream.size()};
  FrameDecoder d;
  std::vector<std::string> got;
  for (size_t i = 0; i < stream.size(); ++i) {
    ASSERT_TRUE(d.feed(std::string_view(stream).substr(i, 1)).ok());
    const bool atEnd = std::find(ends.begin(), ends.end(), i + 1) != ends.end();
    EXPECT_EQ(d.midFrameForTesting(), !atEnd) << i;
    for (auto& b : drain(d)) got.push_back(b);
  }
  EXPECT_EQ(got, bodies);
}

TEST(Frame, MidFrameTellsAPartialHeaderOrBody) {
  FrameDecoder d;
  EXPECT_FALSE(d.midFrameForTesting());
  ASSERT_TRUE(d.feed(std::string("\0\0", 2)).ok());
  EXPECT_TRUE(d.midFrameForTesting());
  ASSERT_TRUE(d.feed(std::string("\0\x03"
                                 "ab",
                                 4))
                  .ok());
  EXPECT_TRUE(d.midFrameForTesting());
  ASSERT_TRUE(d.feed("c").ok());
  EXPECT_FALSE(d.midFrameForTesting());
  EXPECT_EQ(drain(d), std::vector<std::string>{"abc"});
}

// An end of stream cuts a part short only once the part has begun: inside a header, or inside
// a body that has at least one byte. Right after a whole header it falls between two parts.
TEST(Frame, PartBegunTellsWhetherAnEndCutsAHeaderOrABody) {
  const std::string stream = encodeFrame("abc");
  const bool begunAfter[] = {true, true, true, false, true, true, false};
  FrameDecoder d;
  EXPECT_FALSE(d.partBegun());
  for (size_t i = 0; i < stream.size(); ++i) {
    ASSERT_TRUE(d.feed(stream.substr(i, 1)).ok());
    EXPECT_EQ(d.partBegun(), begunAfter[i]) << "after " << i + 1 << " bytes";
  }
  EXPECT_EQ(drain(d), std::vector<std::string>{"abc"});
}

TEST(Frame, RefusesLengthsAboveTheCapWithoutAllocating) {
  EXPECT_TRUE(FrameDecoder().feed(header(kMaxFrameBody)).ok());

  for (uint32_t n : {kMaxFrameBody + 1, 0xFFFFFFFFu}) {
    FrameDecoder d;
    // A good frame before the bad header is still delivered.
    auto s = d.feed(encodeFrame("ok") + header(n) + "more");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message,
              "frame length " + std::to_string(n) + " exceeds the limit of 268435456 bytes");
    EXPECT_EQ(drain(d), std::vector<std::string>{"ok"});
    EXPECT_FALSE(d.feed(encodeFrame("later")).ok()) << "a refused stream stays refused";
    EXPECT_FALSE(d.next().has_value());
  }
}
