// Streamable HTTP transport. Each POST that carries requests gets a stream of its own (ids 1,
// 2, ...); stream 0 carries what the server sends on its own and is read by a GET. Events are
// numbered "<stream>_<index>" so that a client that lost a stream can resume it with GET and
// Last-Event-ID.
#include "mcp/streamable_http.hpp"

#include <charconv>
#include <deque>
#include <limits>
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
// Messages kept for replay on a stream, and streams kept for resumption per session.
constexpr size_t kStreamHistory = 1000;
constexpr size_t kMaxStreams = 1000;
// Requests of one POST handed to the engine whose answers have not been written yet: a client
// that reads its answers slowly (or not at all) holds back the rest of its batch, so answers
// are neither lost nor piled up without end.
constexpr size_t kUnwrittenAnswers = 1000;

struct Stream {
  explicit Stream(asio::any_io_executor ex, int64_t id) : id(id), signal(ex), room(ex) {
    signal.expires_at(asio::steady_timer::time_point::max());
    room.expires_at(asio::steady_timer::time_point::max());
  }
  int64_t id;
  std::deque<std::string> messages;
  int64_t firstIndex = 0;       // index of messages.front()
  int64_t nextUndelivered = 0;  // where a GET without Last-Event-ID starts
  size_t pendingRequests = 0;   // requests of this POST not yet answered
  size_t unwritten = 0;         // requests handed to the engine, answers not yet written
  bool attached = false;        // an HTTP answer is writing this stream now
  asio::steady_timer signal;    // cancelled when a message arrives or the session closes
  asio::steady_timer room;      // cancelled when unwritten shrinks or the session closes

  int64_t endIndex() const { return firstIndex + static_cast<int64_t>(messages.size()); }
  void push(std::string m) {
    messages.push_back(std::move(m));
    trim();
    signal.cancel();
  }
  // Drops the oldest messages beyond the history. The GET stream (0) carries what the server
  // sends on its own and may drop unread ones; a POST stream's answers go only once written.
  void trim() {
    while (messages.size() > kStreamHistory && (id == 0 || firstIndex < nextUndelivered)) {
      messages.pop_front();
      ++firstIndex;
    }
  }
  void answerWritten() {
    if (id == 0 || unwritten == 0) return;
    --unwritten;
    room.cancel();
  }
};

struct HttpSession {
  std::string id;
  SessionPtr mcp;
  std::map<int64_t, std::shared_ptr<Stream>> streams;
  int64_t nextStreamId = 1;
  bool closed = false;

  void close() {
    if (closed) return;
    closed = true;
    if (mcp) mcp->close();
    mcp.reset();
    for (auto& [id, s] : streams) {
      s->signal.cancel();
      s->room.cancel();
    }
  }
};

// The engine's way to our stream 0; holds the session weakly (the session holds the engine's).
class Outbox final : public Connection {
 public:
  explicit Outbox(std::weak_ptr<HttpSession> s) : session_(std::move(s)) {}
  void send(std::string message) override {
    std::shared_ptr<HttpSession> s = session_.lock();
    if (!s || s->closed) return;
    s->streams.at(0)->push(std::move(message));
  }

 private:
  std::weak_ptr<HttpSession> session_;
};

// Splits an Accept header list into what it allows.
void scanAccept(const http::Request& r, bool& json, bool& stream) {
  json = stream = false;
  for (const std::string& value : r.headerValues("Accept")) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string_view item = std::string_view(value).substr(start, end - start);
      item = item.substr(0, item.find(';'));
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item == "application/json" || item == "application/*") json = true;
      if (item == "text/event-stream" || item == "text/*") stream = true;
      if (item == "*/*") json = stream = true;
      start = end + 1;
    }
  }
}

bool parseEventId(std::string_view s, int64_t& stream, int64_t& index) {
  const size_t us = s.find('_');
  if (us == std::string_view::npos) return false;
  const auto a = std::from_chars(s.data(), s.data() + us, stream);
  const auto b = std::from_chars(s.data() + us + 1, s.data() + s.size(), index);
  // The largest index is never sent: the event after it could not be numbered.
  return a.ec == std::errc() && a.ptr == s.data() + us && b.ec == std::errc() &&
         b.ptr == s.data() + s.size() && stream >= 0 && index >= 0 &&
         index < std::numeric_limits<int64_t>::max();
}

http::Headers streamHeaders(const std::string& sessionId) {
  return {{"Mcp-Session-Id", sessionId},
          {"Content-Type", "text/event-stream"},
          {"Cache-Control", "no-cache, no-transform"},
          {"Connection", "keep-alive"}};
}

}  // namespace

struct StreamableHTTPHandler::Impl {
  ServerForRequest getServer;
  std::map<std::string, std::shared_ptr<HttpSession>, std::less<>> sessions;

  void closeSession(const std::shared_ptr<HttpSession>& s) {
    sessions.erase(s->id);
    s->close();
  }

  asio::awaitable<void> serve(http::Request req, http::Exchange& ex);
  asio::awaitable<void> servePost(std::shared_ptr<HttpSession> s, http::Request req,
                                  http::Exchange& ex);
  asio::awaitable<void> serveGet(std::shared_ptr<HttpSession> s, http::Request req,
                                 http::Exchange& ex);
};

namespace {

// Hands one incoming message to the engine and files its reply on the POST's stream.
asio::awaitable<void> deliver(std::shared_ptr<HttpSession> s, std::shared_ptr<Stream> stream,
                              json::value message, bool isRequest) {
  SessionPtr mcp = s->mcp;
  std::optional<std::string> reply;
  if (mcp) reply = co_await mcp->receive(std::move(message));
  if (isRequest && stream->pendingRequests > 0) --stream->pendingRequests;
  if (reply && !s->closed) {
    stream->push(std::move(*reply));
  } else {
    if (isRequest) stream->answerWritten();
    stream->signal.cancel();
  }
}

// Hands a POST's messages to the engine in their order, each request only once its stream has
// room for another unwritten answer. Spawned deliveries take their turns in the engine in the
// order they were spawned.
asio::awaitable<void> feed(std::shared_ptr<HttpSession> s, std::shared_ptr<Stream> stream,
                           std::vector<json::value> messages) {
  const auto executor = co_await asio::this_coro::executor;
  for (json::value& v : messages) {
    const bool isRequest = classify(v, false).kind == MessageKind::Request;
    if (isRequest) {
      while (!s->closed && stream->unwritten >= kUnwrittenAnswers)
        co_await stream->room.async_wait(tuple);
      if (s->closed) co_return;
      ++stream->unwritten;
    }
    asio::co_spawn(executor, deliver(s, stream, std::move(v), isRequest),
                   [](std::exception_ptr) {});
  }
}

// Writes a stream's events from `next` on until it is complete (a POST stream whose requests
// are all answered), the client goes away or the session closes.
asio::awaitable<void> pump(std::shared_ptr<HttpSession> s, std::shared_ptr<Stream> stream,
                           int64_t next, http::Exchange& ex) {
  stream->attached = true;
  for (;;) {
    if (next < stream->firstIndex) next = stream->firstIndex;  // older events are gone
    while (next < stream->endIndex() && !ex.gone()) {
      const std::string& data = stream->messages[static_cast<size_t>(next - stream->firstIndex)];
      std::string event = "event: message\nid: " + std::to_string(stream->id) + "_" +
                          std::to_string(next) + "\ndata: " + data + "\n\n";
      if (!co_await ex.write(std::move(event))) break;
      ++next;
      if (next > stream->nextUndelivered) {
        stream->nextUndelivered = next;
        stream->answerWritten();
        stream->trim();
      }
    }
    if (ex.gone() || s->closed) break;
    if (stream->id != 0 && stream->pendingRequests == 0 && next >= stream->endIndex()) {
      s->streams.erase(stream->id);  // complete and delivered: nothing left to resume
      break;
    }
    co_await (stream->signal.async_wait(tuple) || ex.clientGone());
  }
  stream->attached = false;
}

}  // namespace

asio::awaitable<void> StreamableHTTPHandler::Impl::serve(http::Request req, http::Exchange& ex) {
  bool acceptsJson = false;
  bool acceptsStream = false;
  scanAccept(req, acceptsJson, acceptsStream);
  if (req.method == "GET") {
    if (!acceptsStream) {
      co_await ex.respond(
          http::textResponse(400, "Accept must contain 'text/event-stream' for GET requests"));
      co_return;
    }
  } else if (!acceptsJson || !acceptsStream) {
    co_await ex.respond(http::textResponse(
        400, "Accept must contain both 'application/json' and 'text/event-stream'"));
    co_return;
  }

  std::shared_ptr<HttpSession> session;
  if (std::optional<std::string> id = req.header("Mcp-Session-Id"); id && !id->empty()) {
    auto it = sessions.find(*id);
    if (it == sessions.end()) {
      co_await ex.respond(http::textResponse(404, "session not found"));
      co_return;
    }
    session = it->second;
  }

  if (req.method == "DELETE") {
    if (!session) {
      co_await ex.respond(http::textResponse(400, "DELETE requires an Mcp-Session-Id header"));
      co_return;
    }
    closeSession(session);
    co_await ex.respond(http::emptyResponse(204));
    co_return;
  }
  if (req.method != "GET" && req.method != "POST") {
    http::Response r = http::textResponse(405, "unsupported method");
    r.headers.push_back({"Allow", "GET, POST"});
    co_await ex.respond(std::move(r));
    co_return;
  }

  if (!session) {
    Server* server = getServer ? getServer(req) : nullptr;
    if (server == nullptr) {
      co_await ex.respond(http::textResponse(500, "failed connection"));
      co_return;
    }
    session = std::make_shared<HttpSession>();
    session->id = http::randomSessionId();
    session->streams[0] = std::make_shared<Stream>(server->executor(), 0);
    session->mcp = server->connect(std::make_shared<Outbox>(session), session->id);
    sessions[session->id] = session;
  }

  if (req.method == "POST") {
    co_await servePost(std::move(session), std::move(req), ex);
  } else {
    co_await serveGet(std::move(session), std::move(req), ex);
  }
}

asio::awaitable<void> StreamableHTTPHandler::Impl::servePost(std::shared_ptr<HttpSession> s,
                                                             http::Request req,
                                                             http::Exchange& ex) {
  if (req.header("Last-Event-ID")) {
    co_await ex.respond(http::textResponse(400, "can't send Last-Event-ID for POST request"));
    co_return;
  }
  Result<json::value> parsed = json::parse(req.body);
  std::vector<json::value> incoming;
  bool valid = parsed.ok();
  if (valid && parsed->is_array()) {
    for (json::value& v : parsed->as_array()) incoming.push_back(std::move(v));
    valid = !incoming.empty();
  } else if (valid) {
    incoming.push_back(std::move(*parsed));
  }
  size_t requests = 0;
  for (const json::value& v : incoming) {
    const MessageKind kind = classify(v, false).kind;
    if (kind == MessageKind::Invalid) valid = false;
    if (kind == MessageKind::Request) ++requests;
  }
  if (!valid) {
    co_await ex.respond(http::textResponse(400, "malformed payload"));
    co_return;
  }

  const auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_shared<Stream>(executor, requests > 0 ? s->nextStreamId++ : -1);
  stream->pendingRequests = requests;
  if (requests > 0) {
    if (s->streams.size() > kMaxStreams) {
      // Drop the oldest stream that nobody reads and that waits for nothing.
      for (auto it = std::next(s->streams.begin()); it != s->streams.end(); ++it) {
        if (!it->second->attached && it->second->pendingRequests == 0) {
          s->streams.erase(it);
          break;
        }
      }
    }
    s->streams[stream->id] = stream;
  }
  // A cancellation goes to the engine at once: it must not wait behind the request it cancels.
  // The rest go in their order, as fast as the client takes the answers.
  std::vector<json::value> ordered;
  for (json::value& v : incoming) {
    const Message m = classify(v, false);
    if (m.kind == MessageKind::Notification && m.method == "notifications/cancelled") {
      asio::co_spawn(executor, deliver(s, stream, std::move(v), false), [](std::exception_ptr) {});
    } else {
      ordered.push_back(std::move(v));
    }
  }
  asio::co_spawn(executor, feed(s, stream, std::move(ordered)), [](std::exception_ptr) {});
  if (requests == 0) {
    co_await ex.respond(http::emptyResponse(202));
    co_return;
  }
  if (!co_await ex.beginStream(200, streamHeaders(s->id))) co_return;
  co_await pump(s, stream, 0, ex);
}

asio::awaitable<void> StreamableHTTPHandler::Impl::serveGet(std::shared_ptr<HttpSession> s,
                                                            http::Request req, http::Exchange& ex) {
  std::shared_ptr<Stream> stream = s->streams.at(0);
  int64_t next = stream->nextUndelivered;
  if (std::optional<std::string> last = req.header("Last-Event-ID")) {
    int64_t streamId = 0;
    int64_t index = 0;
    if (!parseEventId(*last, streamId, index)) {
      co_await ex.respond(http::textResponse(400, "malformed Last-Event-ID"));
      co_return;
    }
    auto it = s->streams.find(streamId);
    if (it == s->streams.end()) {
      if (streamId >= s->nextStreamId) {
        co_await ex.respond(http::textResponse(400, "malformed Last-Event-ID"));
        co_return;
      }
      // That stream was complete and fully delivered: there is nothing to replay.
      co_await ex.beginStream(200, streamHeaders(s->id));
      co_return;
    }
    stream = it->second;
    next = index + 1;
  }
  if (stream->attached) {
    co_await ex.respond(http::textResponse(409, "stream ID conflicts with ongoing stream"));
    co_return;
  }
  if (!co_await ex.beginStream(200, streamHeaders(s->id))) co_return;
  co_await pump(s, stream, next, ex);
}

StreamableHTTPHandler::StreamableHTTPHandler(ServerForRequest getServer)
    : impl_(std::make_shared<Impl>()) {
  impl_->getServer = std::move(getServer);
}

StreamableHTTPHandler::~StreamableHTTPHandler() {
  for (auto& [id, s] : impl_->sessions) s->close();
}

asio::awaitable<void> StreamableHTTPHandler::operator()(http::Request request,
                                                        http::Exchange& exchange) {
  std::shared_ptr<Impl> impl = impl_;
  co_await impl->serve(std::move(request), exchange);
}

std::size_t StreamableHTTPHandler::sessionCount() const { return impl_->sessions.size(); }

}  // namespace kmcp::mcp
