// What happens to the memory messages leave behind: it is kept for the next large message while
// they come, and handed back to the system once they stop.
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
// that handled one does not keep its memory while idle; and at most kReleaseAfter after a small
// message, so that what a burst of small ones left behind goes back too (a steady stream of them
// costs a release every kReleaseAfter; large ones keep postponing it, as their memory is reused).
// One timer.
//
// Thread Safety: every call on the executor's one thread.
class ReleaseWhenQuiet {
 public:
  explicit ReleaseWhenQuiet(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

  // A message of `bytes` came or left.
  void note(std::size_t bytes) {
    if (bytes < kLargeMessage && armed_) return;
    armed_ = true;
    timer_.expires_after(kReleaseAfter);  // a release still pending waits again
    // A timer destroyed or set again calls its handler with an error: `this` is not touched then.
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      armed_ = false;
      releaseFreedMemory();
    });
  }

 private:
  boost::asio::steady_timer timer_;
  bool armed_ = false;
};

// The same for messages a loop sends (a large answer is made, and freed, long after the request
// that asked for it): one ReleaseWhenQuiet per execution context, made on first use and ended
// with the context. Called on the executor's one thread.
void noteSent(const boost::asio::any_io_executor& executor, std::size_t bytes);

}  // namespace kmcp::memory
