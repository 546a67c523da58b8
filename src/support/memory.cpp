#include "support/memory.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kmcp::memory {

void keepFreedMemory() {
#if defined(__GLIBC__)
  // Blocks up to 32 MiB (the most the C library allows) are taken from the heap rather than
  // mapped on their own, since a mapping is handed back the moment it is freed; up to 256 MiB of
  // free heap is kept.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

namespace {

// The context's ReleaseWhenQuiet for sent messages; its timer ends before the context does.
class SentRelease : public boost::asio::execution_context::service {
 public:
  using key_type = SentRelease;
  static inline boost::asio::execution_context::id id;
  explicit SentRelease(boost::asio::execution_context& context) : service(context) {}
  ReleaseWhenQuiet& get(const boost::asio::any_io_executor& executor) {
    if (!release_) release_.emplace(executor);
    return *release_;
  }

 private:
  void shutdown() override { release_.reset(); }
  std::optional<ReleaseWhenQuiet> release_;
};

}  // namespace

void noteSent(const boost::asio::any_io_executor& executor, std::size_t bytes) {
  if (bytes < kLargeMessage) return;
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  boost::asio::use_service<SentRelease>(context).get(executor).note(bytes);
}

}  // namespace kmcp::memory
