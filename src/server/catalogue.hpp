// The five script tools as clients see them: input records, their decoding, schemas and
// descriptions, and the script-format guide appended to install_script's content property.
#pragma once

#include <optional>
#include <string>

#include "json/json.hpp"
#include "mcp/server.hpp"
#include "support/result.hpp"

namespace kmcp::server {

struct InstallScriptInput {
  std::string Content;
  std::optional<json::object> Settings;
  std::optional<json::object> SettingsSchema;
};

struct UninstallScriptInput {
  std::string Name;
};

struct GetScriptInfoInput {
  std::string Name;
};

struct RunScriptInput {
  std::string Name;
  std::optional<json::object> Params;
};

// list_scripts takes any object and ignores it.
using ListScriptsInput = json::object;

// Strict decoding of tool arguments: a member the record lacks, or one of the wrong JSON type,
// fails; null leaves a field empty.
Status decodeInstallScriptInput(const json::value& v, InstallScriptInput& out);
Status decodeUninstallScriptInput(const json::value& v, UninstallScriptInput& out);
Status decodeGetScriptInfoInput(const json::value& v, GetScriptInfoInput& out);
Status decodeRunScriptInput(const json::value& v, RunScriptInput& out);
Status decodeListScriptsInput(const json::value& v, ListScriptsInput& out);

// Tool names and descriptions, and their input schemas (derived, then options applied).
struct ToolText {
  const char* name;
  const char* description;
};
inline constexpr ToolText kInstallScript{"install_script",
                                         "Install a new script. Returns the script name and its "
                                         "input schema so you can run it immediately."};
inline constexpr ToolText kUninstallScript{"uninstall_script",
                                           "Uninstall an existing script by name"};
inline constexpr ToolText kListScripts{"list_scripts",
                                       "List all installed scripts with their descriptions. Use "
                                       "this to discover available functionality."};
inline constexpr ToolText kGetScriptInfo{
    "get_script_info",
    "Get detailed information about a script, including its input parameters schema."};
inline constexpr ToolText kRunScript{"run_script",
                                     "Run an installed script by name with parameters. Use "
                                     "list_scripts to find names and get_script_info "
                                     "to find required parameters."};

json::object installScriptSchema();
json::object uninstallScriptSchema();
json::object listScriptsSchema();
json::object getScriptInfoSchema();
json::object runScriptSchema();

// How to write a script the host application accepts: Markdown, CRLF line ends.
const std::string& scriptSyntaxDoc();

}  // namespace kmcp::server
