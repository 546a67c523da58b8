// The operating system's random source.
#include "support/random.hpp"

#include <gtest/gtest.h>

namespace kmcp::platform {
namespace {

TEST(Random, BytesOfEverySizeNeverTheSameTwice) {
  // Zero too: the Windows generator refuses an empty buffer under Wine.
  for (size_t n : {0, 1, 12, 26, 4096}) {
    Result<std::string> bytes = randomBytes(n);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    EXPECT_EQ(bytes->size(), n);
  }
  EXPECT_NE(randomBytes(32).value(), randomBytes(32).value());
}

}  // namespace
}  // namespace kmcp::platform
