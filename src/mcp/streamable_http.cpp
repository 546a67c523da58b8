// Streamable HTTP transport. Each POST that carries requests gets a stream of its own (ids 1,
// 2, ...); stream 0 carries what the server sends on its own and is read by a GET. Events are
// numbered "<stream>_<index>" so that a client that lost a stream can resume it with GET and
// Last-Event-ID.
#include "mcp/streamable_http.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "json/json.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/session_id.hpp"
#include "support/log.hpp"
#include "support/spawn.hpp"
#include "support/text.hpp"

namespace kmcp::mcp {

namespace asio = boost::asio;

namespace {

// Messages kept for replay on a stream, and streams kept for resumption per session.
constexpr size_t kStreamHistory = 1000;
constexpr size_t kMaxStreams = 1000;
// Requests of one POST handed to the engine whose answers have not been written yet: a client
// that reads its answers slowly (or not at all) holds back the rest of its batch, so answers
// are neither lost nor piled up without end.
constexpr size_t kUnwrittenAnswers = 1000;

// Stream 0 carries what the server sends on its own and may drop unread messages past the
// history; a POST's stream keeps its answers until written and ends once all are.
constexpr StreamPolicy kServerStream{.history = kStreamHistory,
                                     .dropsUnwritten = true,
                                     .answerLimit = 0,
                                     .endsWhenAnswered = false,
                                     .unsentLimit = kUnsentLimit};
constexpr StreamPolicy kPostStream{.history = kStreamHistory,
                                   .dropsUnwritten = false,
                                   .answerLimit = kUnwrittenAnswers,
                                   .endsWhenAnswered = true,
                                   .unsentLimit = kUnsentLimit};

// Splits an Accept header list into what it allows.
void scanAccept(const http::Request& r, bool& json, bool& stream) {
  json = stream = false;
  r.eachHeaderValue("Accept", [&](std::string_view value) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string_view item = std::string_view(value).substr(start, end - start);
      item = text::trim(item.substr(0, item.find(';')), " \t");
      if (item == "application/json" || item == "application/*") json = true;
      if (item == "text/event-stream" || item == "text/*") stream = true;
      if (item == "*/*") json = stream = true;
      start = end + 1;
    }
  });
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
  // Made in place: a list of them would be copied.
  http::Headers h;
  h.reserve(4);
  h.push_back({"Mcp-Session-Id", sessionId});
  h.push_back({"Content-Type", "text/event-stream"});
  h.push_back({"Cache-Control", "no-cache, no-transform"});
  h.push_back({"Connection", "keep-alive"});
  return h;
}

std::string messageEvent(int64_t stream, int64_t index, std::string_view data) {
  const std::string s = std::to_string(stream);
  const std::string i = std::to_string(index);
  std::string event;
  event.reserve(29 + s.size() + i.size() + data.size());
  event.append("event: message\nid: ").append(s).append("_").append(i);
  event.append("\ndata: ").append(data).append("\n\n");
  return event;
}

// Hands a POST's messages to the engine in their order, each request only once its stream has
// room for another unwritten answer. Handed-over messages take their turns in the engine in
// the order they were handed over.
asio::awaitable<void> feed(std::shared_ptr<SessionCore> s, std::shared_ptr<EventStream> stream,
                           std::vector<Message> messages) {
  // A feed cut short by a failure leaves requests that will never be answered: the stream then
  // ends instead of waiting for them.
  async::ScopeGuard cutShort([&stream] {
    if (stream) stream->close();
  });
  for (Message& m : messages) {
    const bool isRequest = m.kind == MessageKind::Request;
    if (isRequest && !co_await stream->accept()) co_return;
    s->handOver(stream, std::move(m), isRequest);
  }
  cutShort.dismiss();
}

// The answer is made here, not in the awaiting coroutine, whose frame would otherwise hold one
// for each place that answers (and grow too large for the loop to recycle its memory).
asio::awaitable<bool> respondText(http::Exchange& ex, int status, std::string_view message) {
  return ex.respond(http::textResponse(status, message));
}
asio::awaitable<bool> respondEmpty(http::Exchange& ex, int status) {
  return ex.respond(http::emptyResponse(status));
}
asio::awaitable<bool> respondUnsupported(http::Exchange& ex) {
  http::Response r = http::textResponse(405, "unsupported method");
  r.headers.push_back({"Allow", "GET, POST"});
  return ex.respond(std::move(r));
}

struct StreamableService final : HttpTransport::Service {
  using Service::Service;

  asio::awaitable<void> serve(http::Request req, http::Exchange& ex) override;
  // `s` is empty for a request that names no session: a new one is made once the request has
  // passed its checks.
  asio::awaitable<void> servePost(std::shared_ptr<SessionCore> s, http::Request req,
                                  http::Exchange& ex);
  asio::awaitable<void> serveGet(std::shared_ptr<SessionCore> s, http::Request req,
                                 http::Exchange& ex);
  // A new session joined to the engine; nullptr when none can be had (then answered).
  asio::awaitable<std::shared_ptr<SessionCore>> newSession(const http::Request& req,
                                                           http::Exchange& ex);
};

asio::awaitable<void> StreamableService::serve(http::Request req, http::Exchange& ex) {
  bool acceptsJson = false;
  bool acceptsStream = false;
  scanAccept(req, acceptsJson, acceptsStream);
  if (req.method == "GET") {
    if (!acceptsStream) {
      co_await respondText(ex, 400, "Accept must contain 'text/event-stream' for GET requests");
      co_return;
    }
  } else if (!acceptsJson || !acceptsStream) {
    co_await respondText(ex, 400,
                         "Accept must contain both 'application/json' and 'text/event-stream'");
    co_return;
  }

  std::shared_ptr<SessionCore> session;
  if (std::optional<std::string_view> id = req.headerView("Mcp-Session-Id"); id && !id->empty()) {
    session = sessions.find(*id);
    if (!session) {
      co_await respondText(ex, 404, "session not found");
      co_return;
    }
    session->requestSeen();
  }

  if (req.method == "DELETE") {
    if (!session) {
      co_await respondText(ex, 400, "DELETE requires an Mcp-Session-Id header");
      co_return;
    }
    sessions.end(session);
    co_await respondEmpty(ex, 204);
    co_return;
  }
  if (req.method != "GET" && req.method != "POST") {
    co_await respondUnsupported(ex);
    co_return;
  }

  // A request without a session gets one only once it has passed every check of its method:
  // a refused request leaves nothing behind.
  if (req.method == "POST") {
    co_await servePost(std::move(session), std::move(req), ex);
  } else {
    co_await serveGet(std::move(session), std::move(req), ex);
  }
}

asio::awaitable<void> StreamableService::servePost(std::shared_ptr<SessionCore> s,
                                                   http::Request req, http::Exchange& ex) {
  if (req.headerView("Last-Event-ID")) {
    co_await respondText(ex, 400, "can't send Last-Event-ID for POST request");
    co_return;
  }
  // Each message is classified here once; the engine takes it as it is.
  Result<json::value> parsed = json::parseMessage(req.body);
  std::vector<Message> incoming;
  bool valid = parsed.ok();
  if (valid && parsed->is_array()) {
    for (json::value& v : parsed->as_array()) incoming.push_back(classify(std::move(v)));
    valid = !incoming.empty();
  } else if (valid) {
    incoming.push_back(classify(std::move(*parsed)));
  }
  size_t requests = 0;
  for (const Message& m : incoming) {
    if (m.kind == MessageKind::Invalid) valid = false;
    if (m.kind == MessageKind::Request) ++requests;
  }
  if (!valid) {
    co_await respondText(ex, 400, "malformed payload");
    co_return;
  }
  if (!s) {
    s = co_await newSession(req, ex);
    if (!s) co_return;
  }

  // Only requests are answered: a POST without any gets no stream.
  std::shared_ptr<EventStream> stream;
  std::optional<EventStream::Reader> reader;
  if (requests > 0) {
    stream = s->openStream(kPostStream, requests, kMaxStreams);
    reader = stream->attach();
  }
  // A cancellation goes to the engine at once: it must not wait behind the request it cancels.
  // The rest go in their order, as fast as the client takes the answers.
  std::vector<Message> ordered;
  if (std::none_of(incoming.begin(), incoming.end(), isCancellation)) {
    ordered = std::move(incoming);
  } else {
    for (Message& m : incoming) {
      if (isCancellation(m)) {
        s->handOver(stream, std::move(m), false);
      } else {
        ordered.push_back(std::move(m));
      }
    }
  }
  if (requests <= kUnwrittenAnswers) {
    // Every request has room at once: nothing waits, so the feed needs no coroutine of its own.
    co_await feed(s, stream, std::move(ordered));
  } else {
    async::spawn(co_await asio::this_coro::executor, feed(s, stream, std::move(ordered)),
                 log::tagged(logTag, "Request feed failed"));
  }
  if (requests == 0) {
    co_await respondEmpty(ex, 202);
    co_return;
  }
  if (!co_await ex.beginStream(200, streamHeaders(s->id()))) co_return;
  co_await writeEvents(s, std::move(*reader), ex, messageEvent, logTag);
}

asio::awaitable<void> StreamableService::serveGet(std::shared_ptr<SessionCore> s, http::Request req,
                                                  http::Exchange& ex) {
  std::optional<int64_t> streamId;
  int64_t index = 0;
  if (std::optional<std::string> last = req.header("Last-Event-ID")) {
    int64_t named = 0;
    // A new session has opened no stream but its own (0).
    const int64_t opened = s ? s->nextStreamId() : 1;
    if (!parseEventId(*last, named, index) || named >= opened) {
      co_await respondText(ex, 400, "malformed Last-Event-ID");
      co_return;
    }
    streamId = named;
  }
  if (!s) {
    s = co_await newSession(req, ex);
    if (!s) co_return;
  }
  std::shared_ptr<EventStream> stream = s->mainStream();
  std::optional<int64_t> from;
  if (streamId) {
    stream = s->stream(*streamId);
    // The stream was complete and fully delivered, or the event after the one named went past
    // the bounds of what is kept: there is nothing to replay.
    if (!stream || index + 1 < stream->firstIndex()) {
      co_await ex.beginStream(200, streamHeaders(s->id()));
      co_return;
    }
    from = index + 1;
  }
  // One reader per stream.
  std::optional<EventStream::Reader> reader = stream->attach(from);
  if (!reader) {
    co_await respondText(ex, 409, "stream ID conflicts with ongoing stream");
    co_return;
  }
  if (!co_await ex.beginStream(200, streamHeaders(s->id()))) co_return;
  co_await writeEvents(s, std::move(*reader), ex, messageEvent, logTag);
}

asio::awaitable<std::shared_ptr<SessionCore>> StreamableService::newSession(
    const http::Request& req, http::Exchange& ex) {
  Server* server = getServer ? getServer(req) : nullptr;
  if (server == nullptr) {
    co_await respondText(ex, 500, "failed connection");
    co_return nullptr;
  }
  if (!sessions.admit()) {
    co_await ex.respond(tooManySessions());
    co_return nullptr;
  }
  auto session =
      SessionCore::create(server->executor(), newSessionId(logTag), kServerStream, logTag);
  session->connect(*server);
  sessions.add(session);
  co_return session;
}

}  // namespace

StreamableHTTPHandler::StreamableHTTPHandler(ServerForRequest getServer, SessionLimits limits,
                                             std::string logTag)
    : HttpTransport(std::make_shared<StreamableService>(std::move(getServer), std::move(limits),
                                                        std::move(logTag))) {}

}  // namespace kmcp::mcp
