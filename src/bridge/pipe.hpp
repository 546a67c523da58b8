// Opening the host application's pipe: a named pipe on Windows, a Unix socket elsewhere.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/local/stream_protocol.hpp>
#endif

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "support/result.hpp"
#ifndef _WIN32
#include "support/ready_io.hpp"
#endif

namespace kmcp::bridge {

#ifdef _WIN32
using PipeStream = boost::asio::windows::stream_handle;
#else
using PipeStream = boost::asio::local::stream_protocol::socket;
#endif

// How long an open keeps retrying while every instance of the pipe is busy, and how often.
struct BusyWait {
  std::chrono::milliseconds total{std::chrono::seconds(2)};
  std::chrono::milliseconds retry{std::chrono::milliseconds(10)};
};

// The pipe's path: \\.\pipe\Kestrion Zirezud on Windows; "<temp dir>/Kestrion Zirezud.sock"
// elsewhere, the temp dir being TMPDIR when set and not empty, else /tmp.
std::string pipePath();

// Opens an existing pipe for reading and writing. Busy for the whole wait: "i/o timeout";
// any other failure at once: "open <path>: <system message>".
boost::asio::awaitable<Result<PipeStream>> dialPipe(boost::asio::any_io_executor executor,
                                                    std::string path, BusyWait busy);

// The refusal of a pipe whose server runs as another user.
inline constexpr std::string_view kServerOfAnotherUser = "the pipe's server runs as another user";

// Whether an opened pipe's server runs as this program's user (POSIX: or root), checked before
// anything is written to it. Read and another user's: the error kServerOfAnotherUser. Not
// readable (Windows: a server process this one may not query, such as an elevated server seen
// from a non-elevated program): uncheckedBecause says why, and the caller uses the pipe all the
// same.
struct PipeOwner {
  std::optional<std::string> uncheckedBecause;
};
Result<PipeOwner> checkPipeOwner(PipeStream& pipe);

// True when a probe connection opened (it is closed at once, nothing written or read).
boost::asio::awaitable<bool> checkPipeExists(boost::asio::any_io_executor executor,
                                             std::string path, BusyWait busy);

// Reads a pipe as its bytes arrive, waiting when nothing has. On POSIX it is told of the
// socket's readiness by the loop's poll (io::ReadyReader) and reads then, and reads again at
// once only after a read that filled the buffer: no read system call that finds nothing, and no
// re-arm of a wait per read. One reader per pipe, always read with the same one.
class PipeReader {
 public:
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
      PipeStream& pipe, boost::asio::mutable_buffer into);
  // Goes with the pipe's closing: a read waiting now ends (POSIX: the reader's own descriptor
  // of the socket goes too, so the host sees the end; on Windows closing the pipe is enough).
  void close();

 private:
#ifndef _WIN32
  std::optional<io::ReadyReader> ready_;  // made at the first read
#endif
};

// Writes what the pipe takes now without waiting (POSIX; one system call for all buffers) and
// returns how many bytes that was; the caller writes the rest asynchronously. On Windows it
// writes nothing.
std::size_t writeNow(PipeStream& pipe, std::span<const boost::asio::const_buffer> buffers,
                     boost::system::error_code& ec);

// A read error that means the peer closed its end: end of stream on POSIX, a broken pipe
// (system error 109) on Windows.
bool isEndOfStream(const boost::system::error_code& ec);

}  // namespace kmcp::bridge
