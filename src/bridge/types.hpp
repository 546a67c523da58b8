// The JSON-RPC records the host pipe's frames carry, and their writing and typed reading.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace kmcp::bridge {

struct JSONRPCError {
  int64_t Code = 0;
  std::string Message;
  std::optional<boost::json::value> Data;
};

struct JSONRPCResponse {
  std::string JSONRPC;
  boost::json::value ID;                     // null when missing
  std::optional<boost::json::value> Result;  // absent when missing or null
  std::optional<JSONRPCError> Error;
};

struct ScriptResponse {
  std::string Name;
  std::string Description;
  std::string Type;
  std::string Status;
  std::string Version;
  std::optional<boost::json::object> InputSchema;
  std::string CreatedAt;
  std::string LastRunAt;
};

struct ScriptsListResponse {
  std::vector<ScriptResponse> Scripts;
};

// What a caller hands to ExecuteTask; written as the "tasks.submit" params.
struct ScriptTaskRequest {
  std::string ID;
  std::string Name;
  std::string Type;
  std::optional<boost::json::object> Input;
};

struct ErrorInfo {
  std::string Message;
};

// The outcome of a task, built from its "tasks.completed" notification.
struct ScriptTaskResponse {
  std::string ID;
  std::string Status;
  std::optional<boost::json::object> Output;
  std::optional<ErrorInfo> Error;
};

// The request body: {"jsonrpc":"2.0","id":id,"method":...,"params":...} with params' keys
// sorted and "<", ">", "&" escaped; params are left out when absent.
Result<std::string> writeRequest(int64_t id, std::string_view method,
                                 const std::optional<boost::json::value>& params);

// The "tasks.submit" request for a task: params {"id","input","name","source":"mcp","type"},
// as writeRequest writes them from a tree (input null when absent), without building one.
std::string writeTaskSubmit(int64_t id, const ScriptTaskRequest& task);

// A script as tool output: name, description, type and status always; version, inputSchema,
// createdAt and lastRunAt only when not empty.
std::string writeScriptResponse(const ScriptResponse& script);

// Typed reading with the host's rules: exact member name first, else any letter case; unknown
// members ignored; null or missing leaves the field empty; a wrong JSON type fails the record.
Result<JSONRPCResponse> readJSONRPCResponse(const boost::json::value& v);
Result<ScriptResponse> readScriptResponse(const boost::json::value& v);
Result<ScriptsListResponse> readScriptsListResponse(const boost::json::value& v);

}  // namespace kmcp::bridge
