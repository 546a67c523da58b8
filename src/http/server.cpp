// The Beast side of the HTTP server: accept loop, connection coroutines, streamed responses.
#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory_resource>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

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
#include "http/admission.hpp"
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
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A stream's head waits this long for the stream's first piece, to leave with it in one write.
constexpr auto kHeadWait = std::chrono::milliseconds(20);
// Where every read of a request lands first: what the parser takes from it at once costs its
// connection nothing, and only the rest (a head not yet complete) is copied to the connection.
constexpr size_t kScratchSize = 64 << 10;
// The most a body's reading keeps besides the body itself (a chunk's header not yet complete).
constexpr size_t kBodyHeldCap = 64 << 10;
// How long a refused request's remaining bytes are read and dropped before the socket closes.
constexpr auto kDrainTime = std::chrono::seconds(5);

// A log line under the application's tag ("" for none).
std::string tagged(std::string_view tag, std::string_view text) {
  return tag.empty() ? std::string(text) : std::string(tag) + " " + std::string(text);
}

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
  // What requests being read hold together.
  HeadBudget heads;
  BodyBudget bodies;
  // The wait for a request's first byte, and the reading of a body.
  async::DeadlineList readDeadlines;
  // A request's head once it has begun.
  async::DeadlineList headTimeDeadlines;
  // A refused request's remaining bytes.
  async::DeadlineList drainDeadlines;
  // Filled by one read at a time and emptied before the next wait (see feed()).
  std::vector<char> scratch = std::vector<char>(kScratchSize);
  // The log lines of what escapes a handler and a connection, under the application's tag.
  std::string handlerFailedLine;
  std::string connectionFailedLine;

  State(asio::io_context& io, Handler h, Limits l, std::string_view logTag)
      : io(io),
        handler(std::move(h)),
        limits(l),
        acceptor(io),
        idleDeadlines(io.get_executor(), l.readTimeout),
        headDeadlines(io.get_executor(), kHeadWait),
        release(io.get_executor()),
        heads(l.headBudget),
        bodies(l.bodyBudget),
        readDeadlines(io.get_executor(), l.readTimeout),
        headTimeDeadlines(io.get_executor(), l.headTimeout),
        drainDeadlines(io.get_executor(), kDrainTime),
        handlerFailedLine(tagged(logTag, "request handler failed")),
        connectionFailedLine(tagged(logTag, "connection ended by an error")) {}
};

namespace {

// Whether a listener's address is a loopback one, by the same rule as the host guard's.
bool isLoopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return isLoopbackHost(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string());
  return isLoopbackHost(a.to_string());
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

// The line before a chunk of a streamed body: its size in hex. Beast's own chunks allocate the
// memory of this text for every chunk.
class ChunkSize {
 public:
  explicit ChunkSize(std::size_t n) {
    char* end = std::to_chars(text_.data(), text_.data() + 16, n, 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    size_ = static_cast<std::size_t>(end - text_.data());
  }
  asio::const_buffer buffer() const { return {text_.data(), size_}; }

 private:
  std::array<char, 18> text_;
  std::size_t size_;
};

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Fields whose memory comes from a resource that lives as long as their message.
using PooledFields = bhttp::basic_fields<std::pmr::polymorphic_allocator<char>>;

// The exchange of one request over its client's socket.
class SocketExchange final : public Exchange {
 public:
  // Where the answer is. Unanswered goes to Answered (and on to Failed when that write fails) or
  // to Streaming, which goes to Ended; a stream, ended or not, goes to Gone when its client does.
  enum class Phase {
    Unanswered,  // nothing sent yet
    Answered,    // a whole response went out
    Failed,      // a whole response could not be sent: the connection ends
    Streaming,   // a stream's head went out (or waits for the first piece); pieces may follow
    Ended,       // the stream's end went out
    Gone,        // the client went away during the stream, or was cut off
  };

  SocketExchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, Server::State& st,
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
    if (phase_ != Phase::Unanswered) co_return false;
    phase_ = Phase::Answered;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version_};
    putHeaders(res, r.headers, keepAlive_ && !closeAfter_);
    res.body() = std::move(r.body);
    res.prepare_payload();
    // The answer to HEAD: its Content-Length still tells what a GET would get.
    if (headOnly_) res.body().clear();
    log::flush();  // the lines of this request go out before its answer
    bhttp::response_serializer<bhttp::string_body> sr{res};
    const error_code ec = co_await send(stream_, sr, limits_.writeTimeout);
    if (ec) phase_ = Phase::Failed;
    co_return !ec;
  }

  asio::awaitable<bool> beginStream(int status, Headers headers) override {
    if (phase_ != Phase::Unanswered) co_return false;
    // The answer to HEAD has no body: its head alone, and the stream has no reader.
    if (headOnly_) {
      Response head = emptyResponse(status);
      head.headers = std::move(headers);
      co_await respond(std::move(head));
      co_return false;
    }
    phase_ = Phase::Streaming;
    // The head's fields take their memory from the exchange's block, not an allocation each.
    std::pmr::monotonic_buffer_resource fieldMemory(headFieldBlock_.data(), headFieldBlock_.size());
    bhttp::response<bhttp::empty_body, PooledFields> res{
        std::piecewise_construct, std::make_tuple(),
        std::make_tuple(std::pmr::polymorphic_allocator<char>(&fieldMemory))};
    res.result(static_cast<bhttp::status>(status));
    res.version(version_);
    putHeaders(res, headers, keepAlive_);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body, PooledFields> sr{res};
    sr.split(true);
    head_.reserve(256);  // a stream's head is a few lines: written in one piece, not grown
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
    if (phase_ != Phase::Streaming) co_return false;
    if (data.empty()) co_return true;
    const ChunkSize size(data.size());
    const std::array<asio::const_buffer, 3> chunk{size.buffer(), asio::buffer(data),
                                                  asio::buffer(kCrlf)};
    const error_code ec = co_await sendPiece(chunk);
    if (ec) markGone();
    co_return !ec;
  }

  asio::awaitable<bool> writeLast(std::string data) override {
    if (phase_ != Phase::Streaming || data.empty()) co_return co_await write(std::move(data));
    // The piece and the stream's end in one write: nobody needs to watch the client any more.
    phase_ = Phase::Ended;
    const ChunkSize size(data.size());
    const std::array<asio::const_buffer, 4> chunks{size.buffer(), asio::buffer(data),
                                                   asio::buffer(kCrlf), asio::buffer(kLastChunk)};
    const error_code ec = co_await sendPiece(chunks);
    if (ec) markGone();
    co_return !ec;
  }

  asio::awaitable<void> clientGoneForTesting() override {
    while (phase_ != Phase::Gone) {
      auto [ec] = co_await goneSignal_.asyncWait(tuple);
      if (ec) co_return;  // our own wait was cancelled (the caller stopped waiting)
    }
  }

  bool gone() const override { return phase_ == Phase::Gone; }

  void whenGone(std::function<void()> wake) override { wake_ = std::move(wake); }

  void cutOff() override {
    if (!streamed() || phase_ == Phase::Gone) return;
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
    if (phase_ == Phase::Unanswered) co_await respond(emptyResponse(200));
    if (streamed()) {
      if (phase_ == Phase::Streaming) {
        phase_ = Phase::Ended;
        if (co_await sendPiece(asio::buffer(kLastChunk))) markGone();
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
    co_return (phase_ == Phase::Answered || phase_ == Phase::Ended) && keepAlive_ && !closeAfter_;
  }

  void closeAfter() { closeAfter_ = true; }
  // The request is a HEAD: answers go without their bodies.
  void answerHeadOnly() { headOnly_ = true; }

 private:
  // Sends a piece of the stream with the head before it, if the head is still here, or after
  // it, if it is being written: one writer at a time, in order.
  template <class Buffers>
  asio::awaitable<error_code> sendPiece(const Buffers& piece) {
    headDeadline_.reset();
    while (headWriting_) co_await headSent_.wait();
    if (phase_ == Phase::Gone) co_return asio::error::broken_pipe;  // the head did not go
    log::flush();  // the lines of this request go out before its answer
    error_code ec;
    if (head_.empty()) {
      ec = co_await send(stream_, piece, limits_.writeTimeout);
    } else {
      const std::string head = std::exchange(head_, std::string());
      ec = co_await send(stream_, beast::buffers_cat(asio::buffer(head), piece),
                         limits_.writeTimeout);
    }
    if (!ec && phase_ == Phase::Streaming && !readerRunning_) startWatching();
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
  // sends meanwhile (a pipelined request) stays in the connection's buffer, and reading stops
  // there: that client waits for this answer before it sends more, so a read would wait until
  // the idle deadline and the request would never be answered. A plain handler rather than a
  // coroutine: it costs no start of its own on each streamed answer. finish() waits for it, so
  // `this` outlives every read it starts.
  void watchClient() {
    if (stopping_ || buffer_.size() > 0) {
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

  // A stream's head went out or waits to: the phases from Streaming on.
  bool streamed() const {
    return phase_ == Phase::Streaming || phase_ == Phase::Ended || phase_ == Phase::Gone;
  }

  void markGone() {
    phase_ = Phase::Gone;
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
  Phase phase_ = Phase::Unanswered;
  bool closeAfter_ = false;
  bool headOnly_ = false;
  bool readerRunning_ = false;
  bool stopping_ = false;
  bool headWriting_ = false;    // the rest of head_ is being written (see sendHeadAlone())
  async::Event goneSignal_;     // notified when the client is found gone
  async::Event readerDone_;     // notified when the stream watcher's read ends
  async::Event headSent_;       // notified when the head's write ends
  std::function<void()> wake_;  // whenGone()'s callback
  std::string head_;            // a stream's head not yet sent, or being written
  std::optional<async::DeadlineList::Entry> headDeadline_;  // while head_ waits for a piece
  // Room for a stream head's fields (a handful of short lines).
  alignas(std::max_align_t) std::array<unsigned char, 512> headFieldBlock_;
};

using RequestParser =
    bhttp::request_parser<bhttp::string_body, std::pmr::polymorphic_allocator<char>>;

// Answers a request that could not be read and tells the client the connection ends; the answer
// to HEAD goes without its body.
asio::awaitable<void> refuse(beast::tcp_stream& stream, const Limits& limits, int status,
                             std::string_view message, bool headOnly = false) {
  Response r = textResponse(status, message);
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  for (const Header& h : r.headers) res.insert(h.name, h.value);
  if (status == 503) res.set(bhttp::field::retry_after, "1");
  res.body() = r.body;
  res.keep_alive(false);
  res.prepare_payload();
  if (headOnly) res.body().clear();
  log::flush();
  bhttp::response_serializer<bhttp::string_body> sr{res};
  co_await send(stream, sr, limits.writeTimeout);
}

// Reads and drops what the client still sends (a refused body), so that closing the socket
// does not reset the connection before the client has read our answer. Holds nothing of it.
asio::awaitable<void> drain(Server::State& st, beast::tcp_stream& stream) {
  tcp::socket& socket = stream.socket();
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  async::DeadlineList::Entry deadline(st.drainDeadlines, [&socket] {
    error_code e;
    socket.close(e);
  });
  bool mayHaveMore = false;
  uint64_t total = 0;
  while (total < 2 * st.limits.bodyLimit && !deadline.expired()) {
    auto [ec, n] = co_await io::readWhenReady(socket, asio::buffer(st.scratch), mayHaveMore);
    if (ec) break;
    total += n;
  }
}

// Appends n bytes of the scratch buffer, from `from` on, to what the connection holds.
void keep(Server::State& st, beast::flat_buffer& buffer, size_t from, size_t n) {
  if (from >= n) return;
  buffer.commit(asio::buffer_copy(buffer.prepare(n - from),
                                  asio::buffer(st.scratch.data() + from, n - from)));
}

// Feeds the parser what the connection holds and then what arrives, until the head (or with
// `whole` the message) is complete or the parser fails. Each read lands in the scratch buffer
// and goes to the parser from there; only what the parser leaves (a part of a head or of a
// chunk's header, or a pipelined request) stays with the connection, and more than heldCap of it
// is a bad chunk. `check(arrived)` runs before the parser is handed anything and again once
// `arrived` bytes came: an error from it ends the reading.
template <class Check>
asio::awaitable<error_code> feed(Server::State& st, tcp::socket& socket, beast::flat_buffer& buffer,
                                 RequestParser& parser, bool whole, size_t heldCap, Check&& check) {
  bool mayHaveMore = false;
  error_code ec;
  // Whether the parser is done with what it was handed (as far as this reading goes).
  const auto finished = [&] {
    if (ec == bhttp::error::need_more) return false;
    return ec || (whole ? parser.is_done() : parser.is_header_done());
  };
  for (;;) {
    if (error_code refused = check(0)) co_return refused;
    if (buffer.size() > 0) {
      const size_t used = parser.put(asio::buffer(buffer.data()), ec);
      buffer.consume(used);
      if (finished()) co_return ec;
      if (buffer.size() > heldCap) co_return bhttp::error::bad_chunk;
      if (error_code refused = check(0)) co_return refused;
    }
    auto [rec, n] = co_await io::readWhenReady(socket, asio::buffer(st.scratch), mayHaveMore);
    if (rec == asio::error::eof) {
      co_return parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    }
    if (rec) co_return rec;
    if (error_code refused = check(n)) co_return refused;
    if (buffer.size() > 0) {
      keep(st, buffer, 0, n);
      continue;
    }
    const size_t used = parser.put(asio::buffer(st.scratch.data(), n), ec);
    keep(st, buffer, used, n);
    if (finished()) co_return ec;
  }
}

// Reads a request's head: waits up to the read time-out for its first byte and, once it has
// begun, up to the head time-out for the rest, holding its bytes within the server's head budget
// meanwhile. What follows the head stays in buffer. Ends with an error when the deadline passed,
// the connection was dropped for the budget, or the client closed or sent no valid head.
asio::awaitable<error_code> readHead(Server::State& st, tcp::socket& socket,
                                     beast::flat_buffer& buffer, RequestParser& parser) {
  if (buffer.size() == 0) buffer.shrink_to_fit();  // an idle connection holds nothing
  const auto closeSocket = [&socket] {
    error_code ignored;
    socket.close(ignored);
  };
  HeadBudget::Holder holder(st.heads, [&] {
    closeSocket();
    buffer.clear();
    buffer.shrink_to_fit();
    // The heads that filled the budget are large together: their memory goes back once quiet.
    st.release.note(memory::kLargeMessage);
  });
  std::optional<async::DeadlineList::Entry> deadline;
  deadline.emplace(st.readDeadlines, closeSocket);
  bool begun = false;
  parser.eager(false);
  const auto check = [&](size_t arrived) -> error_code {
    if (deadline->expired()) return beast::error::timeout;
    if (holder.dropped()) return asio::error::connection_aborted;
    if (!begun && (arrived > 0 || buffer.size() > 0)) {
      begun = true;
      holder.begin();
      deadline.reset();
      deadline.emplace(st.headTimeDeadlines, closeSocket);
    }
    // Counted before the bytes that just arrived are kept: at most one read over the budget.
    if (!holder.hold(kConnectionCost + buffer.capacity() + arrived))
      return asio::error::connection_aborted;
    return {};
  };
  co_return co_await feed(st, socket, buffer, parser, false, SIZE_MAX, check);
}

// Reads the body of a request that was let in, within the read time-out and the server's body
// budget (share holds the announced length already; a chunked body takes its share as it grows).
// An error `no_buffer_space` means the budget had no room.
asio::awaitable<error_code> readBody(Server::State& st, tcp::socket& socket,
                                     beast::flat_buffer& buffer, RequestParser& parser,
                                     BodyBudget::Share& share) {
  async::DeadlineList::Entry deadline(st.readDeadlines, [&socket] {
    error_code ignored;
    socket.close(ignored);
  });
  const bool chunked = !parser.content_length();
  parser.eager(true);
  const auto check = [&](size_t arrived) -> error_code {
    if (deadline.expired()) return beast::error::timeout;
    if (!chunked) return {};
    // Room in the body for whatever the parser is handed next (a whole read when nothing has
    // come yet), so that the body never grows beyond its share.
    std::string& body = parser.get().body();
    const size_t next = buffer.size() + (arrived > 0 ? arrived : kScratchSize);
    if (body.capacity() - body.size() >= next) return {};
    const size_t want = std::max<size_t>(
        body.size() + next, std::min<uint64_t>(2 * body.capacity(), st.limits.bodyLimit));
    if (!share.grow(want - body.capacity())) return asio::error::no_buffer_space;
    body.reserve(want);
    return {};
  };
  co_return co_await feed(st, socket, buffer, parser, true, kBodyHeldCap, check);
}

struct AbsoluteTarget {
  std::string_view scheme;
  std::string_view authority;
  std::string_view rest;  // from the path on ("" when there is none)
};

// An absolute-form target ("scheme://authority/path?query") in its parts; nullopt for another
// form.
std::optional<AbsoluteTarget> splitAbsolute(std::string_view target) {
  const size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0 ||
      !std::isalpha(static_cast<unsigned char>(target.front())))
    return std::nullopt;
  for (char c : target.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  const std::string_view after = target.substr(sep + 3);
  const size_t end = std::min(after.find_first_of("/?#"), after.size());
  return AbsoluteTarget{target.substr(0, sep), after.substr(0, end), after.substr(end)};
}

// A request's method, target and headers as handlers see them; the body follows once the
// request has been let in.
template <class Fields>
Request requestHead(const bhttp::request_header<Fields>& head) {
  Request r;
  r.method = std::string(head.method_string());
  r.target = std::string(head.target());
  if (const std::optional<AbsoluteTarget> abs = splitAbsolute(r.target)) {
    r.target = abs->rest.empty() || abs->rest.front() != '/' ? "/" + std::string(abs->rest)
                                                             : std::string(abs->rest);
  }
  r.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
  for (const auto& f : head)
    r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return r;
}

// The answer to a request refused on its head, or nothing when it may go on (with an access key
// in its path taken off). The host guard goes first: a page of another site is turned away
// before anything depends on the key.
std::optional<Response> refusal(const Server::State& st, std::string_view host, Request& request) {
  if (st.guarded && !passesHostGuard(host, request, st.guard)) {
    // Not a known name: the page that sent this may be on another site (DNS rebinding).
    return textResponse(403, "Forbidden: invalid Host or Origin header");
  }
  if (!st.accessKey.empty() && !proveAccessKey(request, st.accessKey))
    return unauthorizedResponse();
  return std::nullopt;
}

// Whether the client waits for "100 Continue" before it sends the body (HTTP/1.0 clients know no
// such answer and must not get one).
template <class Fields>
bool expectsContinue(const bhttp::request_header<Fields>& head) {
  const auto it = head.find(bhttp::field::expect);
  return head.version() >= 11 && it != head.end() && text::equalFold(it->value(), "100-continue");
}

// Reads a request's head and answers one that cannot be read (too large, malformed); false when
// the connection ends.
asio::awaitable<bool> receiveHead(Server::State& st, beast::tcp_stream& stream,
                                  beast::flat_buffer& buffer, RequestParser& parser) {
  const error_code ec = co_await readHead(st, stream.socket(), buffer, parser);
  const bool headOnly = parser.get().method() == bhttp::verb::head;
  if (ec == bhttp::error::header_limit) {
    co_await refuse(stream, st.limits, 431, "Request Header Fields Too Large", headOnly);
    co_return false;
  }
  if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    co_await refuse(stream, st.limits, 400, "Bad Request", headOnly);
    co_return false;
  }
  co_return !ec;  // otherwise the client closed, the connection failed or was dropped, or it idled
}

// Lets a request in on its head (see refusal()), or answers it and drains what it still sends;
// false when the connection ends.
asio::awaitable<bool> admit(Server::State& st, beast::tcp_stream& stream, RequestParser& parser,
                            std::string_view host, Request& request, SocketExchange& exchange) {
  std::optional<Response> refused = refusal(st, host, request);
  if (!refused) co_return true;
  exchange.closeAfter();
  co_await exchange.respond(std::move(*refused));
  // A body may be on its way all the same (unless it waited for "100 Continue").
  if (!parser.is_done()) co_await drain(st, stream);
  co_return false;
}

// Reads the body of a request that was let in, within the body limit and the server's budget,
// answering "100 Continue" first to a client that waits for it; a body that cannot be read is
// answered and drained. False when the connection ends.
asio::awaitable<bool> receiveBody(Server::State& st, beast::tcp_stream& stream,
                                  beast::flat_buffer& buffer, RequestParser& parser) {
  if (parser.is_done()) co_return true;
  const boost::optional<uint64_t> length = parser.content_length();
  BodyBudget::Share share(st.bodies);
  int status = 0;
  if (length && *length > st.limits.bodyLimit) {
    status = 413;
  } else if (!share.grow(kConnectionCost + length.value_or(0))) {
    status = 503;
  } else if (expectsContinue(parser.get().base()) &&
             co_await send(stream, asio::buffer(kContinue), st.limits.writeTimeout)) {
    co_return false;
  } else {
    parser.body_limit(st.limits.bodyLimit);
    const error_code ec = co_await readBody(st, stream.socket(), buffer, parser, share);
    // After the deadline the socket is closed; otherwise (too much, a broken chunk, the client's
    // side closed early) an answer may still reach the client.
    if (ec == beast::error::timeout) co_return false;
    if (ec == bhttp::error::body_limit) status = 413;
    else if (ec == asio::error::no_buffer_space) status = 503;
    else if (ec) status = 400;
  }
  if (status == 0) co_return true;
  co_await refuse(stream, st.limits, status,
                  status == 413   ? "Request Entity Too Large"
                  : status == 503 ? "Service Unavailable"
                                  : "failed to read body",
                  parser.get().method() == bhttp::verb::head);
  co_await drain(st, stream);
  co_return false;
}

// Hands the request to the handler and completes its answer; false when the connection ends.
asio::awaitable<bool> dispatch(Server::State& st, Request request, SocketExchange& exchange) {
  try {
    co_await st.handler(std::move(request), exchange);
  } catch (...) {
    // The exchange must still be finished: its stream watcher refers to it.
    log::line(async::escapeLine(st.handlerFailedLine.c_str(), std::current_exception()));
    exchange.closeAfter();
  }
  co_return co_await exchange.finish();
}

// What a connection's requests use one after the other, made once with the connection: a
// request's own coroutine frame then stays small enough for the loop to recycle its memory.
struct RequestRoom {
  // The head's fields take their memory from here, not an allocation each: most heads fit in
  // the first block, the head limit bounds the blocks that follow, and those go with the request.
  alignas(std::max_align_t) std::array<unsigned char, 1024> firstBlock;
  std::pmr::monotonic_buffer_resource headMemory{firstBlock.data(), firstBlock.size()};
  std::optional<RequestParser> parser;
  std::optional<SocketExchange> exchange;
};

// One request on a connection, from its head to its answer; false when the connection ends.
asio::awaitable<bool> serveRequest(Server::State& st, beast::tcp_stream& stream,
                                   beast::flat_buffer& buffer, RequestRoom& room) {
  async::ScopeGuard leave([&room] {
    room.exchange.reset();
    room.parser.reset();
    room.headMemory.release();
  });
  RequestParser& parser =
      room.parser.emplace(std::piecewise_construct, std::make_tuple(),
                          std::make_tuple(std::pmr::polymorphic_allocator<char>(&room.headMemory)));
  parser.header_limit(st.limits.headerLimit);
  // The body's size is judged once the request has been let in: a request without the key
  // learns nothing from its length.
  parser.body_limit(boost::none);
  // The head first: a request refused on it, or a client waiting for "100 Continue", must be
  // answered before its body comes.
  if (!co_await receiveHead(st, stream, buffer, parser)) co_return false;
  const bool headOnly = parser.get().method() == bhttp::verb::head;
  Request request = requestHead(parser.get().base());
  const std::optional<std::string> host = requestHost(parser.get().target(), request.headers);
  if (!host) {
    co_await refuse(stream, st.limits, 400, "Bad Request", headOnly);
    if (!parser.is_done()) co_await drain(st, stream);
    co_return false;
  }
  SocketExchange& exchange =
      room.exchange.emplace(stream, buffer, st, parser.get().version(), parser.get().keep_alive());
  if (headOnly) exchange.answerHeadOnly();
  if (!co_await admit(st, stream, parser, *host, request, exchange)) co_return false;
  if (!co_await receiveBody(st, stream, buffer, parser)) co_return false;
  request.body = std::move(parser.get().body());
  st.release.note(request.body.size());
  co_return co_await dispatch(st, std::move(request), exchange);
}

// Serves the connection's requests one after the other until one ends it.
asio::awaitable<void> serveConnection(std::shared_ptr<Server::State> st, tcp::socket socket) {
  // An answer goes out in several writes (head, events, end): none may wait for the client's
  // delayed acknowledgement of the one before.
  error_code noDelayFailed;
  socket.set_option(tcp::no_delay(true), noDelayFailed);
  // Reads wait for bytes and then take them at once, writes are tried at once (see send()).
  error_code nonBlockingFailed;
  socket.non_blocking(true, nonBlockingFailed);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  RequestRoom room;
  while (co_await serveRequest(*st, stream, buffer, room)) {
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

Request toRequestForTesting(bhttp::request<bhttp::string_body>&& msg) {
  Request r = requestHead(msg.base());
  r.body = std::move(msg.body());
  return r;
}

std::optional<std::string> requestHost(std::string_view target, const Headers& headers) {
  const Header* hostHeader = nullptr;
  for (const Header& h : headers) {
    if (!text::equalFold(h.name, "Host")) continue;
    if (hostHeader != nullptr) return std::nullopt;
    hostHeader = &h;
  }
  // An empty Host is what a client sends for a target without a host; the guard turns it away.
  if (hostHeader != nullptr && !hostHeader->value.empty() && !isHostAndPort(hostHeader->value))
    return std::nullopt;
  if (const std::optional<AbsoluteTarget> abs = splitAbsolute(target)) {
    // The target's host is the one the request goes to, whatever its Host header says.
    if (!text::equalFold(abs->scheme, "http") && !text::equalFold(abs->scheme, "https"))
      return std::nullopt;
    if (!isHostAndPort(abs->authority)) return std::nullopt;
    return std::string(abs->authority);
  }
  return hostHeader != nullptr ? hostHeader->value : std::string();
}

Server::Server(asio::io_context& io, Handler handler, Limits limits, std::string_view logTag)
    : state_(std::make_shared<State>(io, std::move(handler), limits, logTag)) {}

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
    // The escape's line is the state's: the callback holds the state until it has been logged.
    async::spawn(st->io.get_executor(), serveConnection(st, std::move(socket)),
                 st->connectionFailedLine.c_str(), [st](const std::string&) {});
  }
}

void Server::close() {
  error_code ignored;
  state_->acceptor.close(ignored);
}

}  // namespace kmcp::http
