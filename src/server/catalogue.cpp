// The five tool declarations: names, descriptions, input members and their schema docs.
#include "server/catalogue.hpp"

namespace kmcp::server {

using mcp::objectMember;
using mcp::optionalMember;
using mcp::requiredMember;
using mcp::textMember;
using mcp::WhenEmpty;

const Catalogue& catalogue() {
  static const Catalogue tools{
      .installScript =
          {.name = "install_script",
           .description = "Install a new script. Returns the script name and its input schema so "
                          "you can run it immediately.",
           .typeName = "InstallScriptInput",
           .members =
               {
                   textMember("content", &InstallScriptInput::Content,
                              requiredMember("The JavaScript/TypeScript content of the script. " +
                                             scriptSyntaxDoc())),
                   objectMember("settings", &InstallScriptInput::Settings, WhenEmpty::Omitted,
                                optionalMember("Optional settings object for the script. These "
                                               "are encrypted and stored with the script "
                                               "metadata.")),
                   objectMember("settingsSchema", &InstallScriptInput::SettingsSchema,
                                WhenEmpty::Omitted),
               }},
      .uninstallScript = {.name = "uninstall_script",
                          .description = "Uninstall an existing script by name",
                          .typeName = "UninstallScriptInput",
                          .members = {textMember(
                              "name", &UninstallScriptInput::Name,
                              requiredMember("The name of the script to uninstall"))}},
      .listScripts = {.name = "list_scripts",
                      .description = "List all installed scripts with their descriptions. Use "
                                     "this to discover available functionality."},
      .getScriptInfo = {.name = "get_script_info",
                        .description = "Get detailed information about a script, including its "
                                       "input parameters schema.",
                        .typeName = "GetScriptInfoInput",
                        .members = {textMember(
                            "name", &GetScriptInfoInput::Name,
                            requiredMember("The name of the script to get info for"))}},
      .runScript =
          {.name = "run_script",
           .description = "Run an installed script by name with parameters. Use list_scripts to "
                          "find names and get_script_info to find required parameters.",
           .typeName = "RunScriptInput",
           .members =
               {
                   textMember("name", &RunScriptInput::Name,
                              requiredMember("The name of the script to run")),
                   // Written even when absent, so derived as required; its doc takes it out.
                   objectMember("params", &RunScriptInput::Params, WhenEmpty::Written,
                                optionalMember("The parameters to pass to the script (optional)")),
               }},
  };
  return tools;
}

}  // namespace kmcp::server
