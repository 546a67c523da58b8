// The one client of the host application's pipe: lazy connection, calls, tasks, script requests.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/pipe.hpp"
#include "bridge/types.hpp"
#include "launcher/electron_launcher.hpp"
#include "support/result.hpp"

namespace kmcp::bridge {

// Fixed limits of the product; tests shorten them through the constructor.
struct Timeouts {
  std::chrono::milliseconds response{std::chrono::seconds(30)};  // a call's response
  std::chrono::milliseconds task{std::chrono::seconds(300)};     // completion after the ack
  launcher::LaunchTimeouts launch;  // the pipe probes after starting the host
  BusyWait busy;                    // opening while every instance of the pipe is busy
};

// Concurrency contract: every operation runs on the executor's thread, which must be a
// single-threaded io_context (or a strand); the tables and the connection are touched only
// there, so they need no locks. Any number of operations may be in flight at once. Connection
// set-up is serialised: concurrent first callers wait for one attempt and share its connection.
// The object must outlive every operation started on it (the product keeps it for the life of
// the process); destroy it on the loop thread or after the loop has stopped.
class UDSClient {
 public:
  explicit UDSClient(boost::asio::any_io_executor executor, Timeouts timeouts = {});
  ~UDSClient();
  UDSClient(const UDSClient&) = delete;
  UDSClient& operator=(const UDSClient&) = delete;

  // Connects when not connected, starting the host application if its pipe is absent.
  boost::asio::awaitable<Status> EnsureConnected();

  // One JSON-RPC request; the response's "result" (nullopt for a success without one).
  boost::asio::awaitable<Result<std::optional<boost::json::value>>> Call(
      std::string method, std::optional<boost::json::value> params);

  // Submits a task and waits for its "tasks.completed" notification. A task that failed in
  // the host is a success here whose response carries Error.
  boost::asio::awaitable<Result<ScriptTaskResponse>> ExecuteTask(ScriptTaskRequest task);

  boost::asio::awaitable<Result<std::vector<ScriptResponse>>> GetAllScripts(std::string sortBy,
                                                                            bool desc);
  boost::asio::awaitable<Result<ScriptResponse>> GetScriptInfo(std::string name);
  // Installs through a system task; returns the task's output (nullopt when it sent none).
  boost::asio::awaitable<Result<std::optional<boost::json::object>>> InstallScriptRawWithMetadata(
      std::string content, std::optional<boost::json::object> settings,
      std::optional<boost::json::object> settingsSchema, std::string instanceID);
  // Not offered by the host bridge: always fails, touches nothing.
  Status UninstallScript(const std::string& name);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kmcp::bridge
