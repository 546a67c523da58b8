// A generic MCP server engine: tool registry, client sessions, lifecycle and dispatch. It knows
// nothing of what its tools do; transports (stdio, HTTP) feed it messages through the seam below.
//
// Transport seam
// --------------
//   auto session = server.connect(outlet, "session-id");       // joins the connected list
//   std::optional<std::string> reply = co_await session->receive(message);
//   reply = co_await session->receive(classify(std::move(message)));  // classified already
//   session->close();                                           // leaves the connected list
//
// * `Outlet::send` carries messages the server starts itself (notifications such as
//   notifications/tools/list_changed). Replies are NOT sent there: `receive` returns them, so a
//   transport that must tie replies to one incoming request (an HTTP POST) can.
// * `receive` takes one JSON-RPC message or a batch (array). It returns the reply text, the
//   array of replies for a batch, or nullopt when nothing is owed (notifications, responses).
// * Requests of one session are handled one at a time in the order `receive` was called, even
//   when the caller does not wait for one `receive` before starting the next; different
//   sessions run concurrently. notifications/cancelled is taken ahead of that queue.
//
// Concurrency contract: everything here runs on one single-threaded executor (the program's
// io_context); no member may be called from another thread. Tool handlers are coroutines on
// that executor and may wait as long as they like without holding a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "mcp/protocol.hpp"
#include "support/async.hpp"
#include "support/result.hpp"

namespace kmcp::mcp {

struct Implementation {
  std::string name;
  std::string version;
};

// A tool's answer: text items, and the error flag on failure (written only when true).
struct CallToolResult {
  std::vector<std::string> texts;
  bool isError = false;

  static CallToolResult text(std::string t, bool isError = false) {
    CallToolResult r{{}, isError};
    r.texts.push_back(std::move(t));  // a list made from {t} would copy it
    return r;
  }
};

// What a handler receives besides its session: the request's _meta, the tool name and the
// decoded arguments.
template <class In>
struct CallToolParams {
  std::optional<json::object> meta;
  std::string name;
  In arguments;
};

class Session;
using SessionPtr = std::shared_ptr<Session>;

// Where a session's server-initiated messages go; called on the loop thread.
class Outlet {
 public:
  virtual ~Outlet() = default;
  virtual void send(std::string message) = 0;
};

// Hints to clients about what calling a tool does; a hint left empty is not written, and the
// client then assumes its protocol default (destructive and open-world when unsaid).
struct ToolAnnotations {
  std::optional<bool> readOnlyHint = {};
  std::optional<bool> destructiveHint = {};
  std::optional<bool> idempotentHint = {};
  std::optional<bool> openWorldHint = {};
};

struct ToolInfo {
  std::string name;
  std::string description;
  json::object inputSchema;
  // A name for people. Written as "title" and again as annotations.title, the one place that
  // protocol 2025-03-26 has for it; empty: neither.
  std::string title = {};
  std::optional<ToolAnnotations> annotations = {};
};

template <class In>
using ToolHandler =
    std::function<boost::asio::awaitable<CallToolResult>(SessionPtr, CallToolParams<In>)>;
// Fills the record from the call's arguments (an object, or anything a client sent instead);
// its error message follows "unmarshaling: " in the protocol error.
template <class In>
using ArgumentDecoder = std::function<Status(const json::value& arguments, In& out)>;

// A registered tool, its argument type erased. Building the call decodes the arguments at once
// (so decoding errors become protocol errors) and returns the handler's pending coroutine.
struct Tool {
  ToolInfo info;
  std::function<Result<boost::asio::awaitable<CallToolResult>>(
      SessionPtr, std::optional<json::object> meta, std::string name, const json::value* arguments)>
      start;
};

template <class In>
Tool makeTool(ToolInfo info, ArgumentDecoder<In> decode, ToolHandler<In> handler) {
  Tool tool;
  tool.info = std::move(info);
  tool.start = [decode = std::move(decode), handler = std::move(handler)](
                   SessionPtr session, std::optional<json::object> meta, std::string name,
                   const json::value* arguments) -> Result<boost::asio::awaitable<CallToolResult>> {
    CallToolParams<In> params{std::move(meta), std::move(name), In{}};
    // Absent (or null) arguments leave every field empty.
    if (arguments != nullptr && !arguments->is_null()) {
      if (Status s = decode(*arguments, params.arguments); !s) {
        return Error{"unmarshaling: " + s.error().message};
      }
    }
    return handler(std::move(session), std::move(params));
  };
  return tool;
}

class Server {
 public:
  Server(Implementation implementation, boost::asio::any_io_executor executor);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds or replaces tools in one step; connected sessions are told the list changed.
  // Fails (adding nothing) on an empty or duplicate name.
  Status addTools(std::vector<Tool> tools);
  // Removes tools by name; sessions are told when at least one was there.
  void removeTools(const std::vector<std::string>& names);

  // A new client session whose server-initiated messages go to `outlet`; `id` is chosen by the
  // transport.
  SessionPtr connect(std::shared_ptr<Outlet> outlet, std::string id);
  // The sessions connected now, in connection order (a copy: safe to walk while they change).
  std::vector<SessionPtr> sessions() const;
  // Called with each session as it closes, once it has left the connected list, so that a
  // record of sessions can let go of it. One observer; a later call replaces it.
  void onSessionClosed(std::function<void(const Session&)> observer);

  const Implementation& implementation() const { return implementation_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  friend class Session;
  void notifyAll(const std::string& message);
  void detach(const Session* session);
  std::string listToolsJson() const;

  Implementation implementation_;
  boost::asio::any_io_executor executor_;
  std::map<std::string, std::shared_ptr<const Tool>> tools_;  // by name: tools/list order
  std::vector<SessionPtr> sessions_;
  std::function<void(const Session&)> sessionClosed_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, std::shared_ptr<Outlet> outlet, std::string id);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }
  // True once the client's initialize request was answered.
  bool initialized() const { return initialized_; }
  const std::string& protocolVersion() const { return protocolVersion_; }

  // One message or a batch; see the transport seam above.
  boost::asio::awaitable<std::optional<std::string>> receive(json::value message);
  // One message its transport has classified already (each message is classified once).
  boost::asio::awaitable<std::optional<std::string>> receive(Message message);

  // Sends a notification through the outlet (dropped once closed).
  void notify(std::string_view method, std::string_view paramsJson = {});
  // Leaves the server's connected list; later messages, and those still waiting for their
  // turn, are not answered.
  void close();
  bool closed() const { return closed_; }

 private:
  friend class Server;
  // `message` when it is a batch (an array), else `single`, in this session's turn.
  boost::asio::awaitable<std::optional<std::string>> take(json::value message, Message single);
  boost::asio::awaitable<std::optional<std::string>> handle(Message m);
  boost::asio::awaitable<std::optional<std::string>> handleRequest(
      json::value id, std::string method, std::optional<json::value> params);
  boost::asio::awaitable<std::string> callTool(json::value id, std::optional<json::value> params);
  std::string initialize(const json::value& id, const std::optional<json::value>& params);

  Server& server_;
  std::shared_ptr<Outlet> outlet_;
  std::string id_;
  bool initialized_ = false;
  bool closed_ = false;
  std::string protocolVersion_;
  // Turn-taking: one message (or batch) at a time, in arrival order.
  async::AsyncMutex turn_;
};

}  // namespace kmcp::mcp
