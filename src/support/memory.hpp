// What happens to the memory a large message leaves behind: it is kept for the next large
// message while they come, and handed back to the system once they stop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>

namespace kmcp::memory {

// Messages from this size up are large.
inline constexpr std::size_t kLargeMessage = 1u << 20;
// How long after the last large message its memory is handed back.
inline constexpr auto kReleaseAfter = std::chrono::seconds(5);

// Keeps freed memory (up to a bound) for reuse instead of handing it back to the system at
// once: a page handed back is faulted in and zeroed again when the next large message needs it,
// which cost more than the copies of a 10 MB message. Called once, at start; a no-op where the
// C library has no such setting.
void keepFreedMemory();
// Hands the freed memory kept so far back to the system.
void releaseFreedMemory();

// Hands freed memory back once no large message has gone by for kReleaseAfter, so that a program
// that handled one does not keep its memory while idle. A large message frees its memory when it
// leaves (its answer written, an event dropped), which may be long after it came: the transports
// note it both ways. One timer, touched by large messages only.
//
// Thread Safety: every call on the executor's one thread.
class ReleaseWhenQuiet {
 public:
  explicit ReleaseWhenQuiet(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

  // A message of `bytes` came or left.
  void note(std::size_t bytes) {
    if (bytes < kLargeMessage) return;
    timer_.expires_after(kReleaseAfter);  // a release still pending waits again
    timer_.async_wait([](boost::system::error_code ec) {
      if (!ec) releaseFreedMemory();
    });
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace kmcp::memory
