// Message sorting for the dispatcher.
#include "bridge/dispatch.hpp"

#include <cmath>
#include <limits>

#include "json/json.hpp"
#include "json/record.hpp"

namespace kmcp::bridge {

// Tests run from the outside in: parse, null, object, "method", then "id". A string "method" is
// tested before "id", so a host call that carries an id is never taken for an answer to one of our
// requests. A "method" of another kind is passed over and the id decides.
Routed sortMessage(std::string_view body) {
  Routed out;
  auto parsed = json::parseMessage(body);
  if (!parsed) {
    out.kind = Routed::Kind::Unparsable;
    out.error = parsed.error().message;
    return out;
  }
  if (parsed->is_null()) return out;  // an empty message: nothing to act on
  if (!parsed->is_object()) {
    out.kind = Routed::Kind::Unparsable;
    out.error = "json: cannot unmarshal " + std::string(json::kindName(*parsed)) +
                " into value of type map[string]interface {}";
    return out;
  }
  boost::json::object& msg = parsed->get_object();
  if (const auto* method = msg.if_contains("method"); method && method->is_string()) {
    if (method->get_string() == "tasks.completed") {
      // Made from the message, so that it keeps the message's storage: assigned to the default
      // member, the whole tree would be copied.
      return Routed{Routed::Kind::TaskCompleted, {}, boost::json::object(std::move(msg)), {}};
    }
    // `out` still has its default kind, Ignored.
    return out;
  }
  if (!msg.contains("id")) return out;
  auto response = readJSONRPCResponse(*parsed);
  if (!response) {
    out.kind = Routed::Kind::UnparsableResponse;
    out.error = response.error().message;
    return out;
  }
  out.kind = Routed::Kind::Response;
  out.response = std::move(*response);
  return out;
}

// Only numbers give the integer alternative. The string alternative holds a type name for the log,
// not the id's own text: the id "7" gives "string", so a quoted number matches no call.
std::variant<int64_t, std::string> requestIDOf(const boost::json::value& id) {
  switch (id.kind()) {
    case boost::json::kind::int64:
      return id.get_int64();
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
      // Both bounds are powers of two that a double holds exactly. 2^63 is refused because int64_t
      // ends one below it, while -2^63 still fits.
      const double d = json::toDouble(id);
      // Out of range has no meaningful id; the most negative one never matches a request.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
      // The range test above keeps this cast defined; 7.9 gives 7 and -7.9 gives -7.
      return static_cast<int64_t>(d);
    }
    case boost::json::kind::string:
      return std::string("string");
    case boost::json::kind::bool_:
      return std::string("bool");
    case boost::json::kind::null:
      return std::string("<nil>");
    case boost::json::kind::array:
      return std::string("[]interface {}");
    case boost::json::kind::object:
      return std::string("map[string]interface {}");
  }
  return std::string("<nil>");
}

// Takes the message by value so that the output object can be moved out of it rather than copied.
// Only a string "id" is required. An empty "error" string counts as no error.
Result<ScriptTaskResponse> readCompletion(boost::json::object message) {
  auto* params = message.if_contains("params");
  if (!params || !params->is_object()) return Error{"[UDS] Invalid notification params"};
  boost::json::object& p = params->get_object();
  const auto* id = p.if_contains("id");
  if (!id || !id->is_string()) return Error{"[UDS] Missing task ID in notification"};
  ScriptTaskResponse out;
  out.ID = std::string(id->get_string());
  if (const auto* v = p.if_contains("status"); v && v->is_string()) out.Status = v->get_string();
  if (auto* v = p.if_contains("output"); v && v->is_object())
    out.Output = std::move(v->get_object());
  if (const auto* v = p.if_contains("error"); v && v->is_string() && !v->get_string().empty())
    out.Error = ErrorInfo{std::string(v->get_string())};
  return out;
}

}  // namespace kmcp::bridge
