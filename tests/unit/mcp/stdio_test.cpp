// The stdio transport over in-memory streams: value splitting, batches, the end of the session.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "mcp/server.hpp"
#include "mcp/stdio_transport.hpp"

namespace kmcp::mcp {
namespace {

namespace asio = boost::asio;

// Runs one stdio session over `input`, delivered `chunk` bytes per read; returns the output.
std::string runOver(const std::string& input, size_t chunk) {
  // The context is declared before the server that holds its executor, so it is destroyed after
  // it.
  asio::io_context io;
  Server server({"t", "1"}, io.get_executor());
  Status added = server.addTools({makeTool<json::object>(
      {"wait", "", {}},
      [](const json::value& v, json::object& out) -> Status {
        if (!v.is_object()) return Error{"not an object"};
        out = v.get_object();
        return {};
      },
      [](SessionPtr, CallToolParams<json::object>) -> asio::awaitable<CallToolResult> {
        // The 20 ms timer suspends the call, so the transport can reach the end of the input while
        // the call is still pending.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        co_return CallToolResult::text("waited");
      })});
  EXPECT_TRUE(added.ok());
  size_t pos = 0;
  std::string out;
  StdioStreams streams;
  streams.read = [&](char* buffer, size_t n) -> long {
    // The smallest of three limits wins: a 7-byte input with chunk 3 arrives as 3, 3 and 1 bytes,
    // then 0. That 0 is how the transport learns that the input has ended.
    const size_t take = std::min({n, chunk, input.size() - pos});
    std::memcpy(buffer, input.data() + pos, take);
    pos += take;
    return static_cast<long>(take);
  };
  streams.write = [&](std::string_view line) {
    out.append(line);
    return true;
  };
  runStdio(server, io, streams);
  // The transport must have removed its session from the server by the time runStdio returns.
  EXPECT_TRUE(server.sessions().empty());
  return out;
}

std::string ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}
std::string pong(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})" + "\n";
}

TEST(Stdio, ReadsValuesWithAnyWhiteSpaceBetweenAtEveryChunkSize) {
  // Pings 2 and 3 touch with nothing between them, so a value's end has to be found from the JSON
  // itself and not from a line break.
  const std::string input =
      ping(1) + "  \n\t" + ping(2) + ping(3) + "\r\n\n" + "[" + ping(4) + "," + ping(5) + "]";
  // Replies inside a batch share one line, so each loses its own newline and only the closing
  // bracket is followed by one.
  const auto bare = [](int id) { return pong(id).substr(0, pong(id).size() - 1); };
  const std::string expected = pong(1) + pong(2) + pong(3) + "[" + bare(4) + "," + bare(5) + "]\n";
  // One byte per read cuts inside every token, 7 cuts at shifting places, and 65536 delivers the
  // whole input at once. The output must not depend on which it is.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1 << 16}}) {
    EXPECT_EQ(runOver(input, chunk), expected) << "chunk " << chunk;
  }
}

TEST(Stdio, EndsAtInputThatIsNotJsonRpcAfterAnsweringWhatCameBefore) {
  // Each bad value sits after a good ping, and mostly before another. The first must be answered
  // and the later one not, even where the bad value is well-formed JSON, such as 42 or an empty
  // array.
  struct Case {
    std::string input, output;
  } cases[] = {
      {"", ""},
      {"\n \n", ""},
      {ping(1) + "\nnot json\n" + ping(2), pong(1)},
      {ping(1) + " 42 " + ping(2), pong(1)},
      {ping(1) + R"( {"hello":"world"} )" + ping(2), pong(1)},
      {ping(1) + " [] " + ping(2), pong(1)},
      {ping(1) + R"( {"jsonrpc":"2.0","id":7,)", pong(1)},  // cut off by the end of input
  };
  for (const auto& c : cases) EXPECT_EQ(runOver(c.input, 3), c.output) << c.input;
}

TEST(Stdio, AnswersAPendingCallBeforeEnding) {
  // The three messages follow each other without separators. Call 2 leaves out its arguments and
  // call 3 passes some, and both must reach the tool.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait"}})"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"wait","arguments":{"a":1}}})";
  const std::string out = runOver(input, 1 << 16);
  const auto second = out.find(R"("id":2,"result":{"content":[{"type":"text","text":"waited"}]})");
  const auto third = out.find(R"("id":3,"result":{"content":[{"type":"text","text":"waited"}]})");
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_NE(third, std::string::npos) << out;
  // Both positions are checked against npos first, because a missing third reply would be the
  // largest value and satisfy this comparison.
  EXPECT_LT(second, third);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

// A client that sends faster than its calls end: while a call waits, the input is read only up
// to the backlog's bound (and what one read takes), by the reading thread and on the loop alike;
// every message is answered once the call ends.
TEST(Stdio, InputWaitsWhileTheBacklogIsFull) {
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"hold"}})";
  // Far more than one read of the loop's takes.
  const int pings = 100 * static_cast<int>(kStdioBacklog);
  // Ping ids start at 100, which keeps them apart from ids 1 and 2 used above.
  for (int i = 0; i < pings; ++i) input += ping(100 + i);
  for (const bool onLoop : {false, true}) {
#ifdef _WIN32
    if (onLoop) continue;
#endif
    SCOPED_TRACE(onLoop ? "read on the loop" : "read by a thread");
    asio::io_context io;
    Server server({"t", "1"}, io.get_executor());
    // Atomic because a thread other than the loop's advances it while the tool handler reads it on
    // the loop.
    std::atomic<size_t> fed{0};  // bytes handed to the transport (written to its pipe)
    // Kept replaceable, since bytes written to a pipe are not yet bytes read from it; the pipe
    // case below installs its own measure.
    std::function<size_t()> consumed = [&] { return fed.load(); };
    size_t readWhileHeld = 0;
    ASSERT_TRUE(
        server
            .addTools({makeTool<json::object>(
                {"hold", "", {}}, [](const json::value&, json::object&) -> Status { return {}; },
                [&](SessionPtr, CallToolParams<json::object>) -> asio::awaitable<CallToolResult> {
                  // Long enough for a reader that is not held back to take everything.
                  asio::steady_timer t(co_await asio::this_coro::executor,
                                       std::chrono::milliseconds(300));
                  co_await t.async_wait(asio::use_awaitable);
                  // Sampled before the call returns, so it counts only what was read while the
                  // call was holding up the backlog.
                  readWhileHeld = consumed();
                  co_return CallToolResult::text("held");
                })})
            .ok());
    std::string out;
    StdioStreams streams;
    streams.write = [&](std::string_view line) {
      out.append(line);
      return true;
    };
    std::thread writer;
    if (!onLoop) {
      streams.read = [&](char* buffer, size_t n) -> long {
        // Small reads of at most 512 bytes keep the overshoot past the bound small compared with
        // the whole input.
        const size_t take = std::min({n, size_t{512}, input.size() - fed});
        std::memcpy(buffer, input.data() + fed, take);
        fed += take;
        return static_cast<long>(take);
      };
    }
#ifndef _WIN32
    int fds[2] = {-1, -1};
    if (onLoop) {
      ASSERT_EQ(::pipe(fds), 0);
      // Only the read end is non-blocking. The write end still blocks when the pipe is full, which
      // is why the writing needs a thread of its own.
      ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
      streams.pollable = fds[0];
      consumed = [&] {
        int unread = 0;
        ::ioctl(fds[0], FIONREAD, &unread);
        // With 65536 bytes written and 61440 still in the pipe, the transport has taken 4096.
        return fed - static_cast<size_t>(unread);
      };
      writer = std::thread([&] {
        // Closing the write end after this loop is what gives the reader its end of input; without
        // it the session would wait for more.
        while (fed < input.size()) {
          const ssize_t n =
              ::write(fds[1], input.data() + fed, std::min<size_t>(4096, input.size() - fed));
          if (n <= 0) break;
          fed += static_cast<size_t>(n);
        }
        ::close(fds[1]);
      });
    }
#endif
    runStdio(server, io, streams);
    // The thread uses locals of this iteration, and destroying a std::thread that is still
    // joinable terminates the program. It was started only in the pipe case.
    if (writer.joinable()) writer.join();
    // A reader that is not held back would have taken nearly everything during the 300 ms, while a
    // backlog's worth of pings is about a hundredth of the input.
    EXPECT_LT(readWhileHeld, input.size() / 4);
    // One line for initialize, one for the held call and one per ping, so nothing was dropped
    // while reading was paused.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 + pings);
    EXPECT_NE(out.find(pong(100 + pings - 1)), std::string::npos);
  }
}

#ifndef _WIN32
// A pipe is read on the loop itself: the same answers, in order, then the session ends; the
// transport closes the descriptor.
TEST(Stdio, ReadsAPollableInputOnTheLoop) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  const std::string input = ping(1) + "\n" + ping(2) + " [" + ping(3) + "]\n";
  // The input is short enough for the pipe's buffer, so it can be written in full before anything
  // reads it. Closing the write end then marks the end of input after these bytes.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  asio::io_context io;
  Server server({"t", "1"}, io.get_executor());
  std::string out;
  StdioStreams streams;
  // With a pollable descriptor set this callback must stay unused, so a call to it is recorded as
  // a failure.
  streams.read = [](char*, size_t) -> long {
    ADD_FAILURE() << "the thread reader ran";
    return 0;
  };
  streams.write = [&](std::string_view line) {
    out.append(line);
    return true;
  };
  streams.pollable = fds[0];
  runStdio(server, io, streams);
  const std::string third = pong(3);
  // A batch of one is still answered as an array.
  EXPECT_EQ(out, pong(1) + pong(2) + "[" + third.substr(0, third.size() - 1) + "]\n");
  // F_GETFD fails with -1 on a descriptor that is no longer open, and the test itself never closes
  // the read end.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed
}
#endif

}  // namespace
}  // namespace kmcp::mcp
