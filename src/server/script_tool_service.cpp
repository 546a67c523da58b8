// The five tool handlers and session bookkeeping, shared by both server classes.
#include "server/script_tool_service.hpp"

#include <charconv>
#include <mutex>
#include <tuple>

#include "bridge/types.hpp"
#include "cli/program.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

namespace kmcp::server {

namespace asio = boost::asio;
using mcp::CallToolResult;

namespace {

// These texts go to the client through failure(), which wraps them as {"error": "..."}, so they
// are part of what a client sees and may match on.
constexpr const char* kNoClient = "UDS client not initialized";
constexpr const char* kContentRequired = "content parameter is required and must be a string";
constexpr const char* kNameRequired = "name parameter is required and must be a string";
constexpr const char* kInstalled =
    "Script installed successfully. You can now run it using run_script.";

// Every failed call in this file ends here. The true argument sets the result apart from the
// successful ones, which leave it out, so a client need not parse the text to tell them apart.
CallToolResult failure(const std::string& message) {
  return CallToolResult::text(errorText(message), true);
}

}  // namespace

// Wraps the message in a fixed prefix and suffix and escapes it in one pass. For example, a
// message of C:\tmp comes out as {"error": "C:\\tmp"}.
std::string errorText(const std::string& message) {
  // Host messages carry Windows paths and quoted names; escaped, the text stays one JSON object.
  // Every other byte passes unchanged: a message without such characters is inserted byte for
  // byte.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "{\"error\": \"";
  // The 2 is for the closing quote and brace. Escapes need more room than this, and the string
  // then grows as usual.
  out.reserve(out.size() + message.size() + 2);
  for (const char c : message) {
    // Plain char may be signed: byte 0xC3 would then be -61, pass the test for u < 0x20 and be
    // escaped as a control character with a negative index into kHex. Unsigned, it is 195 and is
    // copied as it is.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20) {
      out += "\\u00";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out + "\"}";
}

// Sets up everything a tool call relies on, and registers the tools last, when the client, the
// session hook and the instance ID are in place. The hook and the tool binding both keep this
// object's address, so the service must stay where it was built.
ScriptToolService::ScriptToolService(std::string tag, asio::any_io_executor executor,
                                     std::unique_ptr<bridge::UDSClient> client)
    : logTag(std::move(tag)),
      server({cli::kProgramName, cli::kProgramVersion}, std::move(executor)),
      udsClient(std::move(client)) {
  logLine("UDS client created (connection will be established when tools are used)");
  // Taken once per service. It goes along with each install and is the prefix of the task IDs,
  // which sets this run's tasks apart from those of an earlier one.
  instanceID = std::to_string(clock::unixNanos());
  logLine("Instance ID: " + instanceID);
  server.onSessionClosed([this](const mcp::Session& session) {
    std::unique_lock lock(sessionsMu);
    // The address is only a key here. The entry has to go at this point, since a later session
    // could be given the same address.
    sessions.erase(&session);
  });
  registerStaticTools();
}

void ScriptToolService::logLine(std::string_view message) const {
  log::line({logTag, " ", message});
}

size_t ScriptToolService::trackedSessionCount() const {
  std::shared_lock lock(sessionsMu);
  return sessions.size();
}

// The hook uses sessions and sessionsMu, which are declared after server and therefore destroyed
// before it. Unhooking first keeps a session that closes during or after that from reaching
// members that are gone.
ScriptToolService::~ScriptToolService() { server.onSessionClosed(nullptr); }

void ScriptToolService::registerStaticTools() {
  // Every tool first records its session and, without a bridge client, answers at once.
  mcp::ToolBinder<ScriptToolService> tools(
      *this, [this](const mcp::SessionPtr& session) -> std::optional<CallToolResult> {
        // Recorded before the client check, so a session counts as one that has called a tool even
        // when its call is refused. Returning nullopt lets the bound handler run; returning a
        // result ends the call with it.
        trackSession(session);
        if (!udsClient) return failure(kNoClient);
        return std::nullopt;
      });
  const Catalogue& c = catalogue();
  tools.bind(c.installScript, &ScriptToolService::handleInstallScript);
  tools.bind(c.uninstallScript, &ScriptToolService::handleUninstallScript);
  tools.bind(c.listScripts, &ScriptToolService::handleListScripts);
  tools.bind(c.getScriptInfo, &ScriptToolService::handleGetScriptInfo);
  tools.bind(c.runScript, &ScriptToolService::handleRunScript);
  if (Status s = server.addTools(tools.take()); !s) log::fatal(logTag + " " + s.error().message);
}

void ScriptToolService::trackSession(const mcp::SessionPtr& session) {
  // Closed already (during a call): its entry would never be dropped.
  if (session->closed()) return;
  std::unique_lock lock(sessionsMu);
  // Assignment instead of insertion: repeated calls from one session leave one entry, and its
  // weak_ptr always belongs to the session now at that address.
  sessions[session.get()] = session;
}

void ScriptToolService::notifyToolsListChanged() {
  // Only said, not sent: the five tools stay the same whatever is installed, so the notice
  // would tell a client nothing, and every stream that does not read would have to hold it.
  const std::size_t sessionCount = server.sessions().size();
  for (std::size_t i = 0; i < sessionCount; ++i) {
    logLine("Sending tools/list_changed notification to session");
  }
  if (sessionCount > 0) {
    logLine("Tools list changed notification sent to " + std::to_string(sessionCount) +
            " session(s)");
  } else {
    logLine("No active sessions to notify");
  }
}

asio::awaitable<CallToolResult> ScriptToolService::handleInstallScript(
    mcp::SessionPtr, mcp::CallToolParams<InstallScriptInput> params) {
  // A reference is enough across the co_await below, because params was taken by value and lives
  // in the coroutine's frame.
  InstallScriptInput& in = params.arguments;
  if (in.Content.empty()) co_return failure(kContentRequired);
  // Logs a length and two yes/no flags; the script and its settings values, which may hold API
  // keys, stay out of this line.
  logLine("Installing script via UDS (content length: " + std::to_string(in.Content.size()) +
          ", has settings: " + (in.Settings ? "true" : "false") +
          ", has settingsSchema: " + (in.SettingsSchema ? "true" : "false") + ")");
  auto output = co_await udsClient->InstallScriptRawWithMetadata(in.Content, in.Settings,
                                                                 in.SettingsSchema, instanceID);
  if (!output) {
    logLine("Script installation failed: " + output.error().message);
    co_return failure("failed to install script: " + output.error().message);
  }
  std::string scriptName;
  // Points into output, so output must stay alive and unchanged until the reply has been written.
  const json::object* inputSchema = nullptr;
  // A successful install may come back without details, and a field of the wrong type is treated
  // as absent. Neither turns the install into a failure; the reply just carries fewer fields.
  if (const auto& out = output.value(); out) {
    if (const json::value* v = out->if_contains("scriptName"); v != nullptr && v->is_string()) {
      scriptName = std::string(v->get_string());
    }
    if (const json::value* v = out->if_contains("inputSchema"); v != nullptr && v->is_object()) {
      inputSchema = &v->get_object();
    }
  }
  logLine("Script installed successfully: " + scriptName);
  notifyToolsListChanged();
  logLine("Sent tools/list_changed notification to all clients");

  json::Writer w;
  w.beginObject().key("success").boolean(true).key("message").string(kInstalled);
  // The optional fields are left out and not written empty: with neither known, the reply holds
  // just success and message.
  if (!scriptName.empty()) w.key("scriptName").string(scriptName);
  if (inputSchema != nullptr) w.key("inputSchema").tree(*inputSchema);
  w.endObject();
  co_return CallToolResult::text(w.take());
}

asio::awaitable<CallToolResult> ScriptToolService::handleUninstallScript(
    mcp::SessionPtr, mcp::CallToolParams<UninstallScriptInput> params) {
  if (params.arguments.Name.empty()) co_return failure(kNameRequired);
  // Answers directly, without a co_await, unlike the other bridge calls here.
  Status s = udsClient->UninstallScript(params.arguments.Name);
  if (!s) co_return failure(s.error().message);
  // The bridge offers no uninstall; should it ever succeed, report it like the other tools.
  json::Writer w;
  w.beginObject()
      .key("success")
      .boolean(true)
      .key("message")
      .string("Script uninstalled successfully")
      .endObject();
  co_return CallToolResult::text(w.take());
}

asio::awaitable<CallToolResult> ScriptToolService::handleListScripts(
    mcp::SessionPtr, mcp::CallToolParams<ListScriptsInput>) {
  auto scripts = co_await udsClient->GetAllScripts("createdAt", true);
  if (!scripts) co_return failure(scripts.error().message);
  json::Writer w;
  w.beginObject().key("scripts");
  // No scripts gives {"scripts":null} and not an empty array; clients must accept both null and a
  // list.
  if (scripts->empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& script : *scripts) {
      w.beginObject()
          .key("name")
          .string(script.Name)
          .key("description")
          .string(script.Description)
          .endObject();
    }
    w.endArray();
  }
  w.endObject();
  co_return CallToolResult::text(w.take());
}

asio::awaitable<CallToolResult> ScriptToolService::handleGetScriptInfo(
    mcp::SessionPtr, mcp::CallToolParams<GetScriptInfoInput> params) {
  auto script = co_await udsClient->GetScriptInfo(params.arguments.Name);
  if (!script) co_return failure(script.error().message);
  co_return CallToolResult::text(bridge::writeScriptResponse(*script));
}

asio::awaitable<CallToolResult> ScriptToolService::handleRunScript(
    mcp::SessionPtr session, mcp::CallToolParams<RunScriptInput> params) {
  // Missing params become an empty object, so the script is handed {} as input. The object is
  // moved out, so params.arguments.Params must not be read after this.
  json::object scriptParams =
      params.arguments.Params ? std::move(*params.arguments.Params) : json::object{};
  if (params.arguments.Name.empty()) co_return failure(kNameRequired);
  // The call's own _meta (a progress token, say) is deliberately not carried over.
  mcp::CallToolParams<json::object> executionParams{std::nullopt, "", std::move(scriptParams)};
  // The name is moved only here, after the check for an empty one has read it.
  co_return co_await handleScriptExecution(std::move(session), std::move(executionParams),
                                           std::move(params.arguments.Name));
}

// Runs one script as a bridge task: logs the input, submits the task under a fresh ID, waits, and
// turns the outcome into a result. The parameters are taken by value so that they outlive the
// wait.
asio::awaitable<CallToolResult> ScriptToolService::handleScriptExecution(
    mcp::SessionPtr session, mcp::CallToolParams<json::object> executionParams,
    std::string scriptName) {
  trackSession(session);
  // One reference captured, so that the std::function holds the lambda without allocating.
  const auto line = std::tie(logTag, scriptName, executionParams.arguments);
  // Must come before the task is built: that step moves the arguments away, and the line refers to
  // them without a copy.
  log::lineWith([&line](std::string& out) {
    const auto& [tag, name, input] = line;
    out.append(tag).append(" Executing script: ").append(name).append(" with arguments: ");
    json::appendGoValue(out, input);
  });
  if (!udsClient) {
    logLine("Error: UDS client not initialized");
    co_return failure(kNoClient);
  }
  const std::string taskID = newTaskId(scriptName);
  log::line({logTag, " Submitting task: ", taskID, " via UDS client"});
  // Only the arguments are moved. The ID and the name are named variables passed as they are, and
  // the ID is needed again for the completion line.
  bridge::ScriptTaskRequest task{taskID, scriptName, "", std::move(executionParams.arguments)};
  auto completed = co_await udsClient->ExecuteTask(std::move(task));
  // Failure has two levels: here the bridge could not complete the exchange; further down, the
  // task came back but carries an error of its own. Both reach the client in the same form.
  if (!completed) {
    logLine("Task execution error: " + completed.error().message);
    co_return failure(completed.error().message);
  }
  // Says that a reply arrived. The reply can still hold an error, which is checked next.
  log::line({logTag, " Task completed successfully: ", taskID});
  if (completed->Error) {
    logLine("Task returned error: " + completed->Error->Message);
    co_return failure(completed->Error->Message);
  }
  // A task without output yields the text null, which keeps the result valid JSON.
  std::string text = completed->Output ? json::write(*completed->Output) : "null";
  // Logged before the return, which moves the text away.
  log::line({logTag, " Returning result: ", text});
  co_return CallToolResult::text(std::move(text));
}

// Joins the parts as mcp-<instance>-<script>-<nanoseconds>. The last part comes from
// uniqueUnixNanos, so two runs of one script still differ.
std::string ScriptToolService::newTaskId(const std::string& scriptName) {
  // Room to spare: a 64-bit integer takes at most 20 characters, sign included, so to_chars cannot
  // run out and its error code needs no check.
  char nanos[24];
  const auto digits = std::to_chars(nanos, nanos + sizeof nanos, clock::uniqueUnixNanos()).ptr;
  std::string id;
  // The 6 counts "mcp-" and the two later hyphens. With a 19-digit instance ID, the 14 characters
  // of weather-lookup and 19 digits of time, that is 6 + 19 + 14 + 19 = 58.
  id.reserve(6 + instanceID.size() + scriptName.size() + static_cast<size_t>(digits - nanos));
  id.append("mcp-").append(instanceID).append("-").append(scriptName).append("-");
  // Appended as a range because to_chars writes no terminating zero.
  id.append(nanos, digits);
  return id;
}

}  // namespace kmcp::server
