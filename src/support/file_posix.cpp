// POSIX forms of the owned handle and the shared file operations.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/file.hpp"
#include "support/platform.hpp"

namespace kmcp::file {

void Handle::reset(NativeHandle h) {
  // The check lets an empty or moved-from Handle be destroyed without a close.
  if (valid()) ::close(h_);
  h_ = h;
}

bool writeAll(NativeHandle h, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(h, bytes.data(), bytes.size());
    // Interrupted by a signal before any byte was written: the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A short write is no error: if 4 of 10 bytes went out, the loop continues with the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<Handle> createNew(const std::string& path, unsigned mode) {
  // The process umask still clears bits from mode.
  Handle f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode)));
  if (!f.valid()) return Error{"open " + path + ": " + platform::systemMessage(errno)};
  return f;
}

std::string tempDir() {
  std::string dir = platform::getEnvNonEmpty("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  return dir;
}

}  // namespace kmcp::file
