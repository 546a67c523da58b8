// The process's standard streams for the stdio transport (POSIX).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <cerrno>

#include "mcp/stdio_transport.hpp"
#include "support/file.hpp"

namespace kmcp::mcp {

StdioStreams standardStreams() {
  // A client that stops reading must not kill us mid-write: failed writes are reported instead.
  std::signal(SIGPIPE, SIG_IGN);
  StdioStreams s;
  s.read = [](char* buffer, std::size_t n) -> long {
    for (;;) {
      const ssize_t got = ::read(STDIN_FILENO, buffer, n);
      if (got < 0 && errno == EINTR) continue;
      return static_cast<long>(got);
    }
  };
  // Straight to the descriptor: one system call per message, no buffer to copy it through.
  s.write = [](std::string_view line) { return file::writeAll(STDOUT_FILENO, line); };
  // A pipe is opened a second time, as a file description of our own: the loop waits on it in
  // non-blocking mode without changing the mode of the one we share with our parent.
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
    s.pollable = ::open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  return s;
}

}  // namespace kmcp::mcp
