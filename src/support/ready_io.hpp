// Reading and writing a non-blocking POSIX descriptor (socket or pipe) on the loop without the
// system calls that find nothing to do: a read only once the descriptor is ready, a write tried
// at once before any wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <tuple>

namespace kmcp::io {

#ifndef _WIN32
/** Reads one descriptor (a stream socket or a pipe, in non-blocking mode) as its bytes arrive,
    told of its readiness by the loop's own poll of its descriptors.

    A wait for readiness through an Asio descriptor re-arms the descriptor's registration in the
    loop's poll set each time it starts (one system call per message read). This registers the
    descriptor's open file once, through a descriptor of its own, edge-triggered and with the
    peer's hang-up reported, as an operation of the loop itself: each report reaches it in the
    loop turn that polled it, with the events reported. A read that returns fewer bytes than
    asked has drained the descriptor, so the next read waits for the next report; after a
    hang-up it reads on until the end, which may have come with the last bytes in one report.

    The reader's own descriptor keeps the file open: close() (or the destructor) must go with
    the closing of the caller's descriptor, or the peer does not see the end.

    @par Thread Safety
    Distinct objects: Safe. Shared objects: Unsafe; one reader, on the loop's thread.
*/
class ReadyReader {
 public:
  /// Watches the open file of `fd` (which stays the caller's) on `executor`'s loop.
  ReadyReader(const boost::asio::any_io_executor& executor, int fd);
  ~ReadyReader();
  ReadyReader(const ReadyReader&) = delete;
  ReadyReader& operator=(const ReadyReader&) = delete;

  /// Reads into `into`: at once when the descriptor may hold bytes, else once the loop reports
  /// it readable. `eof` at the end; `operation_aborted` once closed.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
      boost::asio::mutable_buffer into);

  /// Stops watching and lets the file go: a read waiting now ends with `operation_aborted`, and
  /// so does every later one.
  void close();

 private:
  struct Watch;
  Watch* watch_;  // the loop's operation, freed by the loop: it may still be queued there
  bool mayHaveMore_ = false;
};
#endif

/** Reads a stream (a socket or a stream descriptor, already in non-blocking mode) as its bytes
    arrive; `mayHaveMore` is the caller's flag, kept between the reads of one stream and false at
    first.

    A plain asynchronous read tries the read at once and, after every successful read, tries
    again before it waits, which on a drained descriptor is one system call per message that
    finds nothing. This waits for readiness first and reads only then. A read that returns fewer
    bytes than asked drained the descriptor (pipes and stream sockets return all they hold up to
    the size asked), so the next read waits first; a read that filled the buffer may have left
    more, so the next one reads at once.

    Sound on a single-threaded loop: readiness that arrives after a read is reported by the
    loop's next poll, which runs only after the wait below has been registered.
*/
template <class Stream>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readWhenReady(
    Stream& stream, boost::asio::mutable_buffer into, bool& mayHaveMore) {
  for (;;) {
    if (!mayHaveMore) {
      auto [ec] = co_await stream.async_wait(Stream::wait_read,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::tuple{ec, std::size_t{0}};
    }
    boost::system::error_code ec;
    const std::size_t n = stream.read_some(into, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      mayHaveMore = false;  // readiness without bytes: wait again
      continue;
    }
    mayHaveMore = !ec && n == into.size();
    co_return std::tuple{ec, n};
  }
}

// Writes what the stream (in non-blocking mode) takes now, without waiting; the caller writes
// the rest, if any, asynchronously. A full stream is no error: 0 bytes.
template <class Stream, class ConstBuffers>
std::size_t writeNow(Stream& stream, const ConstBuffers& buffers, boost::system::error_code& ec) {
  const std::size_t n = stream.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec = {};
    return 0;
  }
  return n;
}

}  // namespace kmcp::io
