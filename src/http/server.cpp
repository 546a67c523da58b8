// The Beast side of the HTTP server: accept loop, connection coroutines, streamed responses.
#include "http/server.hpp"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "http/access_key.hpp"
#include "support/async.hpp"
#include "support/log.hpp"
#include "support/memory.hpp"
#include "support/ready_io.hpp"
#include "support/spawn.hpp"
#include "support/text.hpp"

namespace kmcp::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Bytes a client may send while a stream is open (it should send none) before we stop reading.
constexpr size_t kStreamReadCap = 64 << 10;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A stream's head waits this long for the stream's first piece, to leave with it in one write.
constexpr auto kHeadWait = std::chrono::milliseconds(20);

}  // namespace

struct Server::State {
  asio::io_context& io;
  Handler handler;
  Limits limits;
  tcp::acceptor acceptor;
  bool guarded = false;
  HostGuard guard;
  std::string accessKey;  // "" asks for none
  // The wait of a finished stream for the client's next request (see finish()).
  async::DeadlineList idleDeadlines;
  // How long a stream's head waits for its first piece (see beginStream()).
  async::DeadlineList headDeadlines;
  memory::ReleaseWhenQuiet release;

  State(asio::io_context& io, Handler h, Limits l)
      : io(io),
        handler(std::move(h)),
        limits(l),
        acceptor(io),
        idleDeadlines(io.get_executor(), l.readTimeout),
        headDeadlines(io.get_executor(), kHeadWait),
        release(io.get_executor()) {}
};

namespace {

bool isLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// Puts a handler's headers on a response, which keeps its connection open or not as keepAlive
// says. Beast's keep_alive() drops the "keep-alive" that HTTP/1.1 implies, yet clients and
// proxies of event streams look for it: a handler's Connection header goes out after that
// while the connection stays open, and gives way to "close" when it ends.
template <class Message>
void putHeaders(Message& res, const Headers& headers, bool keepAlive) {
  const Header* connection = nullptr;
  for (const Header& h : headers) {
    if (text::equalFold(h.name, "Connection")) {
      connection = &h;
    } else {
      res.insert(h.name, h.value);
    }
  }
  res.keep_alive(keepAlive);
  if (keepAlive && connection != nullptr) res.set(bhttp::field::connection, connection->value);
}

// Sends `buffers` on the connection's socket (non-blocking): at once as far as the socket takes
// them, so that a piece that fits leaves with one system call and no handler hop; the rest, if
// any, waits for room within `timeout`.
template <class Buffers>
asio::awaitable<error_code> send(beast::tcp_stream& stream, const Buffers& buffers,
                                 std::chrono::steady_clock::duration timeout) {
  error_code ec;
  const size_t n = io::writeNow(stream.socket(), buffers, ec);
  if (ec || n == beast::buffer_bytes(buffers)) co_return ec;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(n);
  stream.expires_after(timeout);
  auto [wec, m] = co_await asio::async_write(stream, rest, tuple);
  stream.expires_never();
  co_return wec;
}

// Sends a whole message's serializer out the same way.
template <class Serializer>
asio::awaitable<error_code> send(beast::tcp_stream& stream, Serializer& sr,
                                 std::chrono::steady_clock::duration timeout) {
  error_code ec;
  while (!sr.is_done()) {
    size_t n = 0;
    sr.next(ec, [&](error_code& e, const auto& buffers) {
      n = io::writeNow(stream.socket(), buffers, e);
    });
    if (ec) co_return ec;
    if (n == 0) break;  // the socket is full
    sr.consume(n);
  }
  if (sr.is_done()) co_return ec;
  stream.expires_after(timeout);
  auto [wec, m] = co_await bhttp::async_write(stream, sr, tuple);
  stream.expires_never();
  co_return wec;
}

// The exchange of one request on a connection.
class ConnectionExchange final : public Exchange {
 public:
  ConnectionExchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, Server::State& st,
                     unsigned version, bool keepAlive)
      : stream_(stream),
        buffer_(buffer),
        limits_(st.limits),
        idleDeadlines_(st.idleDeadlines),
        headDeadlines_(st.headDeadlines),
        version_(version),
        keepAlive_(keepAlive),
        goneSignal_(stream.get_executor()),
        readerDone_(stream.get_executor()),
        headSent_(stream.get_executor()) {}

  asio::awaitable<bool> respond(Response r) override {
    if (answered_) co_return false;
    answered_ = true;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version_};
    putHeaders(res, r.headers, keepAlive_ && !closeAfter_);
    res.body() = std::move(r.body);
    res.prepare_payload();
    log::flush();  // the lines of this request go out before its answer
    bhttp::response_serializer<bhttp::string_body> sr{res};
    const error_code ec = co_await send(stream_, sr, limits_.writeTimeout);
    if (ec) broken_ = true;
    co_return !ec;
  }

  asio::awaitable<bool> beginStream(int status, Headers headers) override {
    if (answered_) co_return false;
    answered_ = true;
    streaming_ = true;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), version_};
    putHeaders(res, headers, keepAlive_);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    sr.split(true);
    error_code ec;
    while (!sr.is_header_done()) {
      size_t n = 0;
      sr.next(ec, [&](error_code&, const auto& buffers) {
        for (const auto b : beast::buffers_range_ref(buffers))
          head_.append(static_cast<const char*>(b.data()), b.size());
        n = beast::buffer_bytes(buffers);
      });
      if (ec) throw boost::system::system_error(ec, "serialize a stream's head");
      sr.consume(n);
    }
    // The head waits a moment for the stream's first piece, so that an answer that comes at once
    // leaves whole in one write; a stream whose first piece takes longer gets its head alone.
    headDeadline_.emplace(headDeadlines_, [this] { sendHeadAlone(); });
    co_return true;
  }

  asio::awaitable<bool> write(std::string data) override {
    if (ended_) co_return false;
    if (!streaming_ || gone_ || data.empty()) co_return streaming_ && !gone_;
    const error_code ec = co_await sendPiece(bhttp::make_chunk(asio::buffer(data)));
    if (ec) markGone();
    co_return !ec;
  }

  asio::awaitable<bool> writeLast(std::string data) override {
    if (ended_) co_return false;
    if (!streaming_ || gone_ || data.empty()) co_return co_await write(std::move(data));
    // The piece and the stream's end in one write: nobody needs to watch the client any more.
    ended_ = true;
    const error_code ec = co_await sendPiece(
        beast::buffers_cat(bhttp::make_chunk(asio::buffer(data)), bhttp::make_chunk_last()));
    if (ec) markGone();
    co_return !ec;
  }

  asio::awaitable<void> clientGone() override {
    while (!gone_) {
      auto [ec] = co_await goneSignal_.asyncWait(tuple);
      if (ec) co_return;  // our own wait was cancelled (the caller stopped waiting)
    }
  }

  bool gone() const override { return gone_; }

  void whenGone(std::function<void()> wake) override { wake_ = std::move(wake); }

  void cutOff() override {
    if (!streaming_ || gone_) return;
    markGone();
    // A write that waits for the client, the head's write and the watcher's read end at once
    // (each with an error); finish() then ends the connection. Under Wine closing the socket
    // leaves a write that waits for room pending: the operations are cancelled first. What the
    // client left unread is dropped (a reset) rather than left to a graceful close.
    error_code ignored;
    stream_.socket().cancel(ignored);
    stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    stream_.socket().close(ignored);
  }

  // After the handler: completes the answer and tells whether the connection can go on.
  asio::awaitable<bool> finish() {
    if (!answered_) co_await respond(emptyResponse(200));
    if (streaming_) {
      if (!gone_ && !ended_) {
        ended_ = true;
        if (co_await sendPiece(bhttp::make_chunk_last())) markGone();
      }
      headDeadline_.reset();
      // The head's write refers to this exchange: it ends (whole, failed or timed out) first.
      while (headWriting_) co_await headSent_.wait();
      if (readerRunning_) {
        // The watcher's read is left to complete (not cancelled: under Wine a cancelled read
        // can lose what it received), so the next request, or the idle deadline, ends it.
        stopping_ = true;
        async::DeadlineList::Entry idle(idleDeadlines_, [this] {
          error_code ignored;
          stream_.socket().close(ignored);
        });
        while (readerRunning_) co_await readerDone_.wait();
        if (idle.expired()) co_return false;
      }
    }
    co_return !broken_ && !gone_ && keepAlive_ && !closeAfter_;
  }

  void closeAfter() { closeAfter_ = true; }

 private:
  // Sends a piece of the stream with the head before it, if the head is still here, or after
  // it, if it is being written: one writer at a time, in order.
  template <class Buffers>
  asio::awaitable<error_code> sendPiece(const Buffers& piece) {
    headDeadline_.reset();
    while (headWriting_) co_await headSent_.wait();
    if (gone_) co_return asio::error::broken_pipe;  // the head did not go
    log::flush();  // the lines of this request go out before its answer
    error_code ec;
    if (head_.empty()) {
      ec = co_await send(stream_, piece, limits_.writeTimeout);
    } else {
      const std::string head = std::exchange(head_, std::string());
      ec = co_await send(stream_, beast::buffers_cat(asio::buffer(head), piece),
                         limits_.writeTimeout);
    }
    if (!ec && !ended_ && !readerRunning_) startWatching();
    co_return ec;
  }

  // The head's wait is over (a handler of the loop): it goes out alone, at once as far as the
  // socket takes it, and what the socket did not take right after, within the write time-out,
  // whether or not a piece follows. A piece that comes meanwhile waits for it (sendPiece).
  void sendHeadAlone() {
    log::flush();
    error_code ec;
    const size_t n = io::writeNow(stream_.socket(), asio::buffer(head_), ec);
    if (ec) {
      head_.clear();
      markGone();
      return;
    }
    head_.erase(0, n);
    startWatching();
    if (head_.empty()) return;
    headWriting_ = true;
    stream_.expires_after(limits_.writeTimeout);
    asio::async_write(stream_, asio::buffer(head_), [this](error_code wec, size_t) {
      stream_.expires_never();
      head_.clear();
      headWriting_ = false;
      if (wec) markGone();
      headSent_.notifyAll();
    });
  }

  void startWatching() {
    readerRunning_ = true;
    watchClient();
  }

  // Reads while a stream is open: the read fails when the client goes away. Whatever the client
  // sends meanwhile (a pipelined request) stays in the connection's buffer. A plain handler
  // rather than a coroutine: it costs no start of its own on each streamed answer. finish()
  // waits for it, so `this` outlives every read it starts.
  void watchClient() {
    if (stopping_ || buffer_.size() >= kStreamReadCap) {
      watcherEnded();
      return;
    }
    stream_.socket().async_read_some(buffer_.prepare(4096), [this](error_code ec, size_t n) {
      if (ec) {
        if (!stopping_) markGone();
        watcherEnded();
        return;
      }
      buffer_.commit(n);
      watchClient();
    });
  }

  void watcherEnded() {
    readerRunning_ = false;
    readerDone_.notifyAll();
  }

  void markGone() {
    gone_ = true;
    broken_ = true;
    goneSignal_.notifyAll();
    if (wake_) std::exchange(wake_, nullptr)();
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  const Limits& limits_;
  async::DeadlineList& idleDeadlines_;
  async::DeadlineList& headDeadlines_;
  unsigned version_;
  bool keepAlive_;
  bool answered_ = false;
  bool streaming_ = false;
  bool ended_ = false;  // the stream's end went out (writeLast)
  bool gone_ = false;
  bool broken_ = false;
  bool closeAfter_ = false;
  bool readerRunning_ = false;
  bool stopping_ = false;
  bool headWriting_ = false;    // the rest of head_ is being written (see sendHeadAlone())
  async::Event goneSignal_;     // notified when the client is found gone
  async::Event readerDone_;     // notified when the stream watcher's read ends
  async::Event headSent_;       // notified when the head's write ends
  std::function<void()> wake_;  // whenGone()'s callback
  std::string head_;            // a stream's head not yet sent, or being written
  std::optional<async::DeadlineList::Entry> headDeadline_;  // while head_ waits for a piece
};

// Answers a request that could not be read and tells the client the connection ends.
asio::awaitable<void> refuse(beast::tcp_stream& stream, const Limits& limits, int status,
                             std::string_view message) {
  Response r = textResponse(status, message);
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  for (const Header& h : r.headers) res.insert(h.name, h.value);
  res.body() = r.body;
  res.keep_alive(false);
  res.prepare_payload();
  log::flush();
  bhttp::response_serializer<bhttp::string_body> sr{res};
  co_await send(stream, sr, limits.writeTimeout);
}

// Reads and drops what the client still sends (a refused body), so that closing the socket
// does not reset the connection before the client has read our answer.
asio::awaitable<void> drain(beast::tcp_stream& stream, const Limits& limits) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(5));
  std::vector<char> scratch(64 << 10);
  uint64_t total = 0;
  while (total < 2 * limits.bodyLimit) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple);
    if (ec) break;
    total += n;
  }
}

// A request's method, target and headers as handlers see them; the body follows once the
// request has been let in.
Request requestHead(const bhttp::request<bhttp::string_body>::header_type& head) {
  Request r;
  r.method = std::string(head.method_string());
  r.target = std::string(head.target());
  if (const size_t scheme = r.target.find("://");
      scheme != std::string::npos && r.target.front() != '/') {
    const size_t slash = r.target.find('/', scheme + 3);
    r.target = slash == std::string::npos ? "/" : r.target.substr(slash);
  }
  for (const auto& f : head)
    r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return r;
}

// The answer to a request refused on its head, or nothing when it may go on (with an access key
// in its path taken off). The host guard goes first: a page of another site is turned away
// before anything depends on the key.
std::optional<Response> refusal(const Server::State& st, Request& request) {
  if (st.guarded && !passesHostGuard(request, st.guard)) {
    // Not a known name: the page that sent this may be on another site (DNS rebinding).
    return textResponse(403, "Forbidden: invalid Host or Origin header");
  }
  if (!st.accessKey.empty() && !proveAccessKey(request, st.accessKey))
    return unauthorizedResponse();
  return std::nullopt;
}

// Whether the client waits for "100 Continue" before it sends the body (HTTP/1.0 clients know no
// such answer and must not get one).
bool expectsContinue(const bhttp::request<bhttp::string_body>::header_type& head) {
  const auto it = head.find(bhttp::field::expect);
  return head.version() >= 11 && it != head.end() && text::equalFold(it->value(), "100-continue");
}

asio::awaitable<void> serveConnection(std::shared_ptr<Server::State> st, tcp::socket socket) {
  // An answer goes out in several writes (head, events, end): none may wait for the client's
  // delayed acknowledgement of the one before.
  error_code noDelayFailed;
  socket.set_option(tcp::no_delay(true), noDelayFailed);
  // Writes are tried at once (see send()); asynchronous operations are unaffected.
  error_code nonBlockingFailed;
  socket.non_blocking(true, nonBlockingFailed);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(st->limits.headerLimit);
    parser.body_limit(st->limits.bodyLimit);
    // The head first: a request refused on it, or a client waiting for "100 Continue", must be
    // answered before its body comes.
    stream.expires_after(st->limits.readTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, tuple);
    stream.expires_never();
    if (ec == bhttp::error::body_limit) {
      co_await refuse(stream, st->limits, 413, "Request Entity Too Large");
      co_await drain(stream, st->limits);
      break;
    }
    if (ec == bhttp::error::header_limit) {
      co_await refuse(stream, st->limits, 431, "Request Header Fields Too Large");
      break;
    }
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await refuse(stream, st->limits, 400, "Bad Request");
      break;
    }
    if (ec) break;  // the client closed, the connection failed, or it idled past the deadline

    const unsigned version = parser.get().version();
    const bool keepAlive = parser.get().keep_alive();
    Request request = requestHead(parser.get().base());
    ConnectionExchange exchange(stream, buffer, *st, version, keepAlive);
    if (std::optional<Response> refused = refusal(*st, request)) {
      exchange.closeAfter();
      co_await exchange.respond(std::move(*refused));
      // A body may be on its way all the same (unless it waited for "100 Continue").
      if (!parser.is_done()) co_await drain(stream, st->limits);
      break;
    }
    if (!parser.is_done()) {
      if (expectsContinue(parser.get().base())) {
        if (co_await send(stream, asio::buffer(kContinue), st->limits.writeTimeout)) break;
      }
      stream.expires_after(st->limits.readTimeout);
      auto [bodyEc, m] = co_await bhttp::async_read(stream, buffer, parser, tuple);
      stream.expires_never();
      if (bodyEc) {
        // After the deadline the stream has closed its socket; otherwise (too much, a broken
        // chunk, the client's side closed early) an answer may still reach the client.
        if (bodyEc != beast::error::timeout) {
          const bool tooLarge = bodyEc == bhttp::error::body_limit;
          co_await refuse(stream, st->limits, tooLarge ? 413 : 400,
                          tooLarge ? "Request Entity Too Large" : "failed to read body");
          co_await drain(stream, st->limits);
        }
        break;
      }
    }
    request.body = std::move(parser.get().body());
    st->release.note(request.body.size());

    try {
      co_await st->handler(std::move(request), exchange);
    } catch (...) {
      // The exchange must still be finished: its stream watcher refers to it.
      log::line(async::escapeLine("[HTTP-MCP] request handler failed", std::current_exception()));
      exchange.closeAfter();
    }
    if (!co_await exchange.finish()) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace

Result<tcp::endpoint> resolveListenAddress(asio::io_context& io, const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return Error{"listen tcp " + address + ": missing port in address"};
  std::string host = address.substr(0, colon);
  const std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  long long port = -1;
  if (!portText.empty() && portText.size() <= 6 &&
      portText.find_first_not_of("0123456789") == std::string::npos) {
    port = std::stoll(portText);
  }
  if (port < 0 || port > 65535) return Error{"listen tcp " + address + ": invalid port"};
  if (host.empty()) return tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));

  error_code ec;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(literal, static_cast<uint16_t>(port));
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(host, portText, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return Error{"listen tcp " + address + ": lookup " + host + ": " +
                 (ec ? ec.message() : std::string("no such host"))};
  }
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

Request toRequest(bhttp::request<bhttp::string_body>&& msg) {
  Request r = requestHead(msg.base());
  r.body = std::move(msg.body());
  return r;
}

Server::Server(asio::io_context& io, Handler handler, Limits limits)
    : state_(std::make_shared<State>(io, std::move(handler), limits)) {}

Server::~Server() { close(); }

Status Server::listen(const std::string& address) {
  Result<tcp::endpoint> ep = resolveListenAddress(state_->io, address);
  if (!ep) return ep.error();
  tcp::acceptor acceptor(state_->io);
  error_code ec;
  const auto fail = [&](const char* step) {
    return Error{"listen tcp " + address + ": " + step + ": " + ec.message()};
  };
  acceptor.open(ep->protocol(), ec);
  if (ec) return fail("socket");
#ifndef _WIN32
  // Lets a restarted server bind while old connections linger in TIME_WAIT; on Windows the same
  // option would let two servers share the port, so it stays off there.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  acceptor.bind(*ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  state_->acceptor = std::move(acceptor);
  const tcp::endpoint local = state_->acceptor.local_endpoint(ec);
  state_->guarded = !ec && isLoopback(local.address());
  return {};
}

uint16_t Server::port() const {
  error_code ec;
  const tcp::endpoint local = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : local.port();
}

bool Server::guarded() const { return state_->guarded; }

void Server::allowHost(std::string host) { state_->guard.allowedHosts.push_back(std::move(host)); }

void Server::requireAccessKey(std::string key) { state_->accessKey = std::move(key); }

asio::awaitable<void> Server::serve() {
  std::shared_ptr<State> st = state_;
  asio::steady_timer pause(st->io);
  for (;;) {
    auto [ec, socket] = co_await st->acceptor.async_accept(tuple);
    if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before accept: wait a little and go on.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(tuple);
      continue;
    }
    async::spawn(st->io.get_executor(), serveConnection(st, std::move(socket)),
                 "[HTTP-MCP] connection ended by an error");
  }
}

void Server::close() {
  error_code ignored;
  state_->acceptor.close(ignored);
}

}  // namespace kmcp::http
