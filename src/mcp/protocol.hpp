// JSON-RPC 2.0 message forms of the MCP engine: classifying incoming values, writing replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace kmcp::mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

enum class MessageKind {
  Request,       // has a method and an id: answered
  Notification,  // has a method, no id: never answered
  Response,      // no method, has an id: a reply to us (this server sends no requests)
  Invalid,       // anything else
};

struct Message {
  MessageKind kind = MessageKind::Invalid;
  json::value id;  // a string or an int64; null for notifications and invalid messages
  std::string method;
  std::optional<json::value> params;
  // Why an invalid message is invalid.
  std::string problem;
};

// Sorts one incoming value. Requests need "jsonrpc":"2.0", a non-empty text method, an id that
// is a text or a whole number, and params (when present) that are an object or an array.
// Without withParams, params are checked but not copied into the result (for callers that
// need only the kind or the method: params may be megabytes).
Message classify(const json::value& v, bool withParams = true);
// The same, taking params out of v instead of copying them.
Message classify(json::value&& v);

// notifications/cancelled: taken ahead of the requests it may name.
inline bool isCancellation(const Message& m) {
  return m.kind == MessageKind::Notification && m.method == "notifications/cancelled";
}

// True when v is one well-formed message or a non-empty array of them: the stdio transport
// ends the session on anything else, as on input that is not JSON at all.
bool isDecodable(const json::value& v);

// {"jsonrpc":"2.0","id":id,"result":<resultJson>}
std::string writeResult(const json::value& id, std::string_view resultJson);
// The same written in place: the writer stands where the result goes; the caller writes the
// result and then ends the message with endObject(). A large result is not copied twice.
json::Writer beginResult(const json::value& id);
// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}
std::string writeError(const json::value& id, int code, std::string_view message);
// {"jsonrpc":"2.0","method":method,"params":<paramsJson>} (params left out when empty)
std::string writeNotification(std::string_view method, std::string_view paramsJson = {});

}  // namespace kmcp::mcp
