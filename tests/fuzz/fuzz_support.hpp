// Helpers shared by the fuzz targets: reading the input piece by piece and failing loudly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kmcp::fuzz {

// Reports a broken property and aborts, so libFuzzer records the input as a crash.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property failed: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

#define KMCP_FUZZ_CHECK(cond, detail)                 \
  do {                                                \
    if (!(cond)) ::kmcp::fuzz::fail(#cond, (detail)); \
  } while (0)

// Chunk sizes taken from the input itself: the first byte says how many size bytes follow
// (0..7); they are used in turn, each giving a piece of 0..255 bytes (0: an empty read).
class Chunker {
 public:
  Chunker(const uint8_t* data, size_t size) {
    if (size == 0) return;
    count_ = data[0] % 8;
    if (count_ > size - 1) count_ = size - 1;
    sizes_ = data + 1;
    rest_ = std::string_view(reinterpret_cast<const char*>(data + 1 + count_), size - 1 - count_);
  }
  // The bytes after the size table.
  std::string_view rest() const { return rest_; }
  // The next piece size; without a table, everything at once.
  // Never two empty pieces in a row, so a reader always gets on.
  size_t next() {
    if (count_ == 0) return rest_.size();
    size_t n = sizes_[turn_++ % count_];
    if (n == 0 && lastWasEmpty_) n = 1;
    lastWasEmpty_ = n == 0;
    return n;
  }

 private:
  size_t count_ = 0;
  const uint8_t* sizes_ = nullptr;
  size_t turn_ = 0;
  bool lastWasEmpty_ = false;
  std::string_view rest_;
};

}  // namespace kmcp::fuzz
