// Stdio mode: one session over standard input and output, on the program's one loop thread.
#include "server/stdio_mcp_server.hpp"

#include <boost/asio/io_context.hpp>

#include "mcp/stdio_transport.hpp"
#include "server/script_tool_service.hpp"
#include "support/log.hpp"

namespace kmcp::server {

// Keeps the event loop and the tool service that runs on it together. The order of the members
// matters: service is destroyed before io, so its timers and pending waits never outlive the loop
// they belong to. The 1 tells Asio that a single thread runs the loop.
struct StdioMCPServer::Impl {
  boost::asio::io_context io{1};
  std::unique_ptr<ScriptToolService> service;
};

StdioMCPServer::StdioMCPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; unique_ptr cannot delete a type that is only declared, as
// in the header.
StdioMCPServer::~StdioMCPServer() = default;
StdioMCPServer::StdioMCPServer(StdioMCPServer&&) noexcept = default;

StdioMCPServer NewStdMCPServer() {
  auto impl = std::make_unique<StdioMCPServer::Impl>();
  auto executor = impl->io.get_executor();
  // The service and its bridge client share one executor, so their handlers take turns on the same
  // thread.
  impl->service = std::make_unique<ScriptToolService>(
      "[MCP]", executor, std::make_unique<bridge::UDSClient>(executor));
  return StdioMCPServer(std::move(impl));
}

void StdioMCPServer::Start() {
  log::line("[MCP] Starting MCP server in stdio mode");
  // Blocks the calling thread for the whole session, since the loop runs inside this call.
  mcp::runStdio(impl_->service->mcpServer(), impl_->io, mcp::standardStreams());
}

void runMCPServer() {
  log::line("[MCP] Starting MCP server...");
  StdioMCPServer server = NewStdMCPServer();
  log::line("[MCP] MCP server initialized, starting...");
  server.Start();
}

}  // namespace kmcp::server
