// The release of freed memory once messages stop: armed by what goes by, and a loop or a
// releaser that ends with the timer armed ends cleanly.
#include "support/memory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>

namespace kmcp::memory {
namespace {

TEST(ReleaseWhenQuiet, AnyMessageArmsTheReleaseAndALoopEndsWithItArmed) {
  for (const std::size_t bytes : {std::size_t{10}, kLargeMessage}) {
    boost::asio::io_context io;
    {
      ReleaseWhenQuiet release(io.get_executor());
      release.note(bytes);
      release.note(bytes);  // armed once
      io.run_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(io.stopped()) << bytes << " bytes armed no release";
    }  // destroyed armed: its handler must not touch it
    io.run();
  }
}

TEST(NoteSent, OnlyALargeMessageArmsTheRelease) {
  boost::asio::io_context io;
  noteSent(io.get_executor(), kLargeMessage - 1);
  EXPECT_EQ(io.run_for(std::chrono::milliseconds(50)), 0u);
  EXPECT_TRUE(io.stopped()) << "a small message left work on the loop";

  io.restart();
  noteSent(io.get_executor(), kLargeMessage);
  noteSent(io.get_executor(), kLargeMessage);  // the same timer, waiting again
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(io.stopped()) << "a large message armed no release";
}

TEST(NoteSent, ALoopEndsWithItsReleaseArmed) {
  for (int i = 0; i < 2; ++i) {
    boost::asio::io_context io;
    noteSent(io.get_executor(), 8 * kLargeMessage);
    io.poll();
  }  // each loop's timer ends with its loop
}

}  // namespace
}  // namespace kmcp::memory
