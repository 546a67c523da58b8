// HTTP mode: the router of both transports, the plain listener and the tunnel seam.
#include "server/http_mcp_server.hpp"

#include <cstdio>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "bridge/uds_client.hpp"
#include "cli/command_line.hpp"
#include "cli/http_mode.hpp"
#include "http/access_key.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "mcp/sse.hpp"
#include "mcp/streamable_http.hpp"
#include "server/script_tool_service.hpp"
#include "support/console.hpp"
#include "support/log.hpp"
#include "support/spawn.hpp"
#include "tunnel/agent_output.hpp"
#include "tunnel/ngrok_agent.hpp"

namespace kmcp::server {

namespace asio = boost::asio;

namespace {

// Starts HTTP mode's log lines.
constexpr const char* kTag = "[HTTP-MCP]";

}  // namespace

struct HTTPMCPServer::Impl {
  asio::io_context io{1};
  std::unique_ptr<ScriptToolService> service;
  int64_t port = 0;
  std::string host;
  std::string ngrokKey;
  std::string ngrokDomain;
  std::string accessKey;                            // "" asks for none
  std::unique_ptr<http::Server> httpServer;         // absent while a tunnel serves
  std::unique_ptr<tunnel::NgrokAgent> ngrokTunnel;  // absent in plain mode
  std::unique_ptr<http::Server> tunnelServer;       // serves what the agent forwards

  // Built by Start and kept for the life of the process: the listener calls into them.
  std::unique_ptr<mcp::StreamableHTTPHandler> streamable;
  std::unique_ptr<mcp::SSEHandler> sse;
  http::Router router;

  Result<std::string> startNgrokTunnel(const http::Handler& handler);
  // A listener of ours on io that serves handler, asking for the access key if there is one.
  std::unique_ptr<http::Server> makeServer(const http::Handler& handler);
  // Text from outside (an agent's error) with neither secret in it.
  std::string withoutSecrets(std::string text) const;
  // Listens and serves in the background; a listener that cannot serve ends the process.
  void startHTTPServer(const http::Handler& handler);
};

namespace {

// Serves until the listener ends; a listener that cannot serve ends the process, since HTTP
// mode without a listener would only hang.
asio::awaitable<void> listenAndServe(http::Server* server, std::string address) {
  log::line("[HTTP-MCP] Starting HTTP server on " + address);
  Status st = server->listen(address);
  if (st) {
    co_await server->serve();
    co_return;
  }
  console::writeOut(stderr, cli::errorLine(cli::cannotServeNotice(address, st.error().message)));
  std::fflush(stdout);
  log::fatal("[HTTP-MCP] HTTP server error: " + st.error().message);
}

// Serves what the tunnel delivers until serving ends; *why holds the agent's exit error if it died.
asio::awaitable<void> serveTunnel(http::Server* server, std::shared_ptr<std::string> why) {
  log::line("[HTTP-MCP] Starting HTTP server through ngrok tunnel");
  co_await server->serve();
  log::line("[HTTP-MCP] Ngrok server error: " + (why->empty() ? "http: Server closed" : *why));
}

// The public host of an endpoint URL ("https://a.example:443/x" -> "a.example").
std::string urlHost(const std::string& url) {
  const size_t scheme = url.find("://");
  std::string host = url.substr(scheme == std::string::npos ? 0 : scheme + 3);
  host = host.substr(0, host.find('/'));
  if (const size_t colon = host.rfind(':');
      colon != std::string::npos && host.find(']') == std::string::npos)
    host.resize(colon);
  return host;
}

// Names no host that exists; only fills the banner when the agent reported no URL.
constexpr const char* kPlaceholderURL = "https://no-ngrok.invalid";

}  // namespace

Result<std::string> HTTPMCPServer::Impl::startNgrokTunnel(const http::Handler& handler) {
  log::line("[HTTP-MCP] Starting ngrok tunnel...");
  // The agent forwards the public endpoint to a loopback listener of our own; the configured
  // host and port are never opened. Should the agent fail, the listener closes with `server`.
  std::unique_ptr<http::Server> server = makeServer(handler);
  if (Status st = server->listen("127.0.0.1:0"); !st)
    return Error{"failed to create ngrok agent: " + st.error().message};
  if (!ngrokDomain.empty()) log::line("[HTTP-MCP] Using reserved domain: " + ngrokDomain);
  auto agent = tunnel::NgrokAgent::start({ngrokKey, ngrokDomain, server->port(), {}});
  if (!agent) return agent.error();
  std::string url = (*agent)->url();
  if (!url.empty()) {
    log::line("[HTTP-MCP] Got URL from URL() method: " + url);
  } else {
    log::line("[HTTP-MCP] Warning: Could not extract ngrok URL, using fallback");
    url = kPlaceholderURL;
  }
  log::line("[HTTP-MCP] Ngrok tunnel established: " + url);

  // Requests arrive with the public host name, which the loopback guard must let through.
  server->allowHost(urlHost(url));
  tunnelServer = std::move(server);
  auto why = std::make_shared<std::string>();
  http::Server* serving = tunnelServer.get();
  (*agent)->onExit([this, why, serving](const std::string& error) {
    asio::post(io, [why, serving, error = withoutSecrets(error)] {
      *why = error;
      serving->close();
    });
  });
  ngrokTunnel = std::move(*agent);
  async::spawn(io.get_executor(), serveTunnel(serving, why), "[HTTP-MCP] Ngrok server failed",
               async::Escape::EndProcess);
  return url;
}

std::unique_ptr<http::Server> HTTPMCPServer::Impl::makeServer(const http::Handler& handler) {
  auto server = std::make_unique<http::Server>(io, handler, http::Limits{}, kTag);
  server->requireAccessKey(accessKey);
  return server;
}

std::string HTTPMCPServer::Impl::withoutSecrets(std::string text) const {
  return tunnel::redact(tunnel::redact(std::move(text), ngrokKey), accessKey);
}

void HTTPMCPServer::Impl::startHTTPServer(const http::Handler& handler) {
  const std::string address = host + ":" + std::to_string(port);
  httpServer = makeServer(handler);
  async::spawn(io.get_executor(), listenAndServe(httpServer.get(), address),
               "[HTTP-MCP] HTTP server failed", async::Escape::EndProcess);
}

HTTPMCPServer::HTTPMCPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTTPMCPServer::~HTTPMCPServer() = default;
HTTPMCPServer::HTTPMCPServer(HTTPMCPServer&&) noexcept = default;

HTTPMCPServer NewHTTPMCPServer(int64_t port, std::string host, std::string ngrokKey,
                               std::string ngrokDomain, std::string accessKey) {
  auto impl = std::make_unique<HTTPMCPServer::Impl>();
  auto executor = impl->io.get_executor();
  impl->service = std::make_unique<ScriptToolService>(
      kTag, executor, std::make_unique<bridge::UDSClient>(executor));
  impl->port = port;
  impl->host = std::move(host);
  impl->ngrokKey = std::move(ngrokKey);
  impl->ngrokDomain = std::move(ngrokDomain);
  impl->accessKey = std::move(accessKey);
  return HTTPMCPServer(std::move(impl));
}

void HTTPMCPServer::Start() {
  Impl& s = *impl_;
  log::line("[HTTP-MCP] Starting HTTP/SSE MCP server");

  // Both transports hand every new session to the one engine, whatever the request.
  mcp::Server* engine = &s.service->mcpServer();
  s.streamable = std::make_unique<mcp::StreamableHTTPHandler>(
      [engine](const http::Request&) { return engine; }, mcp::SessionLimits{}, kTag);
  s.sse = std::make_unique<mcp::SSEHandler>([engine](const http::Request&) { return engine; },
                                            mcp::SessionLimits{}, kTag);
  mcp::StreamableHTTPHandler* streamable = s.streamable.get();
  mcp::SSEHandler* sse = s.sse.get();
  s.router.handle("/", [streamable](http::Request r, http::Exchange& ex) {
    return (*streamable)(std::move(r), ex);
  });
  http::Handler sseRoute = [sse](http::Request r, http::Exchange& ex) {
    return (*sse)(std::move(r), ex);
  };
  s.router.handle("/sse", sseRoute);
  s.router.handle("/message", sseRoute);
  const http::Handler handler = std::cref(s.router);

  const std::string localURL = "http://" + s.host + ":" + std::to_string(s.port);
  std::string publicURL = localURL;
  // Said on standard error after the banner, where the user looks last.
  std::string notice;
  if (!s.ngrokKey.empty()) {
    Result<std::string> url = s.startNgrokTunnel(handler);
    if (url) {
      publicURL = *url;
      if (s.accessKey.empty()) {
        notice = cli::openTunnelNotice(http::kMinAccessKeyLength);
        log::line("[HTTP-MCP] Warning: the tunnel is open to anyone with its URL (no access key)");
      }
    } else {
      const std::string why = s.withoutSecrets(url.error().message);
      log::line("[HTTP-MCP] Warning: Failed to start ngrok: " + why);
      notice = cli::tunnelFailedNotice(why);
      s.startHTTPServer(handler);
    }
  } else {
    s.startHTTPServer(handler);
  }

  console::writeOut(stdout,
                    cli::bannerText(publicURL, s.ngrokKey, s.ngrokDomain, !s.accessKey.empty()));
  if (!notice.empty()) console::writeOut(stderr, cli::errorLine(notice));
  log::line("[HTTP-MCP] Server running at: " + publicURL);

  // Nothing stops the loop: the process ends from outside (Ctrl+C). The loop's log lines are
  // written together, a call's with its answer (one write per line costs more than a call).
  async::LogCollection collectLog(s.io);
  auto work = asio::make_work_guard(s.io);
  for (;;) {
    async::runLoop(s.io, "[HTTP-MCP] Event loop failed");
    s.io.restart();
  }
}

void runHTTPMCPServerWithDomain(int64_t port, std::string host, std::string ngrokKey,
                                std::string ngrokDomain, std::string accessKey) {
  if (port == 0) port = cli::getRandomPort();
  if (host.empty()) host = "localhost";
  log::line("[MCP] Starting HTTP/SSE MCP server on " + host + ":" + std::to_string(port) + "...");
  HTTPMCPServer server = NewHTTPMCPServer(port, host, std::move(ngrokKey), std::move(ngrokDomain),
                                          std::move(accessKey));
  log::line("[MCP] HTTP MCP server initialized, starting...");
  server.Start();
}

}  // namespace kmcp::server
