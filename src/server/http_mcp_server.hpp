// The MCP server of HTTP mode: the script tools over streamable HTTP ("/") and legacy SSE
// ("/sse", "/message"), on a local listener or through a tunnel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kmcp::server {

class HTTPMCPServer {
 public:
  ~HTTPMCPServer();
  HTTPMCPServer(HTTPMCPServer&&) noexcept;

  // Starts serving, prints the banner and runs the loop for good. A listener that cannot serve
  // ends the process with status 1 after saying why on standard error.
  [[noreturn]] void Start();

  struct Impl;

 private:
  friend HTTPMCPServer NewHTTPMCPServer(int64_t, std::string, std::string, std::string,
                                        std::string);
  explicit HTTPMCPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds the server with an unconnected bridge client and the five tools. Cannot fail. port and
// host are used as given (the caller substitutes its defaults); an empty ngrokKey means no tunnel;
// a non-empty accessKey is asked of every request, local or through the tunnel.
HTTPMCPServer NewHTTPMCPServer(int64_t port, std::string host, std::string ngrokKey,
                               std::string ngrokDomain, std::string accessKey = {});

// HTTP mode: a random port for 0, "localhost" for an empty host, then serves for good.
[[noreturn]] void runHTTPMCPServerWithDomain(int64_t port, std::string host, std::string ngrokKey,
                                             std::string ngrokDomain, std::string accessKey = {});

}  // namespace kmcp::server
