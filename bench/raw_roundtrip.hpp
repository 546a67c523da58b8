// The physical limit of one call: a tasks.submit-sized request and its answer plus completion,
// straight over the host's socket with the host's frames, no MCP in between.
#pragma once

#include "bench_util.hpp"

namespace bench {

// The JSON-RPC submission of task `id` for hello-world, as the bridge sends it.
inline std::string submitBody(long id, const std::string& input = R"({"name":"bench"})") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tasks.submit","params":{"id":"raw-)" + std::to_string(id) + R"(","input":)" +
         input + R"(,"name":"hello-world","source":"mcp","type":""}})";
}

// Round trips (seconds each) of n submissions on one connection: each waits for the answer
// and the completion, so it costs what a run_script call must at least cost.
inline std::vector<double> rawRoundTrips(const std::string& socketPath, int n, long& nextId,
                                         const std::string& input = R"({"name":"bench"})") {
  const int fd = connectUnix(socketPath);
  if (fd < 0) die("cannot connect to " + socketPath);
  Reader r(fd);
  std::vector<double> out;
  out.reserve(static_cast<size_t>(n));
  std::string body;
  for (int i = 0; i < n; ++i) {
    const long id = ++nextId;
    const std::string f = frame(submitBody(id, input));
    const auto t = Clock::now();
    if (!writeAll(fd, f.data(), f.size())) die("raw: write failed");
    bool acked = false, completed = false;
    while (!acked || !completed) {
      if (!readFrame(r, body)) die("raw: no answer from the host");
      if (body.find("\"tasks.completed\"") != std::string::npos) completed = true;
      else acked = true;
    }
    out.push_back(secondsSince(t));
  }
  ::close(fd);
  return out;
}

}  // namespace bench
