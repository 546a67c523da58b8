// Input schemas of tools: derived from a record's members, then adjusted by per-property options.
#pragma once

#include <span>
#include <string>

#include "json/json.hpp"

namespace kmcp::mcp {

enum class PropertyType { String, Object };

// One member of an input record as the schema sees it.
struct RecordProperty {
  std::string name;
  PropertyType type;
  // The record leaves this member out of its JSON when absent, so it is not required.
  bool omitWhenEmpty = false;
};

// {"type":"object","properties":{...},"required":[...],"additionalProperties":{"not":{}}}:
// strings as {"type":"string"}, free-form objects as {"type":"object","additionalProperties":{}},
// every member required unless it is left out when empty.
json::object deriveSchema(std::span<const RecordProperty> properties);

// {"type":"object","additionalProperties":{}}: any members accepted.
json::object freeFormSchema();

// Sets a property's description (creating an empty property schema when missing), then adds
// the name to "required" (once) or removes every occurrence of it.
struct PropertyOption {
  std::string name;
  std::string description;
  bool required = false;
};
void applyOptions(json::object& schema, std::span<const PropertyOption> options);

}  // namespace kmcp::mcp
