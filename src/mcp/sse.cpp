// Legacy SSE transport: sessions live exactly as long as their GET stream.
#include "mcp/sse.hpp"

#include <string>

#include <boost/asio/this_coro.hpp>

#include "json/json.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/session_id.hpp"
#include "support/async.hpp"

namespace kmcp::mcp {

namespace asio = boost::asio;

namespace {

// The session's one stream: an event goes once written (no replay), and every message taken
// holds room until its answer is written (or it turns out to owe none).
constexpr StreamPolicy kStream{.history = 0,
                               .dropsUnwritten = false,
                               .answerLimit = SSEHandler::kQueueLimit,
                               .endsWhenAnswered = false,
                               .unsentLimit = kUnsentLimit};

std::string event(std::string_view name, std::string_view data) {
  std::string e;
  // The 16 is the exact length of the fixed text: "event: " is 7, the line break with "data: " is
  // 7 and the closing blank line is 2, so the appends fit without a second allocation. `data` must
  // hold no line break, since that would end the data field early.
  e.reserve(name.size() + data.size() + 16);
  e.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return e;
}

// The stream and index numbers go unused: with no history there is nothing to resume, so events
// carry no id line.
std::string messageEvent(int64_t, int64_t, std::string_view data) { return event("message", data); }

struct SseService final : HttpTransport::Service {
  using Service::Service;

  asio::awaitable<void> serve(http::Request req, http::Exchange& ex) override {
    if (req.method == "POST") {
      co_await serveMessage(std::move(req), ex);
    } else if (req.method == "GET") {
      co_await serveStream(std::move(req), ex);
    } else {
      co_await ex.respond(http::textResponse(405, "invalid method"));
    }
  }

  asio::awaitable<void> serveStream(http::Request req, http::Exchange& ex) {
    // An empty `getServer` and one that returns nullptr are treated alike, before any session is
    // made.
    Server* server = getServer ? getServer(req) : nullptr;
    if (server == nullptr) {
      co_await ex.respond(http::textResponse(500, "connection failed"));
      co_return;
    }
    if (!sessions.admit()) {
      co_await ex.respond(tooManySessions());
      co_return;
    }
    auto s = SessionCore::create(co_await asio::this_coro::executor, newSessionId(logTag), kStream,
                                 logTag);
    s->connect(*server);
    sessions.add(s);
    // However the stream ends (a write that throws included), the session ends with it.
    async::ScopeGuard ended([this, s] { sessions.end(s); });
    // The session's id has not been sent to anyone yet, so no other reader can hold the stream and
    // the optional is dereferenced below without a check.
    std::optional<EventStream::Reader> reader = s->mainStream()->attach();

    http::Headers headers{{"Content-Type", "text/event-stream"},
                          {"Cache-Control", "no-cache"},
                          {"Connection", "keep-alive"}};
    bool open = co_await ex.beginStream(200, std::move(headers));
    // The endpoint event goes first, as the client cannot POST until it knows the id. With mount
    // "/api" and path "/sse" it reads "/api/sse?sessionid=" and the id, whose letters and digits
    // need no escaping.
    if (open)
      open = co_await ex.write(
          event("endpoint", req.mount + std::string(req.path()) + "?sessionid=" + s->id()));
    // This stays suspended while the stream is served; returning from it lets the guard above end
    // the session.
    if (open) co_await writeEvents(s, std::move(*reader), ex, messageEvent, logTag);
  }

  // The POST's own response only says whether the message was taken. Its answer travels on the
  // session's GET stream, through `writeEvents` in `serveStream`.
  asio::awaitable<void> serveMessage(http::Request req, http::Exchange& ex) {
    const std::optional<std::string> id = req.query("sessionid");
    if (!id || id->empty()) {
      co_await ex.respond(http::textResponse(400, "sessionid must be provided"));
      co_return;
    }
    std::shared_ptr<SessionCore> s = sessions.find(*id);
    if (!s) {
      co_await ex.respond(http::textResponse(404, "session not found"));
      co_return;
    }
    s->requestSeen();
    Result<json::value> parsed = json::parseMessage(req.body);
    Message message;
    if (parsed) message = classify(std::move(*parsed));
    if (message.kind == MessageKind::Invalid) {
      co_await ex.respond(http::textResponse(400, "failed to parse body"));
      co_return;
    }
    std::shared_ptr<EventStream> stream = s->mainStream();
    // Room is taken before the hand-over, for notifications as well as requests. With 100 messages
    // held, the next POST waits here, its response unsent, until one gives its room back.
    if (!co_await stream->accept()) {
      co_await ex.respond(http::textResponse(400, "session closed"));
      co_return;
    }
    // The `true` matches the `accept` above: this message holds room on the stream.
    s->handOver(std::move(stream), std::move(message), true);
    co_await ex.respond(http::emptyResponse(202));
  }
};

}  // namespace

SSEHandler::SSEHandler(ServerForRequest getServer, SessionLimits limits, std::string logTag)
    : HttpTransport(std::make_shared<SseService>(std::move(getServer), std::move(limits),
                                                 std::move(logTag))) {}

}  // namespace kmcp::mcp
