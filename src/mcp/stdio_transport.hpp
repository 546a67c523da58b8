// MCP over a byte stream pair (the process's standard input and output): one session whose
// input is a sequence of JSON values with any white space between them, and whose output is one
// line of compact JSON per message.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace kmcp::mcp {

class Server;

struct StdioStreams {
  // Blocking read of up to n bytes; 0 at the end of input, negative on a read error.
  std::function<long(char* buffer, std::size_t n)> read;
  // Writes one whole message line and flushes it; false when the write failed.
  std::function<bool(std::string_view line)> write;
  // POSIX: a non-blocking descriptor of the same input that the loop can wait on, owned by the
  // transport (closed when done); then `read` is not used. -1: a thread reads with `read`.
  int pollable = -1;
};

// The process's standard input and output (already in binary mode on Windows).
StdioStreams standardStreams();

// The largest single incoming message; anything longer ends the session like malformed input.
inline constexpr std::size_t kMaxStdioMessage = 256u * 1024 * 1024;
// Messages read and not yet answered, at most (and at most kMaxStdioMessage bytes of them, one
// message always let in): at the bound, reading waits for answers.
inline constexpr std::size_t kStdioBacklog = 100;

// Serves one session on `io`, running it on the calling thread, until the input ends or holds
// something that is not a JSON-RPC message. Messages received before that are all handled and
// answered in order first. Input is read by one dedicated blocking thread, or on the loop itself
// when the streams offer a pollable descriptor (a pipe on POSIX: no hand-off between threads
// per message). Stops `io` when done. `logTag` starts the transport's log lines.
void runStdio(Server& server, boost::asio::io_context& io, StdioStreams streams,
              std::string_view logTag = {});

}  // namespace kmcp::mcp
