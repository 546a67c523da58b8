// The one failure policy of spawned coroutines: what escapes is logged, guards still run, and an
// escape that the process cannot survive, or one out of the loop itself, ends it with status 1.
#include "support/spawn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/async.hpp"
#include "testing/log_capture.hpp"

namespace kmcp::async {
namespace {

namespace asio = boost::asio;

// Holds one count while it runs, as a transport's outstanding answers do, then fails as told.
asio::awaitable<void> work(int& held, int fail) {
  ++held;
  ScopeGuard release([&held] { --held; });
  if (fail == 1) throw std::runtime_error("boom");
  if (fail == 2) throw 42;
  co_return;
}

TEST(CoroutineSpawnTest, WhatEscapesIsLoggedAndGuardsRestoreWhatWasHeld) {
  struct Case {
    int fail;
    std::vector<std::string> lines;
    std::vector<std::string> told;  // afterEscape's messages
  } cases[] = {
      {0, {}, {}},
      {1, {"[T] failed: boom"}, {"boom"}},
      {2, {"[T] failed"}, {"unknown failure"}},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    asio::io_context io;
    int held = 0;
    std::vector<std::string> told;
    spawn(io.get_executor(), work(held, c.fail), "[T] failed",
          [&told](const std::string& why) { told.push_back(why); });
    spawn(io.get_executor(), work(held, c.fail), "[T] failed");
    runLoop(io, "[T] loop failed");
    EXPECT_EQ(held, 0) << c.fail;
    std::vector<std::string> lines = c.lines;
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());  // both spawns
    EXPECT_EQ(log.lines(), lines) << c.fail;
    EXPECT_EQ(told, c.told) << c.fail;
  }
}

TEST(CoroutineSpawnDeathTest, AnEscapeTheProcessCannotSurviveIsFatal) {
  EXPECT_EXIT(
      {
        asio::io_context io;
        int held = 0;
        spawn(io.get_executor(), work(held, 1), "[T] server failed", Escape::EndProcess);
        runLoop(io, "[T] loop failed");
      },
      ::testing::ExitedWithCode(1), "\\[T\\] server failed: boom");
}

TEST(CoroutineSpawnDeathTest, AnExceptionOutOfTheLoopIsAFatalLineNotATerminate) {
  EXPECT_EXIT(
      {
        asio::io_context io;
        asio::post(io, [] { throw 42; });
        runLoop(io, "[T] loop failed");
      },
      ::testing::ExitedWithCode(1), "\\[T\\] loop failed");
  EXPECT_EXIT(
      {
        asio::io_context io;
        asio::post(io, [] { throw std::logic_error("bad state"); });
        runLoop(io, "[T] loop failed");
      },
      ::testing::ExitedWithCode(1), "\\[T\\] loop failed: bad state");
}

}  // namespace
}  // namespace kmcp::async
