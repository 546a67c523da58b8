// The host pipe client: connection set-up, calls, the dispatcher, tasks and script requests.
#include "bridge/uds_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/small_vector.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bridge/frame.hpp"
#include "bridge/multiplexer.hpp"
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

using Clock = Multiplexer::Clock;
using CallOutcome = Multiplexer::CallOutcome;

// One link over the host's pipe, from dialling to its loss. Writers and the reader hold it by
// shared_ptr, so replacing the client's link never frees one still in use.
struct PipeLink {
  explicit PipeLink(PipeStream s) : stream(std::move(s)) {}
  // Closes the pipe and ends its reader's wait.
  void close() {
    reader.close();
    boost::system::error_code ignored;
    stream.cancel(ignored);
    stream.close(ignored);
  }
  PipeStream stream;
  PipeReader reader;  // the dispatcher's
  // Its reader has ended: the frames queued for it have been failed; a write still under way on
  // it reports when the closing ends it, as its frames may have reached the host.
  bool lost = false;
};

}  // namespace

asio::awaitable<bool> checkPipeExists(asio::any_io_executor executor, std::string path,
                                      BusyWait busy) {
  auto conn = co_await dialPipe(executor, std::move(path), busy);
  if (!conn) co_return false;
  boost::system::error_code ignored;
  conn->close(ignored);
  co_return true;
}

// The connection loop: connecting (and starting the host), writing what the multiplexer hands
// out, reading frames into it, and one timer for its deadlines. The bookkeeping is the
// multiplexer's.
struct UDSClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor executor, Timeouts t)
      : ex(std::move(executor)), timeouts(t), mu(ex), mux({t.response, t.task}), timer(ex) {}

  asio::any_io_executor ex;
  Timeouts timeouts;
  std::shared_ptr<PipeLink> link;
  std::string socketPath;
  async::AsyncMutex mu;  // serialises connection set-up
  bool connected = false;
  Multiplexer mux;
  asio::steady_timer timer;  // armed for the multiplexer's next deadline
  std::optional<Clock::time_point> armedFor;
  bool turnEndPosted = false;  // the flush of the frames queued behind a turn's first one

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
    if (connected && link && !mu.locked()) co_return Status{};
    auto lock = co_await mu.lock();
    if (!lock) co_return Error{std::string(kCancelled)};
    if (connected && link) co_return Status{};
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
    link = std::make_shared<PipeLink>(std::move(*stream));
    socketPath = std::move(path);
    connected = true;
    async::spawn(ex, messageDispatcher(shared_from_this(), link), "[UDS] Message dispatcher failed",
                 [self = shared_from_this(), c = link](const std::string& why) {
                   self->readFailed(*c, why);
                 });
    co_return Status{};
  }

  // Queues request `id`'s frame. The first frame of a loop turn is written at once; frames sent
  // later in the same turn leave together at its end (one posted flush, only then). A turn has
  // surely ended once the host's socket has been read again, so a lone call per turn, the usual
  // case, posts nothing: that would cost the loop a poll of its descriptors per call.
  Status send(int64_t id, std::string body) {
    auto flush = mux.queue(id, std::move(body));
    if (!flush) return flush.error();
    if (*flush == Multiplexer::Flush::NowAndAtTurnEnd) {
      writeBatch(link);
      return Status{};
    }
    if (turnEndPosted || mux.writing()) return Status{};  // a write under way takes it next
    turnEndPosted = true;
    // The flush writes on the link there is when it runs: when the one of this turn is lost
    // meanwhile and a call has connected again, the frames queued since are the new link's.
    asio::post(ex, [self = shared_from_this()] {
      self->turnEndPosted = false;
      const std::shared_ptr<PipeLink> c = self->link;
      if (c && !c->lost && self->mux.turnEnded()) self->writeBatch(c);
    });
    return Status{};
  }

  // The host's socket was read: the turn of the last frame written at once is over.
  void turnPassed(const std::shared_ptr<PipeLink>& c) {
    if (!turnEndPosted && mux.turnEnded()) writeBatch(c);
  }

  // Writes the multiplexer's next batch: at once what the socket takes, the rest when it has
  // room. Headers and bodies go out as buffers of one write, so a large body is not copied.
  void writeBatch(const std::shared_ptr<PipeLink>& c) {
    std::vector<Multiplexer::OutFrame> batch = mux.takeBatch();
    if (batch.empty()) return;
    // Most batches are a frame or two: their buffers fit here without an allocation.
    boost::container::small_vector<asio::const_buffer, 8> buffers;
    buffers.reserve(batch.size() * 2);
    for (const auto& f : batch) {
      buffers.push_back(asio::buffer(f.header));
      buffers.push_back(asio::buffer(f.body));
    }
    boost::system::error_code ec;
    const size_t n = writeNow(
        c->stream, std::span<const asio::const_buffer>(buffers.data(), buffers.size()), ec);
    if (ec) {
      mux.writeFailed(ec.message());
      return;
    }
    const bool more = mux.written(n, Clock::now());
    if (mux.writing()) {
      // The frames go with the write that still needs them (moving the list moves none).
      writeRest(c, std::make_shared<std::vector<Multiplexer::OutFrame>>(std::move(batch)),
                consume({buffers.data(), buffers.size()}, n));
      return;
    }
    mux.batchDone(std::move(batch));
    armTimer();
    if (more) writeBatch(c);
  }

  // What writeNow left of a batch, a piece at a time as the socket takes it; later frames wait
  // behind it. Each piece is reported as it leaves: a frame completed by one starts its response
  // deadline then, not once the whole batch has left (a host that reads a frame and then stops
  // reading would otherwise keep that frame's call waiting for ever).
  void writeRest(const std::shared_ptr<PipeLink>& c,
                 std::shared_ptr<std::vector<Multiplexer::OutFrame>> batch,
                 std::vector<asio::const_buffer> rest) {
    // The operation keeps a copy of the list; this one tells what is left after it.
    auto left = std::make_shared<std::vector<asio::const_buffer>>(std::move(rest));
    c->stream.async_write_some(
        *left, [self = shared_from_this(), c, batch, left](boost::system::error_code ec, size_t n) {
          // Reported even when the connection was lost under it (its closing ends the write):
          // the frames it completed reached the host and wait for their answers.
          self->mux.written(n, Clock::now());
          if (ec) self->mux.writeFailed(ec.message());
          self->armTimer();
          if (!ec && self->mux.writing()) {
            self->writeRest(c, batch, consume({left->data(), left->size()}, n));
            return;
          }
          if (self->mux.writing() || self->mux.queuedFrames() == 0) return;
          // Frames queued behind it: on this connection, or on the next when this one went.
          const std::shared_ptr<PipeLink> next = c->lost ? self->link : c;
          if (next && !next->lost) self->writeBatch(next);
        });
  }

  // The buffers after the first n bytes; a buffer written in part keeps its rest.
  static std::vector<asio::const_buffer> consume(std::span<const asio::const_buffer> buffers,
                                                 size_t n) {
    std::vector<asio::const_buffer> rest;
    for (const auto& b : buffers) {
      if (n >= b.size()) {
        n -= b.size();
        continue;
      }
      rest.push_back(b + n);
      n = 0;
    }
    return rest;
  }

  // Arms the timer for the multiplexer's next deadline when it is not armed for one as early.
  void armTimer() {
    const auto next = mux.nextDeadline();
    if (!next || (armedFor && *armedFor <= *next)) return;
    armedFor = next;
    timer.expires_at(*next);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // re-armed, or the client is going
      self->armedFor.reset();
      self->mux.timePassed(Clock::now());
      self->armTimer();
    });
  }

  // The dispatcher's end: the connection can no longer be read.
  void readFailed(PipeLink& c, const std::string& why) {
    if (connected && link.get() == &c) {
      log::line("[UDS] Error reading message: " + why);
      connected = false;
    }
    if (!c.lost) {
      c.lost = true;
      mux.connectionLost(why);
    }
    c.close();
  }

  static asio::awaitable<void> messageDispatcher(std::shared_ptr<Impl> self,
                                                 std::shared_ptr<PipeLink> c) {
    log::line("[UDS] Starting message dispatcher...");
    FrameDecoder decoder;
    std::array<char, 64 * 1024> buf;
    for (;;) {
      auto [ec, n] = co_await c->reader.readSome(c->stream, asio::buffer(buf));
      // The calls and tasks that this read ends go on when it has been handled, before the
      // loop polls again (nothing below waits).
      async::WakeBatch wakes;
      const Status fed = decoder.feed(std::string_view(buf.data(), n));
      while (auto body = decoder.next()) self->mux.frameRead(*body);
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
      if (!c->lost) self->turnPassed(c);
    }
  }

  asio::awaitable<Result<std::optional<boost::json::value>>> call(
      std::string method, std::optional<boost::json::value> params) {
    return callWith(std::move(method),
                    [params = std::move(params)](int64_t id, std::string_view m) {
                      return writeRequest(id, m, params);
                    });
  }

  // A call whose request body `writeBody(id, method)` writes once the call has its id.
  template <class WriteBody>
  asio::awaitable<Result<std::optional<boost::json::value>>> callWith(std::string method,
                                                                      WriteBody writeBody) {
    if (Status s = co_await ensureConnected(); !s)
      co_return Error{"failed to connect: " + s.error().message};
    async::OneShot<CallOutcome> done(ex);
    const int64_t id = mux.startCall([&done](CallOutcome o) { done.offer(std::move(o)); });
    async::ScopeGuard end([this, id] { mux.endCall(id); });

    Result<std::string> body = writeBody(id, std::string_view(method));
    if (!body) co_return Error{"failed to marshal request: " + body.error().message};
    if (Status s = send(id, std::move(*body)); !s)
      co_return Error{"failed to send message: " + s.error().message};

    auto outcome = co_await done.receive();
    if (!outcome) co_return Error{std::string(kCancelled)};
    switch (outcome->kind) {
      case CallOutcome::Kind::TimedOut:
        co_return Error{"timeout waiting for response to " + method};
      case CallOutcome::Kind::Unsent:
        co_return Error{"failed to send message: " + outcome->error};
      case CallOutcome::Kind::Answered:
        break;
    }
    JSONRPCResponse& response = outcome->response;
    if (response.Error) {
      co_return Error{"JSON-RPC error: " + response.Error->Message + " (code " +
                      std::to_string(response.Error->Code) + ")"};
    }
    co_return std::move(response.Result);
  }

  asio::awaitable<Result<ScriptTaskResponse>> executeTask(ScriptTaskRequest task) {
    // Registered before the submission, so a completion that overtakes the ack is kept.
    async::OneShot<std::optional<ScriptTaskResponse>> done(ex);
    const uint64_t key = mux.startTask(
        task.ID, [&done](std::optional<ScriptTaskResponse> c) { done.offer(std::move(c)); });
    async::ScopeGuard end([this, key] { mux.endTask(key); });

    // Written straight from the task: a tree of it would copy the input.
    auto submitted = co_await callWith(
        "tasks.submit", [&task](int64_t id, std::string_view) -> Result<std::string> {
          return writeTaskSubmit(id, task);
        });
    if (!submitted) co_return Error{"failed to submit task: " + submitted.error().message};
    log::line({"[UDS] Task submitted: ", task.ID, ", waiting for completion notification..."});
    mux.submitted(key, Clock::now());
    armTimer();

    auto completion = co_await done.receive();
    if (!completion || !*completion)
      co_return Error{"timeout waiting for task " + task.ID + " to complete"};
    log::line({"[UDS] Task completed: ", task.ID, ", status: ", (*completion)->Status});
    co_return std::move(**completion);
  }
};

UDSClient::UDSClient(asio::any_io_executor executor, Timeouts timeouts)
    : impl_(std::make_shared<Impl>(std::move(executor), timeouts)) {}

UDSClient::~UDSClient() {
  // Ends the dispatcher and the timer's wait, which would otherwise keep the client's state
  // alive on the loop.
  impl_->timer.cancel();
  if (impl_->link) {
    impl_->connected = false;
    impl_->link->close();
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
