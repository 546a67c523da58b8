// The process's standard streams for the stdio transport (Windows: anonymous pipes or console).
#include <windows.h>

#include <cstdio>

#include "mcp/stdio_transport.hpp"

namespace kmcp::mcp {

StdioStreams standardStreams() {
  StdioStreams s;
  s.read = [](char* buffer, std::size_t n) -> long {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD got = 0;
    const DWORD want = n > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(n);
    if (!ReadFile(in, buffer, want, &got, nullptr)) {
      // The writer closing its end of the pipe is the normal end of input.
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<long>(got);
  };
  s.write = [](std::string_view line) {
    const bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    return std::fflush(stdout) == 0 && ok;
  };
  return s;
}

}  // namespace kmcp::mcp
