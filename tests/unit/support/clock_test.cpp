// The never-repeating clock reading that task ids are made from.
#include "support/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "testing/frozen_clock.hpp"

namespace kmcp::clock {
namespace {

TEST(Clock, UniqueReadingsRiseWhileTheClockStandsStillOrStepsBack) {
  // Far ahead of the real clock, so readings taken by earlier tests do not count.
  const int64_t at = unixNanos() + int64_t{1'000'000'000'000};
  testing::FrozenClock frozen(at);
  EXPECT_EQ(unixNanos(), at);
  const int64_t first = uniqueUnixNanos();
  EXPECT_EQ(first, at);
  EXPECT_EQ(uniqueUnixNanos(), at + 1);
  frozen.set(at - 1000);
  EXPECT_EQ(uniqueUnixNanos(), at + 2);
  frozen.set(at + 50);
  EXPECT_EQ(uniqueUnixNanos(), at + 50) << "a clock that moved on is read as it is";
}

TEST(Clock, UniqueReadingsFromManyThreadsAreAllDistinct) {
  testing::FrozenClock frozen(unixNanos() + int64_t{2'000'000'000'000});
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<int64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (auto& mine : seen) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < kEach; ++i) mine.push_back(uniqueUnixNanos());
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& mine : seen) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace kmcp::clock
