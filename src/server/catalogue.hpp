// The five script tools as clients see them: input records, each tool's declaration, and the
// script-format guide appended to install_script's content property.
#pragma once

#include <optional>
#include <string>

#include "json/json.hpp"
#include "mcp/tool_spec.hpp"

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

// Each tool declared once: name, description and input members, from which its strict
// decoder (a member the record lacks, or one of the wrong JSON type, fails; null leaves a field
// empty) and its input schema are made.
struct Catalogue {
  mcp::ToolSpec<InstallScriptInput> installScript;
  mcp::ToolSpec<UninstallScriptInput> uninstallScript;
  mcp::ToolSpec<ListScriptsInput> listScripts;
  mcp::ToolSpec<GetScriptInfoInput> getScriptInfo;
  mcp::ToolSpec<RunScriptInput> runScript;
};

// Built on first use.
const Catalogue& catalogue();

// How to write a script the host application accepts: Markdown, CRLF line ends.
const std::string& scriptSyntaxDoc();

}  // namespace kmcp::server
