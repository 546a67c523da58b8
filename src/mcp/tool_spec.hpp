// A tool declared once: its name, description and input members, from which both the strict
// argument decoder and the input schema are made; and a binder that ties declared tools to the
// handler methods of one service object.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "mcp/schema.hpp"
#include "mcp/server.hpp"

namespace kmcp::mcp {

// How the schema documents one member after the derivation: its description, and whether it is
// listed as required (added once) or not (every mention removed).
struct MemberDoc {
  std::string description;
  bool required = false;
};

inline MemberDoc requiredMember(std::string description) { return {std::move(description), true}; }
inline MemberDoc optionalMember(std::string description) { return {std::move(description), false}; }

// Whether the record writes a member even when it is empty; one it leaves out is not derived as
// required.
enum class WhenEmpty { Written, Omitted };

// One member of a tool's input record: how it is decoded and how the schema shows it. Without a
// doc the member keeps what the derivation gave it and has no description.
template <class In>
struct InputMember {
  json::Field<In> field;
  RecordProperty property;
  std::optional<MemberDoc> doc;
};

// `name` must outlive the member (a literal).
template <class In>
InputMember<In> textMember(std::string_view name, std::string In::*member,
                           std::optional<MemberDoc> doc = {}) {
  return {
      json::textField<In>(name, member), {std::string(name), PropertyType::String}, std::move(doc)};
}

// A free-form JSON object (string keys, any values).
template <class In>
InputMember<In> objectMember(std::string_view name, std::optional<json::object> In::*member,
                             WhenEmpty whenEmpty, std::optional<MemberDoc> doc = {}) {
  return {json::objectField<In>(name, member),
          {std::string(name), PropertyType::Object, whenEmpty == WhenEmpty::Omitted},
          std::move(doc)};
}

// One tool, with what clients show and assume of it. A record input decodes strictly (a member the
// record lacks fails the call); a tool whose input is json::object takes any object and declares no
// members.
template <class In>
struct ToolSpec {
  static constexpr bool kFreeForm = std::is_same_v<In, json::object>;

  std::string name;
  std::string description;
  // The record's name in decoding errors ("... into value of type RunScriptInput").
  std::string typeName = {};
  std::vector<InputMember<In>> members = {};
  std::string title = {};
  std::optional<ToolAnnotations> annotations = {};

  // The strict decoder of a call's arguments; its message follows "unmarshaling: " in the reply.
  ArgumentDecoder<In> decoder() const {
    if constexpr (kFreeForm) {
      return [](const json::value& arguments, json::object& out) -> Status {
        if (!arguments.is_object()) {
          return Error{"json: cannot unmarshal " + std::string(json::kindName(arguments)) +
                       " into value of type object"};
        }
        out = arguments.get_object();
        return {};
      };
    } else {
      std::vector<json::Field<In>> fields;
      fields.reserve(members.size());
      for (const auto& m : members) fields.push_back(m.field);
      return
          [fields = std::move(fields), typeName = typeName](const json::value& arguments, In& out) {
            return json::readRecord<In>(arguments, out, fields, typeName, {.rejectUnknown = true});
          };
    }
  }

  // Derived from the members, then each member's doc applied in member order.
  json::object inputSchema() const {
    if constexpr (kFreeForm) {
      return freeFormSchema();
    } else {
      std::vector<RecordProperty> properties;
      std::vector<PropertyOption> options;
      for (const auto& m : members) {
        properties.push_back(m.property);
        if (m.doc) options.push_back({m.property.name, m.doc->description, m.doc->required});
      }
      json::object schema = deriveSchema(properties);
      applyOptions(schema, options);
      return schema;
    }
  }

  ToolInfo info() const { return {name, description, inputSchema(), title, annotations}; }
};

// Collects tools bound to the handler methods of one service object, which must outlive them:
//   ToolBinder<Service> tools(*this, admit);
//   tools.bind(someTool, &Service::handleSomeTool);
//   server.addTools(tools.take());
template <class Service>
class ToolBinder {
 public:
  template <class In>
  using Handler = boost::asio::awaitable<CallToolResult> (Service::*)(SessionPtr,
                                                                      CallToolParams<In>);
  // Runs first in every call, once its arguments are decoded; an answer it gives ends the call
  // without the handler.
  using Admission = std::function<std::optional<CallToolResult>(const SessionPtr& session)>;

  explicit ToolBinder(Service& service, Admission admit = {})
      : service_(&service), admit_(std::move(admit)) {}

  template <class In>
  void bind(const ToolSpec<In>& spec, Handler<In> handler) {
    // The handler is a member coroutine taking its parameters by value: nothing here dangles
    // while a call waits.
    tools_.push_back(makeTool<In>(
        spec.info(), spec.decoder(),
        [service = service_, handler, admit = admit_](SessionPtr session, CallToolParams<In> params)
            -> boost::asio::awaitable<CallToolResult> {
          if (admit) {
            if (std::optional<CallToolResult> answer = admit(session)) {
              return answered(std::move(*answer));
            }
          }
          return (service->*handler)(std::move(session), std::move(params));
        }));
  }

  std::vector<Tool> take() { return std::move(tools_); }

 private:
  static boost::asio::awaitable<CallToolResult> answered(CallToolResult result) {
    co_return result;
  }

  Service* service_;
  Admission admit_;
  std::vector<Tool> tools_;
};

}  // namespace kmcp::mcp
