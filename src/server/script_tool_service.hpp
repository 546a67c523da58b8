// The script-tool service shared by the stdio and HTTP servers: the MCP server object with the
// five tools, the bridge client, session bookkeeping and the handlers, written once and
// parameterised by the log tag ("[MCP]" or "[HTTP-MCP]").
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "bridge/uds_client.hpp"
#include "mcp/server.hpp"
#include "server/catalogue.hpp"

namespace kmcp::server {

// Runs on the program's single loop thread, like the engine and the bridge it uses.
class ScriptToolService {
 public:
  // Builds the MCP server object (the program's name and version), takes the bridge client (the
  // product passes a new, unconnected one; null only in tests), logs the client and instance id
  // lines and registers the five tools. A refused registration ends the process.
  ScriptToolService(std::string logTag, boost::asio::any_io_executor executor,
                    std::unique_ptr<bridge::UDSClient> udsClient);
  // Sessions that close later (their transport outlives the service) no longer reach it.
  ~ScriptToolService();
  ScriptToolService(const ScriptToolService&) = delete;
  ScriptToolService& operator=(const ScriptToolService&) = delete;

  mcp::Server& mcpServer() { return server; }
  const std::string& instanceId() const { return instanceID; }
  // How many distinct sessions open now have called a tool (tests).
  size_t trackedSessionCount() const;

  void registerStaticTools();

  // The tools' handlers. They are reached through the binding of registerStaticTools, which has
  // already recorded the session and answered for a missing bridge client.
  boost::asio::awaitable<mcp::CallToolResult> handleInstallScript(
      mcp::SessionPtr session, mcp::CallToolParams<InstallScriptInput> params);
  boost::asio::awaitable<mcp::CallToolResult> handleUninstallScript(
      mcp::SessionPtr session, mcp::CallToolParams<UninstallScriptInput> params);
  boost::asio::awaitable<mcp::CallToolResult> handleListScripts(
      mcp::SessionPtr session, mcp::CallToolParams<ListScriptsInput> params);
  boost::asio::awaitable<mcp::CallToolResult> handleGetScriptInfo(
      mcp::SessionPtr session, mcp::CallToolParams<GetScriptInfoInput> params);
  boost::asio::awaitable<mcp::CallToolResult> handleRunScript(
      mcp::SessionPtr session, mcp::CallToolParams<RunScriptInput> params);

  void trackSession(const mcp::SessionPtr& session);
  void notifyToolsListChanged();

 private:
  boost::asio::awaitable<mcp::CallToolResult> handleScriptExecution(
      mcp::SessionPtr session, mcp::CallToolParams<json::object> executionParams,
      std::string scriptName);
  std::string newTaskId(const std::string& scriptName);
  void logLine(std::string_view message) const;

  std::string logTag;
  mcp::Server server;
  std::unique_ptr<bridge::UDSClient> udsClient;
  // The sessions that have called a tool: a record only, which keeps none of them alive. An
  // entry goes when its session closes (an HTTP server meets sessions without end).
  std::map<const mcp::Session*, std::weak_ptr<mcp::Session>> sessions;
  // The loop is single-threaded, so this is never contended; it keeps trackSession safe should a
  // handler ever run elsewhere.
  mutable std::shared_mutex sessionsMu;
  std::string instanceID;
};

// Formats a failure text: {"error": "<message>"}, the message with '"', '\\' and control
// characters escaped as in JSON and every other byte as it is.
std::string errorText(const std::string& message);

}  // namespace kmcp::server
