// The host pipe's wire protocol: length-prefixed frames and the JSON-RPC records they carry.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace kmcp::bridge {

// ---- Frames: a 4-byte big-endian body length, then the body. ----

// The largest body this side accepts. The header allows almost 4 GiB; a peer announcing more
// than this is treated as a broken connection rather than an allocation we cannot afford.
inline constexpr uint32_t kMaxFrameBody = 256u * 1024 * 1024;

// The whole frame (header and body) for one body.
std::string encodeFrame(std::string_view body);

// Incremental frame reader with no I/O: feed bytes as they arrive, take whole bodies out.
class FrameDecoder {
 public:
  // Consumes the bytes. Fails (and stays failed) when a header announces more than the cap;
  // frames completed before the bad header remain available.
  Status feed(std::string_view bytes);
  // The next complete body, if any.
  std::optional<std::string> next();
  // True while part of a frame has arrived without the rest.
  bool midFrame() const { return headerHave_ > 0 || bodyActive_; }
  // True while a header, or a body, has begun without its rest: an end of stream now cuts it
  // short (an "unexpected EOF"). After a whole header and before the first body byte the
  // stream ends between two reads (an "EOF"), as it does between frames.
  bool partBegun() const { return headerHave_ > 0 || (bodyActive_ && !body_.empty()); }

 private:
  unsigned char header_[4] = {};
  size_t headerHave_ = 0;
  bool bodyActive_ = false;
  size_t bodyWant_ = 0;
  std::string body_;
  std::deque<std::string> ready_;
  std::optional<Error> failed_;
};

// ---- Records. ----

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

// What a caller hands to ExecuteTask; copied into the "tasks.submit" params.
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

// A script as tool output: name, description, type and status always; version, inputSchema,
// createdAt and lastRunAt only when not empty.
std::string writeScriptResponse(const ScriptResponse& script);

// Typed reading with the host's rules: exact member name first, else any letter case; unknown
// members ignored; null or missing leaves the field empty; a wrong JSON type fails the record.
Result<JSONRPCResponse> readJSONRPCResponse(const boost::json::value& v);
Result<ScriptResponse> readScriptResponse(const boost::json::value& v);
Result<ScriptsListResponse> readScriptsListResponse(const boost::json::value& v);

}  // namespace kmcp::bridge
