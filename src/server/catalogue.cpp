// The five tool declarations: names, descriptions, input members and their schema docs.
#include "server/catalogue.hpp"

namespace kmcp::server {

using mcp::objectMember;
using mcp::optionalMember;
using mcp::requiredMember;
using mcp::textMember;
using mcp::WhenEmpty;

namespace {

// Every hint is set: the protocol's defaults for unsaid ones (destructive, open-world) would
// mislead. The tools reach only the host application's own script store, except run_script,
// whose scripts may reach the network.
constexpr mcp::ToolAnnotations kReadsScripts{
    .readOnlyHint = true, .destructiveHint = false, .idempotentHint = true, .openWorldHint = false};

}  // namespace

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
               },
           .title = "Install Script",
           // It adds a script and destroys none: a script's name comes from its own metadata,
           // and installing one whose name is taken stores it beside the older one, which then
           // no longer answers to that name (lookups find the newest). Installing twice is not
           // without effect (two scripts, two list-changed notices).
           .annotations = mcp::ToolAnnotations{.readOnlyHint = false,
                                               .destructiveHint = false,
                                               .idempotentHint = false,
                                               .openWorldHint = false}},
      .uninstallScript = {.name = "uninstall_script",
                          .description = "Uninstall an existing script by name",
                          .typeName = "UninstallScriptInput",
                          .members = {textMember(
                              "name", &UninstallScriptInput::Name,
                              requiredMember("The name of the script to uninstall"))},
                          .title = "Uninstall Script",
                          .annotations = mcp::ToolAnnotations{.readOnlyHint = false,
                                                              .destructiveHint = true,
                                                              .idempotentHint = true,
                                                              .openWorldHint = false}},
      .listScripts = {.name = "list_scripts",
                      .description = "List all installed scripts with their descriptions. Use "
                                     "this to discover available functionality.",
                      .title = "List Scripts",
                      .annotations = kReadsScripts},
      .getScriptInfo = {.name = "get_script_info",
                        .description = "Get detailed information about a script, including its "
                                       "input parameters schema.",
                        .typeName = "GetScriptInfoInput",
                        .members = {textMember(
                            "name", &GetScriptInfoInput::Name,
                            requiredMember("The name of the script to get info for"))},
                        .title = "Get Script Info",
                        .annotations = kReadsScripts},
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
               },
           .title = "Run Script",
           // Scripts may change anything they can reach, the network included.
           .annotations = mcp::ToolAnnotations{.readOnlyHint = false,
                                               .destructiveHint = true,
                                               .idempotentHint = false,
                                               .openWorldHint = true}},
  };
  return tools;
}

}  // namespace kmcp::server
