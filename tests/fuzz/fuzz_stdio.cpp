// Stdio mode: the input stream, read in arbitrary pieces, split into JSON-RPC messages and
// answered by the engine with the five script tools (no host behind them: every tool that gets
// past its argument checks answers "UDS client not initialized"). Every output line is JSON.
#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>

#include "fuzz_support.hpp"
#include "json/json.hpp"
#include "mcp/stdio_transport.hpp"
#include "server/script_tool_service.hpp"
#include "support/log.hpp"

using namespace kmcp;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::setCaptureForTesting([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Chunker chunker(data, size);
  const std::string_view input = chunker.rest();

  boost::asio::io_context io{1};
  server::ScriptToolService service("[MCP]", io.get_executor(), nullptr);
  size_t pos = 0;
  std::string out;
  mcp::StdioStreams streams;
  // Called on the reader thread only; an empty read would end the input, so pieces are >= 1.
  streams.read = [&](char* buffer, size_t n) -> long {
    const size_t take = std::min({n, std::max<size_t>(chunker.next(), 1), input.size() - pos});
    if (take > 0) std::memcpy(buffer, input.data() + pos, take);
    pos += take;
    return static_cast<long>(take);
  };
  // Called on the loop thread only.
  streams.write = [&](std::string_view line) {
    out.append(line);
    return true;
  };
  mcp::runStdio(service.mcpServer(), io, streams);
  KMCP_FUZZ_CHECK(service.mcpServer().sessions().empty(), "the session outlived its input");

  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    KMCP_FUZZ_CHECK(end != std::string::npos, out);
    const std::string_view line(out.data() + start, end - start);
    KMCP_FUZZ_CHECK(json::parse(line).ok(), line);
    start = end + 1;
  }
  return 0;
}
