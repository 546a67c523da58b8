// Schema derivation for tool inputs.
#include "mcp/schema.hpp"

#include <algorithm>

namespace kmcp::mcp {

namespace {

// The empty schema matches every value, so its negation matches none. As additionalProperties it
// refuses members that are not listed.
json::object nothingMatches() { return json::object{{"not", json::object{}}}; }

}  // namespace

json::object deriveSchema(std::span<const RecordProperty> properties) {
  json::object props;
  json::array required;
  for (const auto& p : properties) {
    if (p.type == PropertyType::String) {
      props[p.name] = json::object{{"type", "string"}};
    } else {
      props[p.name] = json::object{{"type", "object"}, {"additionalProperties", json::object{}}};
    }
    if (!p.omitWhenEmpty) required.emplace_back(p.name);
  }
  json::object schema{{"type", "object"}};
  schema["properties"] = std::move(props);
  // With no required member the key is left out, as in applyOptions, instead of holding an empty
  // list.
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = nothingMatches();
  return schema;
}

json::object freeFormSchema() {
  return json::object{{"type", "object"}, {"additionalProperties", json::object{}}};
}

void applyOptions(json::object& schema, std::span<const PropertyOption> options) {
  for (const auto& option : options) {
    // Looked up again for each option, since adding or erasing "required" below can move the
    // schema's members. A missing key is inserted as null and then turned into an object.
    json::value& props = schema["properties"];
    if (!props.is_object()) props = json::object{};
    json::value& prop = props.get_object()[option.name];
    if (!prop.is_object()) prop = json::object{};
    prop.get_object()["description"] = option.description;

    // Edits a copy; a "required" that is not an array counts as empty and is replaced or erased.
    json::array required;
    if (const json::value* r = schema.if_contains("required"); r != nullptr && r->is_array()) {
      required = r->get_array();
    }
    const auto same = [&](const json::value& v) {
      return v.is_string() && v.get_string() == option.name;
    };
    if (option.required) {
      if (std::none_of(required.begin(), required.end(), same)) required.emplace_back(option.name);
    } else {
      // With ["a","b","a"], making "a" optional leaves ["b"]; making "b" optional too empties the
      // list, and the key goes.
      required.erase(std::remove_if(required.begin(), required.end(), same), required.end());
    }
    if (required.empty()) {
      schema.erase("required");
    } else {
      schema["required"] = std::move(required);
    }
  }
}

}  // namespace kmcp::mcp
