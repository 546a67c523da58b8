// The MCP engine: registry, sessions, the initialisation handshake and method dispatch.
#include "mcp/server.hpp"

#include <algorithm>
#include <exception>

#include "mcp/protocol.hpp"
#include "support/text.hpp"

namespace kmcp::mcp {

namespace asio = boost::asio;

namespace {

// The answer to a client that names no version or one not listed below.
constexpr std::string_view kLatestProtocol = "2025-03-26";
constexpr std::string_view kSupportedProtocols[] = {"2024-11-05", "2025-03-26"};

std::string toolsListChanged() { return writeNotification("notifications/tools/list_changed"); }

}  // namespace

// ---- Server ----

Server::Server(Implementation implementation, asio::any_io_executor executor)
    : implementation_(std::move(implementation)), executor_(std::move(executor)) {}

Status Server::addTools(std::vector<Tool> tools) {
  // Every check runs before the registry is touched, so an error leaves it as it was. Duplicates
  // are looked for within this list only: a name already registered is replaced, not refused.
  for (size_t i = 0; i < tools.size(); ++i) {
    if (tools[i].info.name.empty()) return Error{"tool name must not be empty"};
    if (!tools[i].start)
      return Error{"tool " + text::quote(tools[i].info.name) + " has no handler"};
    for (size_t j = 0; j < i; ++j) {
      if (tools[j].info.name == tools[i].info.name) {
        return Error{"duplicate tool " + text::quote(tools[i].info.name)};
      }
    }
  }
  // Nothing changes, so the sessions are not notified.
  if (tools.empty()) return {};
  for (auto& tool : tools) {
    // Copied first, because the tool that holds the name is moved from on the next line.
    std::string name = tool.info.name;
    // Replaces the pointer, not the tool behind it: a call in progress keeps the old tool through
    // its own reference.
    tools_[name] = std::make_shared<const Tool>(std::move(tool));
  }
  notifyAll(toolsListChanged());
  return {};
}

void Server::removeTools(const std::vector<std::string>& names) {
  bool changed = false;
  // The |= evaluates erase for each name; a short-circuiting || would stop removing after the
  // first hit.
  for (const auto& name : names) changed |= tools_.erase(name) > 0;
  if (changed) notifyAll(toolsListChanged());
}

SessionPtr Server::connect(std::shared_ptr<Outlet> outlet, std::string id) {
  auto session = std::make_shared<Session>(*this, std::move(outlet), std::move(id));
  // The list owns a reference, so a session the transport has dropped stays alive until close().
  // Sessions refer back to this server, which must outlive them.
  sessions_.push_back(session);
  return session;
}

std::vector<SessionPtr> Server::sessions() const { return sessions_; }

void Server::notifyAll(const std::string& message) {
  // Walks a copy, so a send that closes a session cannot upset the loop. A session closed that way
  // is still in the copy, hence the closed_ test.
  for (const auto& session : sessions()) {
    if (!session->closed_ && session->outlet_) session->outlet_->send(message);
  }
}

void Server::onSessionClosed(std::function<void(const Session&)> observer) {
  sessionClosed_ = std::move(observer);
}

void Server::detach(const Session* session) {
  // This may release a reference to the session, while the observer below still reads it. Whoever
  // calls close() must therefore hold a SessionPtr of its own.
  std::erase_if(sessions_, [session](const SessionPtr& s) { return s.get() == session; });
  if (sessionClosed_) sessionClosed_(*session);
}

std::string Server::listToolsJson() const {
  json::Writer w;
  w.beginObject().key("tools").beginArray();
  // The map is ordered, so tools are listed by name, not in order of registration.
  for (const auto& [name, tool] : tools_) {
    const ToolInfo& info = tool->info;
    w.beginObject().key("name").string(info.name);
    if (!info.title.empty()) w.key("title").string(info.title);
    w.key("description").string(info.description).key("inputSchema").tree(info.inputSchema);
    // A title alone is enough to open this object: the hints are then all empty and only the title
    // is written in it.
    if (!info.title.empty() || info.annotations) {
      w.key("annotations").beginObject();
      if (!info.title.empty()) w.key("title").string(info.title);
      const ToolAnnotations hints = info.annotations.value_or(ToolAnnotations{});
      const std::pair<const char*, std::optional<bool>> flags[] = {
          {"readOnlyHint", hints.readOnlyHint},
          {"destructiveHint", hints.destructiveHint},
          {"idempotentHint", hints.idempotentHint},
          {"openWorldHint", hints.openWorldHint},
      };
      for (const auto& [key, flag] : flags) {
        // Tests whether the hint was set, not its value: a hint set to false is written as false.
        if (flag) w.key(key).boolean(*flag);
      }
      w.endObject();
    }
    w.endObject();
  }
  w.endArray().endObject();
  return w.take();
}

// ---- Session ----

Session::Session(Server& server, std::shared_ptr<Outlet> outlet, std::string id)
    : server_(server), outlet_(std::move(outlet)), id_(std::move(id)), turn_(server.executor()) {}

void Session::notify(std::string_view method, std::string_view paramsJson) {
  if (!closed_ && outlet_) outlet_->send(writeNotification(method, paramsJson));
}

void Session::close() {
  if (closed_) return;
  // Set before detach, so that a close() made from the observer returns at once instead of
  // detaching twice.
  closed_ = true;
  server_.detach(this);
}

// Coroutine arguments here are named values: GCC 12 frees the strings of a braced temporary
// (`Message{}`) passed to a coroutine twice.
asio::awaitable<std::optional<std::string>> Session::receive(json::value message) {
  Message single;
  // A single message goes through the other overload, where a cancellation skips the queue. A
  // cancellation inside a batch waits its turn with the batch, for which `single` stays unused.
  if (!message.is_array()) {
    single = classify(std::move(message));
    co_return co_await receive(std::move(single));
  }
  co_return co_await take(std::move(message), std::move(single));
}

asio::awaitable<std::optional<std::string>> Session::receive(Message message) {
  // Cancellation is taken at once, not behind the request it names. Handlers here run to
  // their end regardless, so there is nothing further to do for it.
  if (isCancellation(message)) co_return std::nullopt;
  // A null value is not an array, which tells take to use the single message.
  json::value noBatch;
  co_return co_await take(std::move(noBatch), std::move(message));
}

asio::awaitable<std::optional<std::string>> Session::take(json::value message, Message single) {
  auto self = shared_from_this();  // the session outlives its own turn even if dropped meanwhile
  if (closed_) co_return std::nullopt;
  // Held to the end of this call, however it ends (a handler that throws included).
  auto turn = co_await turn_.lock();
  if (!turn) co_return std::nullopt;  // the caller stopped waiting before its turn came
  // Closed while this waited: an ended session runs nothing more (a queue of tool calls would
  // otherwise keep it busy, and alive, long after its client is gone).
  if (closed_) co_return std::nullopt;
  std::optional<std::string> reply;
  if (message.is_array()) {
    json::array& batch = message.get_array();
    if (batch.empty()) {
      // JSON-RPC answers an empty batch with one error object, not with an array.
      reply = writeError(nullptr, kInvalidRequest, "empty batch");
    } else {
      std::string replies;
      // Each item is finished before the next one starts, and the whole batch keeps the turn. An
      // initialize followed by tools/list in one batch therefore works.
      for (auto& item : batch) {
        Message m = classify(std::move(item));
        auto one = co_await handle(std::move(m));
        // Notifications and responses add nothing. If the batch holds nothing else, replies stays
        // empty and no reply is owed, not even "[]".
        if (!one) continue;
        // Replies A and B build up as "[A", then "[A,B"; the closing bracket is added after the
        // loop.
        replies += replies.empty() ? "[" : ",";
        replies += *one;
      }
      if (!replies.empty()) reply = replies + "]";
    }
  } else {
    reply = co_await handle(std::move(single));
  }
  // A handler may have run for long: if the session was closed meanwhile, its reply is dropped.
  if (closed_) co_return std::nullopt;
  co_return reply;
}

asio::awaitable<std::optional<std::string>> Session::handle(Message m) {
  switch (m.kind) {
    case MessageKind::Invalid:
      // The id is null because classify does not hand over an id for a message it rejects.
      co_return writeError(nullptr, kInvalidRequest, "invalid request: " + m.problem);
    case MessageKind::Response:
    case MessageKind::Notification:
      // Client notifications (initialized, progress, roots changed) need nothing from us.
      co_return std::nullopt;
    case MessageKind::Request:
      break;
  }
  co_return co_await handleRequest(std::move(m.id), std::move(m.method), std::move(m.params));
}

asio::awaitable<std::optional<std::string>> Session::handleRequest(
    json::value id, std::string method, std::optional<json::value> params) {
  // This and ping stand ahead of the initialized_ test, since both must work before the handshake
  // is done. A repeated initialize is accepted and chooses the version anew.
  if (method == "initialize") co_return initialize(id, params);
  if (method == "ping") co_return writeResult(id, "{}");
  // The initialize request alone opens this gate; the client's later "initialized" notification is
  // ignored by handle().
  if (!initialized_) {
    co_return writeError(
        id, kInvalidRequest,
        "method " + text::quote(method) + " is invalid during session initialization");
  }
  if (method == "tools/list") co_return writeResult(id, server_.listToolsJson());
  if (method == "tools/call") co_return co_await callTool(std::move(id), std::move(params));
  if (method == "logging/setLevel") co_return writeResult(id, "{}");
  // initialize() announces prompts, resources and completions, so these methods answer with empty
  // lists rather than "method not found".
  if (method == "prompts/list") co_return writeResult(id, R"({"prompts":[]})");
  if (method == "resources/list") co_return writeResult(id, R"({"resources":[]})");
  if (method == "resources/templates/list")
    co_return writeResult(id, R"({"resourceTemplates":[]})");
  if (method == "completion/complete") co_return writeResult(id, R"({"completion":{"values":[]}})");
  co_return writeError(id, kMethodNotFound, "method not found: " + text::quote(method));
}

std::string Session::initialize(const json::value& id, const std::optional<json::value>& params) {
  // Refused before any state changes, so the session stays uninitialized and the client may try
  // again. Absent params are accepted.
  if (params && !params->is_object())
    return writeError(id, kInvalidParams, "invalid params: not an object");
  std::string_view version = kLatestProtocol;
  if (params) {
    if (const json::value* asked = params->get_object().if_contains("protocolVersion");
        asked != nullptr && asked->is_string()) {
      for (std::string_view known : kSupportedProtocols) {
        // Asking for "2024-11-05" gets it back; asking for "2099-01-01", or giving a number,
        // leaves the latest version. The view refers to the constant table, not to the request.
        if (asked->get_string() == known) version = known;
      }
    }
  }
  protocolVersion_ = std::string(version);
  initialized_ = true;
  json::Writer w;
  w.beginObject()
      .key("capabilities")
      .beginObject()
      .key("completions")
      .beginObject()
      .endObject()
      .key("logging")
      .beginObject()
      .endObject()
      .key("prompts")
      .beginObject()
      .key("listChanged")
      .boolean(true)
      .endObject()
      .key("resources")
      .beginObject()
      .key("listChanged")
      .boolean(true)
      .endObject()
      .key("tools")
      .beginObject()
      .key("listChanged")
      .boolean(true)
      .endObject()
      .endObject()
      .key("protocolVersion")
      .string(version)
      .key("serverInfo")
      .beginObject()
      .key("name")
      .string(server_.implementation().name)
      .key("version")
      .string(server_.implementation().version)
      .endObject()
      .endObject();
  return writeResult(id, w.str());
}

// Bad params, an unknown tool, undecodable arguments and a throwing handler give JSON-RPC errors.
// A failure the tool reports itself is an ordinary result with isError set.
asio::awaitable<std::string> Session::callTool(json::value id, std::optional<json::value> params) {
  if (!params || !params->is_object()) {
    co_return writeError(id, kInvalidParams, "invalid params: tools/call needs an object");
  }
  // p, name and the arguments pointer all point into params, which this coroutine's frame keeps
  // alive until the call ends.
  const json::object& p = params->get_object();
  const json::value* name = p.if_contains("name");
  if (name == nullptr || !name->is_string()) {
    co_return writeError(id, kInvalidParams, "invalid params: tool name must be a string");
  }
  std::optional<json::object> meta;
  // A _meta that is not an object is ignored, not refused.
  if (const json::value* m = p.if_contains("_meta"); m != nullptr && m->is_object()) {
    meta = m->get_object();
  }
  const std::string toolName(name->get_string());
  const auto found = server_.tools_.find(toolName);
  if (found == server_.tools_.end()) {
    co_return writeError(id, kInvalidParams, "unknown tool " + text::quote(toolName));
  }
  // Held across the call: the tool may be replaced meanwhile, its handler must stay alive.
  std::shared_ptr<const Tool> tool = found->second;
  // Decodes the arguments before the handler's body runs, so a decoding error shows up in
  // call.error(). Missing arguments arrive as nullptr, which makeTool treats as all fields empty.
  auto call =
      tool->start(shared_from_this(), std::move(meta), toolName, p.if_contains("arguments"));
  if (!call) co_return writeError(id, kInvalidParams, call.error().message);
  CallToolResult result;
  // An exception derived from std::exception becomes an error reply, and the session goes on to
  // its next message. Others pass through to the caller of receive, and take's turn is released on
  // the way.
  try {
    result = co_await std::move(*call);
  } catch (const std::exception& e) {
    co_return writeError(id, kInternalError, std::string("tool handler failed: ") + e.what());
  }
  // Writes the content straight into the reply message, which spares a second copy of large texts.
  json::Writer w = beginResult(id);
  w.beginObject().key("content").beginArray();
  for (const auto& t : result.texts) {
    w.beginObject().key("type").string("text").key("text").string(t).endObject();
  }
  w.endArray();
  if (result.isError) w.key("isError").boolean(true);
  // The first call closes the result, the second the message that beginResult opened.
  w.endObject().endObject();
  co_return w.take();
}

}  // namespace kmcp::mcp
