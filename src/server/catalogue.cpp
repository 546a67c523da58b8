// Tool records, their schemas and descriptions.
#include "server/catalogue.hpp"

#include "json/record.hpp"
#include "mcp/schema.hpp"

namespace kmcp::server {

namespace {

const json::Field<InstallScriptInput> kInstallFields[] = {
    json::textField<InstallScriptInput>("content", &InstallScriptInput::Content),
    json::objectField<InstallScriptInput>("settings", &InstallScriptInput::Settings),
    json::objectField<InstallScriptInput>("settingsSchema", &InstallScriptInput::SettingsSchema),
};
const json::Field<UninstallScriptInput> kUninstallFields[] = {
    json::textField<UninstallScriptInput>("name", &UninstallScriptInput::Name),
};
const json::Field<GetScriptInfoInput> kGetInfoFields[] = {
    json::textField<GetScriptInfoInput>("name", &GetScriptInfoInput::Name),
};
const json::Field<RunScriptInput> kRunFields[] = {
    json::textField<RunScriptInput>("name", &RunScriptInput::Name),
    json::objectField<RunScriptInput>("params", &RunScriptInput::Params),
};

constexpr json::ReadOptions kStrict{.rejectUnknown = true};

using mcp::PropertyType;

}  // namespace

Status decodeInstallScriptInput(const json::value& v, InstallScriptInput& out) {
  return json::readRecord<InstallScriptInput>(v, out, kInstallFields, "InstallScriptInput",
                                              kStrict);
}
Status decodeUninstallScriptInput(const json::value& v, UninstallScriptInput& out) {
  return json::readRecord<UninstallScriptInput>(v, out, kUninstallFields, "UninstallScriptInput",
                                                kStrict);
}
Status decodeGetScriptInfoInput(const json::value& v, GetScriptInfoInput& out) {
  return json::readRecord<GetScriptInfoInput>(v, out, kGetInfoFields, "GetScriptInfoInput",
                                              kStrict);
}
Status decodeRunScriptInput(const json::value& v, RunScriptInput& out) {
  return json::readRecord<RunScriptInput>(v, out, kRunFields, "RunScriptInput", kStrict);
}
Status decodeListScriptsInput(const json::value& v, ListScriptsInput& out) {
  if (!v.is_object()) {
    return Error{"json: cannot unmarshal " + std::string(json::kindName(v)) +
                 " into value of type object"};
  }
  out = v.get_object();
  return {};
}

json::object installScriptSchema() {
  const mcp::RecordProperty props[] = {{"content", PropertyType::String},
                                       {"settings", PropertyType::Object, true},
                                       {"settingsSchema", PropertyType::Object, true}};
  json::object schema = mcp::deriveSchema(props);
  const mcp::PropertyOption options[] = {
      {"content", "The JavaScript/TypeScript content of the script. " + scriptSyntaxDoc(), true},
      {"settings",
       "Optional settings object for the script. These are encrypted and stored with the script "
       "metadata.",
       false},
  };
  mcp::applyOptions(schema, options);
  return schema;
}

json::object uninstallScriptSchema() {
  const mcp::RecordProperty props[] = {{"name", PropertyType::String}};
  json::object schema = mcp::deriveSchema(props);
  const mcp::PropertyOption options[] = {{"name", "The name of the script to uninstall", true}};
  mcp::applyOptions(schema, options);
  return schema;
}

json::object listScriptsSchema() { return mcp::freeFormSchema(); }

json::object getScriptInfoSchema() {
  const mcp::RecordProperty props[] = {{"name", PropertyType::String}};
  json::object schema = mcp::deriveSchema(props);
  const mcp::PropertyOption options[] = {{"name", "The name of the script to get info for", true}};
  mcp::applyOptions(schema, options);
  return schema;
}

json::object runScriptSchema() {
  const mcp::RecordProperty props[] = {{"name", PropertyType::String},
                                       {"params", PropertyType::Object}};
  json::object schema = mcp::deriveSchema(props);
  const mcp::PropertyOption options[] = {
      {"name", "The name of the script to run", true},
      {"params", "The parameters to pass to the script (optional)", false},
  };
  mcp::applyOptions(schema, options);
  return schema;
}

}  // namespace kmcp::server
