// Writing and reading the bridge records.
#include "bridge/types.hpp"

#include <array>

#include "json/json.hpp"
#include "json/record.hpp"

namespace kmcp::bridge {

namespace j = kmcp::json;

Result<std::string> writeRequest(int64_t id, std::string_view method,
                                 const std::optional<boost::json::value>& params) {
  j::Writer w;
  w.beginObject().key("jsonrpc").string("2.0").key("id").integer(id).key("method").string(method);
  if (params) w.key("params").tree(*params);
  w.endObject();
  return w.take();
}

std::string writeTaskSubmit(int64_t id, const ScriptTaskRequest& task) {
  j::Writer w;
  w.beginObject().key("jsonrpc").string("2.0").key("id").integer(id);
  w.key("method").string("tasks.submit").key("params").beginObject();
  w.key("id").string(task.ID).key("input");
  if (task.Input) {
    w.tree(*task.Input);
  } else {
    w.null();
  }
  w.key("name").string(task.Name).key("source").string("mcp").key("type").string(task.Type);
  w.endObject().endObject();
  return w.take();
}

std::string writeScriptResponse(const ScriptResponse& s) {
  j::Writer w;
  w.beginObject();
  w.key("name").string(s.Name);
  w.key("description").string(s.Description);
  w.key("type").string(s.Type);
  w.key("status").string(s.Status);
  if (!s.Version.empty()) w.key("version").string(s.Version);
  if (s.InputSchema && !s.InputSchema->empty()) w.key("inputSchema").tree(*s.InputSchema);
  if (!s.CreatedAt.empty()) w.key("createdAt").string(s.CreatedAt);
  if (!s.LastRunAt.empty()) w.key("lastRunAt").string(s.LastRunAt);
  w.endObject();
  return w.take();
}

namespace {

const std::array<j::Field<JSONRPCError>, 3> kErrorFields = {
    j::int64Field<JSONRPCError>("code", &JSONRPCError::Code),
    j::textField<JSONRPCError>("message", &JSONRPCError::Message),
    j::anyField<JSONRPCError>("data", &JSONRPCError::Data),
};

const std::array<j::Field<JSONRPCResponse>, 4> kResponseFields = {
    j::textField<JSONRPCResponse>("jsonrpc", &JSONRPCResponse::JSONRPC),
    j::Field<JSONRPCResponse>{
        "id",
        [](JSONRPCResponse& r, const boost::json::value& v, const std::string&) -> Status {
          r.ID = v;
          return {};
        }},
    j::anyField<JSONRPCResponse>("result", &JSONRPCResponse::Result),
    j::recordField<JSONRPCResponse, JSONRPCError>("error", &JSONRPCResponse::Error, kErrorFields,
                                                  "JSONRPCError"),
};

const std::array<j::Field<ScriptResponse>, 8> kScriptFields = {
    j::textField<ScriptResponse>("name", &ScriptResponse::Name),
    j::textField<ScriptResponse>("description", &ScriptResponse::Description),
    j::textField<ScriptResponse>("type", &ScriptResponse::Type),
    j::textField<ScriptResponse>("status", &ScriptResponse::Status),
    j::textField<ScriptResponse>("version", &ScriptResponse::Version),
    j::objectField<ScriptResponse>("inputSchema", &ScriptResponse::InputSchema),
    j::textField<ScriptResponse>("createdAt", &ScriptResponse::CreatedAt),
    j::textField<ScriptResponse>("lastRunAt", &ScriptResponse::LastRunAt),
};

const std::array<j::Field<ScriptsListResponse>, 1> kListFields = {
    j::listField<ScriptsListResponse, ScriptResponse>("scripts", &ScriptsListResponse::Scripts,
                                                      kScriptFields, "ScriptResponse"),
};

template <class R, size_t N>
Result<R> read(const boost::json::value& v, const std::array<j::Field<R>, N>& fields,
               std::string_view typeName) {
  R out{};
  if (Status s = j::readRecord<R>(v, out, fields, typeName); !s) return s.error();
  return out;
}

}  // namespace

Result<JSONRPCResponse> readJSONRPCResponse(const boost::json::value& v) {
  return read(v, kResponseFields, "JSONRPCResponse");
}

Result<ScriptResponse> readScriptResponse(const boost::json::value& v) {
  return read(v, kScriptFields, "ScriptResponse");
}

Result<ScriptsListResponse> readScriptsListResponse(const boost::json::value& v) {
  return read(v, kListFields, "ScriptsListResponse");
}

}  // namespace kmcp::bridge
