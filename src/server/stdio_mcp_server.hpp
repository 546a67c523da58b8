// The MCP server of stdio mode: the script tools served to one client over standard input and
// output.
#pragma once

#include <memory>

namespace kmcp::server {

class ScriptToolService;

class StdioMCPServer {
 public:
  ~StdioMCPServer();
  StdioMCPServer(StdioMCPServer&&) noexcept;

  // Runs MCP over standard input and output until the client goes away.
  void Start();

  struct Impl;

 private:
  friend StdioMCPServer NewStdMCPServer();
  explicit StdioMCPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds the server with an unconnected bridge client and the five tools. Cannot fail.
StdioMCPServer NewStdMCPServer();

// Stdio mode: builds the server, serves the session, returns when the client has gone.
void runMCPServer();

}  // namespace kmcp::server
