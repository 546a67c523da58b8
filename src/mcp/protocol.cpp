// JSON-RPC 2.0 message classification and reply writing.
#include "mcp/protocol.hpp"

#include <cmath>

namespace kmcp::mcp {

namespace {

// Ids are echoed exactly; a whole number written as 3.0 is still id 3.
std::optional<json::value> normaliseId(const json::value& id) {
  if (id.is_string() || id.is_int64()) return id;
  // A larger unsigned id falls through to the refusal at the end, since a request's id is kept as
  // a string or an int64.
  if (id.is_uint64() && id.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return json::value(static_cast<std::int64_t>(id.get_uint64()));
  }
  if (id.is_double()) {
    const double d = id.get_double();
    // The bound lies just under 2^63 (about 9.223e18), so the cast cannot overflow, which would be
    // undefined. 3.0 becomes 3; 3.5 and NaN fail the equality; infinity passes it but fails the
    // bound.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18)
      return json::value(static_cast<std::int64_t>(d));
  }
  return std::nullopt;
}

// The kind keeps its default, Invalid, and the id stays null.
Message invalid(std::string problem) {
  Message m;
  m.problem = std::move(problem);
  return m;
}

// Writes null for whatever is neither an int64 nor a string; callers pass nullptr when the
// request's id is not known.
void writeId(json::Writer& w, const json::value& id) {
  if (id.is_int64()) {
    w.integer(id.get_int64());
  } else if (id.is_string()) {
    w.string(id.get_string());
  } else {
    w.null();
  }
}

}  // namespace

Message classify(const json::value& v, bool withParams) {
  if (!v.is_object()) return invalid("message is not an object");
  const json::object& o = v.get_object();
  const json::value* version = o.if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_string() != "2.0") {
    return invalid("jsonrpc must be \"2.0\"");
  }
  const json::value* method = o.if_contains("method");
  const json::value* id = o.if_contains("id");
  if (method == nullptr) {
    if (id != nullptr && (o.contains("result") || o.contains("error"))) {
      Message m;
      m.kind = MessageKind::Response;
      // Copied as it is, without normaliseId: Session::handle drops responses, so this id is never
      // written back.
      m.id = *id;
      return m;
    }
    return invalid("message has no method");
  }
  if (!method->is_string() || method->get_string().empty()) {
    return invalid("method must be a non-empty string");
  }
  Message m;
  m.method = std::string(method->get_string());
  if (const json::value* params = o.if_contains("params"); params != nullptr) {
    // Checked for notifications too, and whatever withParams says. A null is accepted and treated
    // as absent, so m.params stays empty.
    if (!params->is_object() && !params->is_array() && !params->is_null()) {
      return invalid("params must be an object or an array");
    }
    if (!params->is_null() && withParams) m.params = *params;
  }
  // Only a missing id makes a notification. An explicit "id":null goes on to normaliseId, which
  // refuses it, and the message is invalid.
  if (id == nullptr) {
    m.kind = MessageKind::Notification;
    return m;
  }
  auto normal = normaliseId(*id);
  if (!normal) return invalid("id must be a string or an integer");
  m.kind = MessageKind::Request;
  m.id = std::move(*normal);
  return m;
}

bool isDecodable(const json::value& v) {
  if (v.is_array()) {
    const json::array& batch = v.get_array();
    if (batch.empty()) return false;
    // One bad item fails the whole batch. A nested array fails as well, because classify accepts
    // nothing but objects.
    for (const auto& item : batch) {
      if (classify(item, false).kind == MessageKind::Invalid) return false;
    }
    return true;
  }
  return classify(v, false).kind != MessageKind::Invalid;
}

Message classify(json::value&& v) {
  // The named v binds to the const overload, and false keeps it from copying params. Both kinds
  // tested next imply that v is an object, so get_object() below cannot fail.
  Message m = classify(v, false);
  if (m.kind == MessageKind::Request || m.kind == MessageKind::Notification) {
    json::value* params = v.get_object().if_contains("params");
    if (params != nullptr && !params->is_null()) m.params = std::move(*params);
  }
  return m;
}

std::string writeResult(const json::value& id, std::string_view resultJson) {
  json::Writer w = beginResult(id);
  // The text goes in unchecked, so resultJson must already be one complete JSON value. The
  // endObject() closes the object that beginResult opened.
  w.raw(resultJson).endObject();
  return w.take();
}

json::Writer beginResult(const json::value& id) {
  json::Writer w;
  w.beginObject().key("jsonrpc").string("2.0").key("id");
  writeId(w, id);
  w.key("result");
  return w;
}

std::string writeError(const json::value& id, int code, std::string_view message) {
  json::Writer w;
  w.beginObject().key("jsonrpc").string("2.0").key("id");
  writeId(w, id);
  w.key("error").beginObject().key("code").integer(code).key("message").string(message);
  w.endObject().endObject();
  return w.take();
}

std::string writeNotification(std::string_view method, std::string_view paramsJson) {
  json::Writer w;
  w.beginObject().key("jsonrpc").string("2.0").key("method").string(method);
  // Inserted as it stands, so paramsJson must be valid JSON.
  if (!paramsJson.empty()) w.key("params").raw(paramsJson);
  w.endObject();
  return w.take();
}

}  // namespace kmcp::mcp
