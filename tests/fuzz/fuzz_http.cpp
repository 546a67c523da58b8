// HTTP mode without sockets: raw request bytes (one or more pipelined requests) are read by
// Beast's request parser with the server's limits, checked by the loopback host guard and
// handed to the router of both transports (streamable HTTP on every path, legacy SSE on /sse
// and /message), the engine behind them holding the five script tools with no host. Answers
// are serialised as the server writes them.
//
// Session ids are random, so a request may name the latest one the server handed out with the
// placeholder "@SID" in its target or header values (the body keeps its length as sent).
//
// A handler that still waits once nothing else can run (an open event stream) stays open while
// the later requests are served, as on a connection of its own; at the end of the input every
// client goes away, and every handler must then end. A request with the header "X-Fuzz-Gone"
// loses its client as soon as nothing else can run (a stream to resume later, say); one with
// "X-Fuzz-Fail: N" loses it at the Nth operation on its answer (counted from 0: the head, then
// each event), as a client that vanishes mid-answer.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_support.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "mcp/sse.hpp"
#include "mcp/streamable_http.hpp"
#include "server/script_tool_service.hpp"
#include "testing/fake_exchange.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

using namespace kmcp;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kPlaceholder = "@SID";

// One request's answer, and what the server would have written for it.
struct Answer {
  Answer(asio::any_io_executor ex, unsigned version, bool keepAlive)
      : exchange(std::move(ex)), version(version), keepAlive(keepAlive) {}
  testing::FakeExchange exchange;
  unsigned version;
  bool keepAlive;

  // The bytes on the wire, as the server serialises the head, the body or each chunk.
  std::string bytes() const {
    const testing::FakeExchange& ex = exchange;
    if (ex.status == 0) return {};
    std::ostringstream os;
    if (!ex.streaming) {
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(ex.status), version};
      for (const http::Header& h : ex.headers) res.insert(h.name, h.value);
      res.body() = ex.body;
      res.keep_alive(keepAlive);
      res.prepare_payload();
      os << res;
      return os.str();
    }
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(ex.status), version};
    for (const http::Header& h : ex.headers) res.insert(h.name, h.value);
    res.keep_alive(keepAlive);
    res.chunked(true);
    os << res.base();
    size_t at = 0;
    for (size_t n : ex.writes) {
      os << std::hex << n << "\r\n" << std::string_view(ex.body).substr(at, n) << "\r\n";
      at += n;
    }
    return os.str();
  }
};

void substitute(std::string& s, const std::string& sid) {
  for (size_t at = s.find(kPlaceholder); at != std::string::npos;
       at = s.find(kPlaceholder, at + sid.size())) {
    s.replace(at, kPlaceholder.size(), sid);
  }
}

// The session id an answer hands out: its Mcp-Session-Id header, or the SSE endpoint's query.
void learnSessionId(const testing::FakeExchange& ex, std::string& sid) {
  for (const auto& h : ex.headers) {
    if (text::equalFold(h.name, "Mcp-Session-Id") && !h.value.empty()) sid = h.value;
  }
  const std::string_view key = "?sessionid=";
  if (ex.body.rfind("event: endpoint\n", 0) == 0) {
    const size_t at = ex.body.find(key);
    const size_t end = ex.body.find('\n', at == std::string::npos ? 0 : at);
    if (at != std::string::npos && end != std::string::npos)
      sid = ex.body.substr(at + key.size(), end - at - key.size());
  }
}

// Runs everything that is ready until nothing is.
void settle(asio::io_context& io) {
  for (int rounds = 0; rounds < 100000; ++rounds) {
    io.restart();
    if (io.poll() == 0) return;
  }
  kmcp::fuzz::fail("the loop never settles");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::setCaptureForTesting([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const http::Limits limits;

  asio::io_context io{1};
  std::list<Answer> answers;  // their events go before the loop does
  server::ScriptToolService service("[HTTP-MCP]", io.get_executor(), nullptr);
  mcp::Server* engine = &service.mcpServer();
  auto streamable = std::make_unique<mcp::StreamableHTTPHandler>(
      [engine](const http::Request&) { return engine; });
  auto sse = std::make_unique<mcp::SSEHandler>([engine](const http::Request&) { return engine; });
  http::Router router;
  {
    mcp::StreamableHTTPHandler* s = streamable.get();
    mcp::SSEHandler* e = sse.get();
    router.handle("/", [s](http::Request r, http::Exchange& ex) { return (*s)(std::move(r), ex); });
    http::Handler sseRoute = [e](http::Request r, http::Exchange& ex) {
      return (*e)(std::move(r), ex);
    };
    router.handle("/sse", sseRoute);
    router.handle("/message", sseRoute);
  }
  const http::HostGuard guard;  // a loopback listener
  std::string sid = "NOSESSION";

  while (!input.empty()) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(limits.headerLimit);
    parser.body_limit(limits.bodyLimit);
    parser.eager(true);
    boost::system::error_code ec;
    while (!parser.is_done()) {
      // Once everything there is was offered, the client has nothing more to send.
      if (input.empty()) {
        parser.put_eof(ec);
        if (!ec && !parser.is_done()) ec = bhttp::error::partial_message;
        break;
      }
      const size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
      input.remove_prefix(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (used == 0) input = {};  // it wants more than is left
        continue;
      }
      if (ec) break;
    }
    if (ec) break;  // the server answers 400/413/431 or just closes: the connection ends

    bhttp::request<bhttp::string_body> msg = parser.release();
    const unsigned version = msg.version();
    const bool keepAlive = msg.keep_alive();
    const std::string target(msg.target());
    http::Request request = http::toRequestForTesting(std::move(msg));
    substitute(request.target, sid);
    for (auto& h : request.headers) substitute(h.value, sid);
    const std::optional<std::string> host = http::requestHost(target, request.headers);

    const bool leaves = request.header("X-Fuzz-Gone").has_value();
    Answer& answer = answers.emplace_back(io.get_executor(), version, keepAlive);
    testing::FakeExchange& ex = answer.exchange;
    if (std::optional<std::string> n = request.header("X-Fuzz-Fail")) {
      size_t at = 0;
      std::from_chars(n->data(), n->data() + n->size(), at);
      ex.failOnOperation(at);
    }
    if (!host) {
      asio::co_spawn(io, ex.respond(http::textResponse(400, "Bad Request")),
                     [&ex](std::exception_ptr, bool) { ex.finished = true; });
    } else if (!http::passesHostGuard(*host, request, guard)) {
      asio::co_spawn(
          io, ex.respond(http::textResponse(403, "Forbidden: invalid Host or Origin header")),
          [&ex](std::exception_ptr, bool) { ex.finished = true; });
    } else {
      asio::co_spawn(io, router(std::move(request), ex), [&ex](std::exception_ptr e) {
        ex.finished = true;
        if (e) std::rethrow_exception(e);  // the server would log it and drop the connection
      });
    }
    settle(io);
    if (leaves) {
      ex.leave();
      settle(io);
      KMCP_FUZZ_CHECK(ex.finished, answer.bytes());
    }
    if (std::getenv("KMCP_FUZZ_VERBOSE"))
      std::fprintf(stderr, "---- answer\n%s\n", answer.bytes().c_str());
    learnSessionId(ex, sid);
    if (!keepAlive) break;
  }

  // Open event streams stay open while later requests (on other connections) come in; then
  // their clients go away, and every handler must end.
  for (Answer& a : answers) a.exchange.leave();
  settle(io);
  for (const Answer& a : answers) KMCP_FUZZ_CHECK(a.exchange.finished, a.bytes());

  // The program ends with its handlers still holding sessions; nothing may be left hanging.
  streamable.reset();
  sse.reset();
  settle(io);
  return 0;
}
