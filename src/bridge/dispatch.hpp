// Sorting the host's messages, with no I/O: what the dispatcher should do with one frame body.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/types.hpp"
#include "support/result.hpp"

namespace kmcp::bridge {

struct Routed {
  enum class Kind {
    Ignored,             // a host call other than "tasks.completed", or neither call nor response
    Unparsable,          // not a JSON object: `error` is the reader's message
    TaskCompleted,       // `message` is the whole notification
    Response,            // `response` answers one of our requests
    UnparsableResponse,  // had an "id" but does not read as a response: `error`
  };
  Kind kind = Kind::Ignored;
  std::string error;
  boost::json::object message;
  JSONRPCResponse response;
};

Routed sortMessage(std::string_view body);

// The request id a response answers (numbers truncate toward zero), or the type name of an id
// that cannot be one ("string", "bool", "<nil>", ...).
std::variant<int64_t, std::string> requestIDOf(const boost::json::value& id);

// The completion a "tasks.completed" notification carries. Members of the wrong kind count as
// absent; the error is the log line for a notification that names no task.
Result<ScriptTaskResponse> readCompletion(boost::json::object message);

}  // namespace kmcp::bridge
