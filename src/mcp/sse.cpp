// Legacy SSE transport: sessions live exactly as long as their GET stream.
#include "mcp/sse.hpp"

#include <deque>
#include <map>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/random.hpp"
#include "json/json.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"

namespace kmcp::mcp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct SseSession {
  explicit SseSession(asio::any_io_executor ex) : outgoingSignal(ex), roomSignal(ex) {
    outgoingSignal.expires_at(asio::steady_timer::time_point::max());
    roomSignal.expires_at(asio::steady_timer::time_point::max());
  }
  // A message on its way to the stream; an answer holds its request's place in the queue
  // until it has been written, so a client that does not read its stream cannot make us
  // buffer answers without end: its POSTs wait for room instead.
  struct Outgoing {
    std::string data;
    bool answer = false;
  };

  std::string id;
  SessionPtr mcp;
  std::deque<Outgoing> outgoing;
  asio::steady_timer outgoingSignal;  // cancelled when outgoing grows or the session closes
  size_t inFlight = 0;                // messages taken and not yet answered on the stream
  asio::steady_timer roomSignal;      // cancelled when inFlight shrinks or the session closes
  bool closed = false;

  void post(std::string message, bool answer = false) {
    if (closed) return;
    outgoing.push_back({std::move(message), answer});
    outgoingSignal.cancel();
  }
  void release() {
    --inFlight;
    roomSignal.cancel();
  }
  void close() {
    if (closed) return;
    closed = true;
    if (mcp) mcp->close();
    mcp.reset();
    outgoingSignal.cancel();
    roomSignal.cancel();
  }
};

class Outbox final : public Connection {
 public:
  explicit Outbox(std::weak_ptr<SseSession> s) : session_(std::move(s)) {}
  void send(std::string message) override {
    if (std::shared_ptr<SseSession> s = session_.lock()) s->post(std::move(message));
  }

 private:
  std::weak_ptr<SseSession> session_;
};

asio::awaitable<void> deliver(std::shared_ptr<SseSession> s, json::value message) {
  SessionPtr mcp = s->mcp;
  std::optional<std::string> reply;
  if (mcp) reply = co_await mcp->receive(std::move(message));
  if (reply && !s->closed) {
    s->post(std::move(*reply), true);
  } else {
    s->release();
  }
}

std::string event(std::string_view name, std::string_view data) {
  std::string e;
  e.reserve(name.size() + data.size() + 16);
  e.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return e;
}

}  // namespace

struct SSEHandler::Impl {
  ServerForRequest getServer;
  std::map<std::string, std::shared_ptr<SseSession>, std::less<>> sessions;

  asio::awaitable<void> serveStream(http::Request req, http::Exchange& ex);
  asio::awaitable<void> serveMessage(http::Request req, http::Exchange& ex);
};

asio::awaitable<void> SSEHandler::Impl::serveStream(http::Request req, http::Exchange& ex) {
  Server* server = getServer ? getServer(req) : nullptr;
  if (server == nullptr) {
    co_await ex.respond(http::textResponse(500, "connection failed"));
    co_return;
  }
  auto s = std::make_shared<SseSession>(co_await asio::this_coro::executor);
  s->id = http::randomSessionId();
  s->mcp = server->connect(std::make_shared<Outbox>(s), s->id);
  sessions[s->id] = s;

  http::Headers headers{{"Content-Type", "text/event-stream"},
                        {"Cache-Control", "no-cache"},
                        {"Connection", "keep-alive"}};
  bool open = co_await ex.beginStream(200, std::move(headers));
  if (open)
    open = co_await ex.write(event("endpoint", std::string(req.path()) + "?sessionid=" + s->id));
  while (open && !s->closed) {
    while (open && !s->outgoing.empty()) {
      SseSession::Outgoing message = std::move(s->outgoing.front());
      s->outgoing.pop_front();
      open = co_await ex.write(event("message", message.data));
      if (message.answer) s->release();
    }
    if (!open || s->closed) break;
    co_await (s->outgoingSignal.async_wait(tuple) || ex.clientGone());
    if (ex.gone()) break;
  }
  sessions.erase(s->id);
  s->close();
}

asio::awaitable<void> SSEHandler::Impl::serveMessage(http::Request req, http::Exchange& ex) {
  const std::optional<std::string> id = req.query("sessionid");
  if (!id || id->empty()) {
    co_await ex.respond(http::textResponse(400, "sessionid must be provided"));
    co_return;
  }
  auto it = sessions.find(*id);
  if (it == sessions.end()) {
    co_await ex.respond(http::textResponse(404, "session not found"));
    co_return;
  }
  std::shared_ptr<SseSession> s = it->second;
  Result<json::value> parsed = json::parse(req.body);
  if (!parsed || classify(*parsed).kind == MessageKind::Invalid) {
    co_await ex.respond(http::textResponse(400, "failed to parse body"));
    co_return;
  }
  while (s->inFlight >= SSEHandler::kQueueLimit && !s->closed)
    co_await s->roomSignal.async_wait(tuple);
  if (s->closed) {
    co_await ex.respond(http::textResponse(400, "session closed"));
    co_return;
  }
  ++s->inFlight;
  asio::co_spawn(co_await asio::this_coro::executor, deliver(s, std::move(*parsed)),
                 [](std::exception_ptr) {});
  co_await ex.respond(http::emptyResponse(202));
}

SSEHandler::SSEHandler(ServerForRequest getServer) : impl_(std::make_shared<Impl>()) {
  impl_->getServer = std::move(getServer);
}

SSEHandler::~SSEHandler() {
  for (auto& [id, s] : impl_->sessions) s->close();
}

asio::awaitable<void> SSEHandler::operator()(http::Request request, http::Exchange& exchange) {
  std::shared_ptr<Impl> impl = impl_;
  if (request.method == "POST") {
    co_await impl->serveMessage(std::move(request), exchange);
  } else if (request.method == "GET") {
    co_await impl->serveStream(std::move(request), exchange);
  } else {
    co_await exchange.respond(http::textResponse(405, "invalid method"));
  }
}

std::size_t SSEHandler::sessionCount() const { return impl_->sessions.size(); }

}  // namespace kmcp::mcp
