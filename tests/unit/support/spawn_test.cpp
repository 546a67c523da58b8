// The one failure policy of spawned coroutines: what escapes is logged, guards still run, and an
// escape that the process cannot survive, or one out of the loop itself, ends it with status 1;
// and the loop's log lines collected between flushes.
#include "support/spawn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/async.hpp"
#include "support/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_env.hpp"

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

// The loop's lines wait for a flush (a transport's, before an answer), or for the collection's
// timer when no flush comes, and its end writes the rest: every line whole, in order, once.
TEST(LogCollectionTest, LinesWaitForAFlushOrTheTimerAndKeepTheirOrder) {
  testing::TempDir dir;
  testing::ScopedEnv dataDir("USER_DATA_DIR", dir.str());
  log::setupLogging("");
  const auto logText = [] {
    std::ifstream in(log::getLogPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(logText());
    for (std::string l; std::getline(in, l);) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
  };
  asio::io_context io;
  {
    LogCollection collect(io);
    log::line("[T] one");
    log::line({"[T] ", "two"});
    EXPECT_EQ(logText().find("[T] one"), std::string::npos);
    log::flush();
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"Logging to: " + log::getLogPath(), "[T] one", "[T] two"}));
    log::line("[T] three");
    io.run();  // nothing but the timer: it writes the line, and the loop runs out of work
    EXPECT_EQ(lines().back(), "[T] three");
    log::line("[T] four");
    // A large message's line does not wait: written at once, after the lines before it.
    const std::string large(70 * 1024, 'x');
    log::line({"[T] ", large});
    EXPECT_EQ(lines().back(), "[T] " + large);
    log::line("[T] five");
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{"Logging to: " + log::getLogPath(), "[T] one",
                                               "[T] two", "[T] three", "[T] four",
                                               "[T] " + std::string(70 * 1024, 'x'), "[T] five"}));
  log::line("[T] six");  // written at once again
  EXPECT_EQ(lines().back(), "[T] six");
}

}  // namespace
}  // namespace kmcp::async
