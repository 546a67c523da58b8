// The process's standard streams for the stdio transport (POSIX).
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <cerrno>

#include "mcp/stdio_transport.hpp"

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
  s.write = [](std::string_view line) {
    const bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    return std::fflush(stdout) == 0 && ok;
  };
  return s;
}

}  // namespace kmcp::mcp
