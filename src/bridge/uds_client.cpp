// The host pipe client: connection set-up, calls, the dispatcher, tasks and script requests.
#include "bridge/uds_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <unordered_map>
#include <vector>

#include "bridge/dispatch.hpp"
#include "bridge/frame.hpp"
#include "bridge/pipe.hpp"
#include "launcher/electron_launcher.hpp"
#include "support/async.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"
#include "support/spawn.hpp"

namespace asio = boost::asio;

namespace kmcp::bridge {

namespace {

// A caller whose wait for a lock was cancelled has given up: nothing is done for it.
constexpr std::string_view kCancelled = "operation cancelled";

// A request's frame between its sender and the socket.
struct OutFrame {
  FrameHeader header;
  std::string body;
  int64_t requestId;
};

// One pipe connection. Senders and the dispatcher hold it by shared_ptr, so replacing the
// client's connection never frees one still in use; the outbox keeps frames whole and in order.
struct Connection {
  explicit Connection(PipeStream s) : stream(std::move(s)) {}
  PipeStream stream;
  // Frames sent but not yet handed to the socket, in the order they were sent.
  std::vector<OutFrame> outbox;
  bool flushPosted = false;  // the outbox is written at the end of this loop turn
  bool writing = false;      // a batch waits for room; the outbox goes after it
};

// Between the dispatcher, which never waits, and one waiting caller. A duplicate delivery is
// refused even when the first was already taken, so it can be reported. An error is the
// request's frame that could not be written.
using ResponseQueue = async::OneShot<Result<JSONRPCResponse>>;
using CompletionQueue = async::OneShot<ScriptTaskResponse>;

}  // namespace

asio::awaitable<bool> checkPipeExists(asio::any_io_executor executor, std::string path,
                                      BusyWait busy) {
  auto conn = co_await dialPipe(executor, std::move(path), busy);
  if (!conn) co_return false;
  boost::system::error_code ignored;
  conn->close(ignored);
  co_return true;
}

struct UDSClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor executor, Timeouts t)
      : ex(std::move(executor)),
        timeouts(t),
        mu(ex),
        responseDeadlines(ex, t.response),
        taskDeadlines(ex, t.task) {}

  asio::any_io_executor ex;
  Timeouts timeouts;
  std::shared_ptr<Connection> conn;
  std::string socketPath;
  async::AsyncMutex mu;  // serialises connection set-up
  int64_t requestID = 0;
  bool connected = false;
  std::unordered_map<int64_t, std::shared_ptr<ResponseQueue>> pendingRequests;
  std::unordered_map<std::string, std::shared_ptr<CompletionQueue>> pendingTasks;
  // One timer for all response waits and one for all completion waits.
  async::DeadlineList responseDeadlines;
  async::DeadlineList taskDeadlines;

  asio::awaitable<bool> socketExists(std::string path) {
    co_return co_await checkPipeExists(ex, std::move(path), timeouts.busy);
  }

  asio::awaitable<Result<std::string>> findSocketPath() {
    std::string path = pipePath();
    if (co_await socketExists(path)) co_return path;
    co_return Error{"Electron app not running (socket not found at: " + path + ")"};
  }

  asio::awaitable<Status> ensureConnected() {
    // Connected and nobody setting up: what taking the lock would find, without the wait.
    if (connected && conn && !mu.locked()) co_return Status{};
    auto lock = co_await mu.lock();
    if (!lock) co_return Error{std::string(kCancelled)};
    if (connected && conn) co_return Status{};
    log::line("[UDS] Establishing connection to Electron...");
    auto path = co_await findSocketPath();
    if (!path) {
      const Error firstProbe = path.error();
      log::line("[UDS] Socket not found, attempting to start Electron...");
      auto self = shared_from_this();
      launcher::SocketProbe probe = [self] { return self->findSocketPath(); };
      Status started = co_await launcher::ensureElectronRunning(ex, probe, timeouts.launch);
      if (!started) {
        co_return Error{"failed to start Electron: " + started.error().message +
                        " (original error: " + firstProbe.message + ")"};
      }
      path = co_await findSocketPath();
      if (!path) {
        co_return Error{"socket still not found after starting Electron: " + path.error().message};
      }
    }
    co_return co_await dial(std::move(*path));
  }

  asio::awaitable<Status> dial(std::string path) {
    log::line("[UDS] Dialing socket at: " + path);
    auto stream = co_await dialPipe(ex, path, timeouts.busy);
    if (!stream) co_return Error{"failed to connect to socket: " + stream.error().message};
    auto owner = checkPipeOwner(*stream);
    if (!owner) co_return Error{"failed to connect to socket: " + owner.error().message};
    if (owner->uncheckedBecause)
      log::line("[UDS] Could not check the pipe's owner: " + *owner->uncheckedBecause);
    log::line("[UDS] Connected to Electron successfully");
    conn = std::make_shared<Connection>(std::move(*stream));
    socketPath = std::move(path);
    connected = true;
    async::spawn(ex, messageDispatcher(shared_from_this(), conn), "[UDS] Message dispatcher failed",
                 [self = shared_from_this(), c = conn](const std::string& why) {
                   self->readFailed(*c, why);
                 });
    co_return Status{};
  }

  // Sends request `id`'s frame. The first frame of a loop turn is written at once where the
  // socket takes it (no wait, no handler hop); frames sent later in the same turn, as when many
  // sessions call at once, wait for the turn's end and leave together in one write, which wakes
  // the host once instead of once per frame. A frame that cannot be written fails its request
  // through the request's queue.
  Status sendMessage(const std::shared_ptr<Connection>& c, int64_t id, std::string body) {
    auto header = encodeFrameHeader(body.size());
    if (!header) return header.error();
    c->outbox.push_back({*header, std::move(body), id});
    if (c->writing || c->flushPosted) return Status{};
    writeOutbox(c);
    c->flushPosted = true;
    asio::post(ex, [self = shared_from_this(), c] {
      c->flushPosted = false;
      if (!c->writing && !c->outbox.empty()) self->writeOutbox(c);
    });
    return Status{};
  }

  // Writes every frame of the outbox: at once what the socket takes, the rest when it has room.
  // Headers and bodies go out as buffers of one write, so a large body is not copied.
  void writeOutbox(const std::shared_ptr<Connection>& c) {
    auto batch = std::make_shared<std::vector<OutFrame>>();
    batch->swap(c->outbox);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(batch->size() * 2);
    for (const OutFrame& f : *batch) {
      buffers.push_back(asio::buffer(f.header));
      buffers.push_back(asio::buffer(f.body));
    }
    size_t written = 0;
    std::span<asio::const_buffer> left(buffers);
    while (!left.empty()) {
      boost::system::error_code ec;
      const size_t n = writeNow(c->stream, left, ec);
      if (ec) {
        failUnwritten(*batch, written, ec.message());
        return;
      }
      if (n == 0) break;
      written += n;
      left = consume(left, n);
    }
    if (left.empty()) return;
    // The rest waits for room; frames sent meanwhile wait behind it.
    c->writing = true;
    std::vector<asio::const_buffer> rest(left.begin(), left.end());
    asio::async_write(
        c->stream, std::move(rest),
        [self = shared_from_this(), c, batch, written](boost::system::error_code ec, size_t n) {
          c->writing = false;
          if (ec) self->failUnwritten(*batch, written + n, ec.message());
          if (!c->outbox.empty()) self->writeOutbox(c);
        });
  }

  // The buffers after the first n bytes; a buffer written in part keeps its rest in place.
  static std::span<asio::const_buffer> consume(std::span<asio::const_buffer> buffers, size_t n) {
    while (!buffers.empty() && n >= buffers.front().size()) {
      n -= buffers.front().size();
      buffers = buffers.subspan(1);
    }
    if (!buffers.empty()) buffers.front() += n;
    return buffers;
  }

  // Fails the requests whose frames did not go out whole before a write failed.
  void failUnwritten(const std::vector<OutFrame>& batch, size_t written, const std::string& why) {
    size_t end = 0;
    for (const OutFrame& f : batch) {
      end += f.header.size() + f.body.size();
      if (end <= written) continue;
      if (auto it = pendingRequests.find(f.requestId); it != pendingRequests.end()) {
        it->second->offer(Error{why});
      }
    }
  }

  // The dispatcher's end: the connection can no longer be read.
  void readFailed(Connection& c, const std::string& why) {
    if (connected && conn.get() == &c) {
      log::line("[UDS] Error reading message: " + why);
      connected = false;
    }
    boost::system::error_code ignored;
    c.stream.close(ignored);
  }

  static asio::awaitable<void> messageDispatcher(std::shared_ptr<Impl> self,
                                                 std::shared_ptr<Connection> c) {
    log::line("[UDS] Starting message dispatcher...");
    FrameDecoder decoder;
    PipeReader reader;
    std::array<char, 64 * 1024> buf;
    for (;;) {
      auto [ec, n] = co_await reader.readSome(c->stream, asio::buffer(buf));
      const Status fed = decoder.feed(std::string_view(buf.data(), n));
      while (auto body = decoder.next()) self->handleMessage(*body);
      if (!fed) {
        self->readFailed(*c, fed.error().message);
        co_return;
      }
      if (ec) {
        std::string why = ec.message();
        if (isEndOfStream(ec)) why = decoder.partBegun() ? "unexpected EOF" : "EOF";
        self->readFailed(*c, why);
        co_return;
      }
    }
  }

  void handleMessage(const std::string& body) {
    Routed r = sortMessage(body);
    switch (r.kind) {
      case Routed::Kind::Ignored:
        return;
      case Routed::Kind::Unparsable:
        log::line("[UDS] Failed to parse message: " + r.error);
        return;
      case Routed::Kind::UnparsableResponse:
        log::line("[UDS] Failed to parse response: " + r.error);
        return;
      case Routed::Kind::TaskCompleted:
        handleTaskCompletedNotification(std::move(r.message));
        return;
      case Routed::Kind::Response:
        handleResponse(std::move(r.response));
        return;
    }
  }

  void handleResponse(JSONRPCResponse response) {
    const auto id = requestIDOf(response.ID);
    if (const auto* type = std::get_if<std::string>(&id)) {
      log::line("[UDS] Invalid response ID type: " + *type);
      return;
    }
    const int64_t requestId = std::get<int64_t>(id);
    const auto it = pendingRequests.find(requestId);
    if (it == pendingRequests.end()) {
      log::line("[UDS] No pending request found for ID: " + std::to_string(requestId));
      return;
    }
    if (!it->second->offer(std::move(response))) {
      log::line("[UDS] Failed to deliver response for request: " + std::to_string(requestId) +
                " (channel full or closed)");
    }
  }

  void handleTaskCompletedNotification(boost::json::object message) {
    auto completion = readCompletion(std::move(message));
    if (!completion) {
      log::line(completion.error().message);
      return;
    }
    const std::string id = completion->ID;
    log::line({"[UDS] Received completion notification for task: ", id,
               ", status: ", completion->Status});
    const auto it = pendingTasks.find(id);
    if (it == pendingTasks.end()) {
      log::line("[UDS] No pending task found for ID: " + id);
      return;
    }
    if (it->second->offer(std::move(*completion))) {
      log::line({"[UDS] Notification delivered for task: ", id});
    } else {
      log::line("[UDS] Failed to deliver notification for task: " + id +
                " (channel full or closed)");
    }
  }

  asio::awaitable<Result<std::optional<boost::json::value>>> call(
      std::string method, std::optional<boost::json::value> params) {
    if (Status s = co_await ensureConnected(); !s)
      co_return Error{"failed to connect: " + s.error().message};
    const int64_t id = ++requestID;
    auto queue = std::make_shared<ResponseQueue>(ex);
    pendingRequests[id] = queue;
    async::ScopeGuard remove([this, id] { pendingRequests.erase(id); });

    auto body = writeRequest(id, method, params);
    if (!body) co_return Error{"failed to marshal request: " + body.error().message};
    if (Status s = sendMessage(conn, id, std::move(*body)); !s)
      co_return Error{"failed to send message: " + s.error().message};

    std::optional<Result<JSONRPCResponse>> answer;
    {
      async::DeadlineList::Entry deadline(responseDeadlines, [q = queue.get()] { q->expire(); });
      answer = co_await queue->receive();
    }
    if (!answer) co_return Error{"timeout waiting for response to " + method};
    if (!*answer) co_return Error{"failed to send message: " + answer->error().message};
    JSONRPCResponse& response = **answer;
    if (response.Error) {
      co_return Error{"JSON-RPC error: " + response.Error->Message + " (code " +
                      std::to_string(response.Error->Code) + ")"};
    }
    co_return std::move(response.Result);
  }

  asio::awaitable<Result<ScriptTaskResponse>> executeTask(ScriptTaskRequest task) {
    // Registered before the submission, so a completion that overtakes the ack is kept.
    auto queue = std::make_shared<CompletionQueue>(ex);
    pendingTasks[task.ID] = queue;
    async::ScopeGuard remove([this, id = task.ID] { pendingTasks.erase(id); });

    boost::json::object params;
    params["id"] = task.ID;
    params["name"] = task.Name;
    params["type"] = task.Type;
    params["input"] =
        task.Input ? boost::json::value(std::move(*task.Input)) : boost::json::value(nullptr);
    params["source"] = "mcp";
    auto submitted = co_await call("tasks.submit", boost::json::value(std::move(params)));
    if (!submitted) co_return Error{"failed to submit task: " + submitted.error().message};
    log::line({"[UDS] Task submitted: ", task.ID, ", waiting for completion notification..."});

    std::optional<ScriptTaskResponse> completion;
    {
      async::DeadlineList::Entry deadline(taskDeadlines, [q = queue.get()] { q->expire(); });
      completion = co_await queue->receive();
    }
    if (!completion) co_return Error{"timeout waiting for task " + task.ID + " to complete"};
    log::line({"[UDS] Task completed: ", task.ID, ", status: ", completion->Status});
    co_return std::move(*completion);
  }
};

UDSClient::UDSClient(asio::any_io_executor executor, Timeouts timeouts)
    : impl_(std::make_shared<Impl>(std::move(executor), timeouts)) {}

UDSClient::~UDSClient() {
  // Ends the dispatcher, which would otherwise keep the client's state alive on the loop.
  if (impl_->conn) {
    boost::system::error_code ignored;
    impl_->connected = false;
    impl_->conn->stream.cancel(ignored);
    impl_->conn->stream.close(ignored);
  }
}

asio::awaitable<Status> UDSClient::EnsureConnected() {
  auto impl = impl_;
  co_return co_await impl->ensureConnected();
}

asio::awaitable<Result<std::optional<boost::json::value>>> UDSClient::Call(
    std::string method, std::optional<boost::json::value> params) {
  auto impl = impl_;
  co_return co_await impl->call(std::move(method), std::move(params));
}

asio::awaitable<Result<ScriptTaskResponse>> UDSClient::ExecuteTask(ScriptTaskRequest task) {
  auto impl = impl_;
  co_return co_await impl->executeTask(std::move(task));
}

asio::awaitable<Result<std::vector<ScriptResponse>>> UDSClient::GetAllScripts(std::string sortBy,
                                                                              bool desc) {
  auto impl = impl_;
  boost::json::object params;
  params["sortBy"] = sortBy;
  params["desc"] = desc;
  auto result = co_await impl->call("scripts.list", boost::json::value(std::move(params)));
  if (!result) co_return result.error();
  // An absent result reads as the JSON null: an empty list.
  auto list = readScriptsListResponse(result->value_or(nullptr));
  if (!list) co_return Error{"failed to unmarshal scripts list: " + list.error().message};
  co_return std::move(list->Scripts);
}

asio::awaitable<Result<ScriptResponse>> UDSClient::GetScriptInfo(std::string name) {
  auto impl = impl_;
  boost::json::object params;
  params["name"] = name;
  auto result = co_await impl->call("scripts.getInfo", boost::json::value(std::move(params)));
  if (!result) co_return result.error();
  auto script = readScriptResponse(result->value_or(nullptr));
  if (!script) co_return Error{"failed to unmarshal script info: " + script.error().message};
  co_return std::move(*script);
}

asio::awaitable<Result<std::optional<boost::json::object>>> UDSClient::InstallScriptRawWithMetadata(
    std::string content, std::optional<boost::json::object> settings,
    std::optional<boost::json::object> settingsSchema, std::string instanceID) {
  auto impl = impl_;
  boost::json::object input;
  input["content"] = content;
  // Present only when supplied; an empty object counts as supplied.
  if (settings) input["settings"] = *settings;
  if (settingsSchema) input["settingsSchema"] = *settingsSchema;
  ScriptTaskRequest task;
  // Two installations in the same clock tick must not share a task id.
  task.ID = "install-script-" + instanceID + "-" + std::to_string(clock::uniqueUnixNanos());
  task.Name = "install-script";
  task.Type = "system";
  task.Input = std::move(input);
  auto completion = co_await impl->executeTask(std::move(task));
  if (!completion) co_return completion.error();
  if (completion->Error) co_return Error{completion->Error->Message};
  co_return std::move(completion->Output);
}

Status UDSClient::UninstallScript(const std::string&) {
  return Error{"uninstall via UDS not yet implemented"};
}

}  // namespace kmcp::bridge
