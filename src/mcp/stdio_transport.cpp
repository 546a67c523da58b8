// The stdio transport: a blocking reader thread that splits the input into JSON values, and
// the loop-side session that answers them in order.
#include "mcp/stdio_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "support/async.hpp"
#include "support/log.hpp"
#include "support/memory.hpp"
#include "support/spawn.hpp"
#ifndef _WIN32
#include "support/ready_io.hpp"
#endif

namespace kmcp::mcp {

namespace asio = boost::asio;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every outgoing message is one line, written whole under one lock, after the log lines that
// came before it: a client that reads the log when an answer arrives finds the call's lines.
class LineOutlet : public Outlet {
 public:
  explicit LineOutlet(std::function<bool(std::string_view)> write) : write_(std::move(write)) {}
  void send(std::string message) override {
    message.push_back('\n');
    log::flush();
    std::lock_guard lock(mu_);
    write_(message);
  }

 private:
  std::mutex mu_;
  std::function<bool(std::string_view)> write_;
};

// The messages read and not yet answered. Reading waits while they reach the bound, as a POST
// to a session whose queue is full does: a client that sends faster than its calls end is held
// back by its own pipe rather than growing our memory. One message is always let in, however
// large (up to kMaxStdioMessage). The reading thread and the loop both count; a reader on the
// loop waits for `room` instead of blocking.
class Backlog {
 public:
  explicit Backlog(const asio::any_io_executor& ex) : room(ex) {}

  void add(std::size_t bytes) {
    std::lock_guard lock(mu_);
    ++count_;
    bytes_ += bytes;
  }
  // On the loop thread.
  void remove(std::size_t bytes) {
    {
      std::lock_guard lock(mu_);
      --count_;
      bytes_ -= bytes;
    }
    roomForThread_.notify_all();
    room.notifyAll();
  }
  bool full() const {
    std::lock_guard lock(mu_);
    return fullLocked();
  }
  // The reading thread's wait.
  void waitForRoom() {
    std::unique_lock lock(mu_);
    roomForThread_.wait(lock, [this] { return !fullLocked(); });
  }

  async::Event room;  // notified on the loop whenever a message has been answered

 private:
  bool fullLocked() const { return count_ >= kStdioBacklog || bytes_ >= kMaxStdioMessage; }

  mutable std::mutex mu_;
  std::condition_variable roomForThread_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

struct RunState {
  asio::io_context& io;
  std::string_view logTag;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::shared_ptr<LineOutlet> outlet;
  SessionPtr session;
  size_t outstanding = 0;
  bool inputEnded = false;
  Backlog backlog{io.get_executor()};
  memory::ReleaseWhenQuiet release{io.get_executor()};
  // The line of a request whose turn fails, made once for all of them.
  std::shared_ptr<const std::string> requestFailed =
      std::make_shared<const std::string>(log::tagged(logTag, "Request failed"));

  void maybeFinish() {
    if (!inputEnded || outstanding > 0) return;
    session->close();
    work.reset();
    io.stop();
  }
};

// The session's answer to one message, written out when it comes. However the turn ends (a
// handler that throws included), the message no longer counts as outstanding: the session
// must not wait at the end of input for an answer that will not come.
asio::awaitable<void> answer(RunState& state, json::value message, size_t bytes) {
  async::ScopeGuard done([&state, bytes] {
    --state.outstanding;
    state.backlog.remove(bytes);
    state.maybeFinish();
  });
  std::optional<std::string> reply = co_await state.session->receive(std::move(message));
  if (!reply) co_return;
  // A large answer's memory is freed once written, maybe long after its request came.
  state.release.note(reply->size());
  state.outlet->send(std::move(*reply));
}

// Hands one message, counted in the backlog, to the session; the reply goes out when the
// session answers.
void deliver(RunState& state, json::value message, size_t bytes) {
  ++state.outstanding;
  async::spawn(state.io.get_executor(), answer(state, std::move(message), bytes),
               state.requestFailed);
}

// Splits the input into JSON values; stops at the first value that is not JSON or not a
// JSON-RPC message.
class InputSplitter {
 public:
  explicit InputSplitter(std::string_view logTag) : logTag_(logTag) {}

  // Passes each complete message of `chunk` to `emit` with its size in bytes; false once the
  // input must end.
  template <class Emit>
  bool feed(std::string_view chunk, Emit&& emit) {
    while (!chunk.empty()) {
      if (!inValue_) {
        size_t skip = 0;
        while (skip < chunk.size() && isSpace(chunk[skip])) ++skip;
        chunk.remove_prefix(skip);
        if (chunk.empty()) break;
        inValue_ = true;
        valueBytes_ = 0;
      }
      boost::system::error_code ec;
      const size_t used = parser_.writeSome(chunk.data(), chunk.size(), ec);
      valueBytes_ += used;
      chunk.remove_prefix(used);
      if (ec || valueBytes_ > kMaxStdioMessage) {
        log::line(log::tagged(logTag_, "Ending stdio session: input is not valid JSON"));
        return false;
      }
      if (!parser_.done()) continue;
      json::value message = parser_.release();
      parser_.reset();
      inValue_ = false;
      if (!isDecodable(message)) {
        log::line(log::tagged(logTag_, "Ending stdio session: input is not a JSON-RPC message"));
        return false;
      }
      emit(std::move(message), valueBytes_);
    }
    return true;
  }

 private:
  std::string_view logTag_;
  json::StreamParser parser_;
  bool inValue_ = false;  // the parser holds part of a value
  size_t valueBytes_ = 0;
};

// The reading thread: posts each message to the loop; stops at the end of input, at a read
// error and where the splitter stops.
void readInput(StdioStreams& streams, asio::io_context& io, RunState& state) {
  InputSplitter splitter(state.logTag);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const long n = streams.read(buffer.data(), buffer.size());
    if (n <= 0) break;
    const bool more = splitter.feed(std::string_view(buffer.data(), static_cast<size_t>(n)),
                                    [&](json::value m, size_t bytes) {
                                      state.backlog.add(bytes);
                                      asio::post(io, [&state, m = std::move(m), bytes]() mutable {
                                        state.release.note(bytes);
                                        deliver(state, std::move(m), bytes);
                                      });
                                    });
    if (!more) break;
    state.backlog.waitForRoom();
  }
  // A top-level number at the very end has no delimiter after it; it is not a message anyway.
  asio::post(io, [&state] {
    state.inputEnded = true;
    state.maybeFinish();
  });
}

#ifndef _WIN32
// The same on the loop itself, waiting on a pollable descriptor.
asio::awaitable<void> readOnLoop(int fd, RunState& state) {
  // However reading ends (a failure included), the input has ended.
  async::ScopeGuard ended([&state] {
    state.inputEnded = true;
    state.maybeFinish();
  });
  // The descriptor was opened non-blocking: reads do not wait when it is empty.
  async::ScopeGuard closeIt([fd] { ::close(fd); });
  io::ReadyReader in(state.io.get_executor(), fd);
  InputSplitter splitter(state.logTag);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await in.readSome(asio::buffer(buffer));
    if (n > 0 &&
        !splitter.feed(std::string_view(buffer.data(), n), [&](json::value m, size_t bytes) {
          state.backlog.add(bytes);
          state.release.note(bytes);
          deliver(state, std::move(m), bytes);
        }))
      break;
    if (ec) break;  // the end of input or a read error
    while (state.backlog.full()) co_await state.backlog.room.wait();
  }
}
#endif

}  // namespace

void runStdio(Server& server, asio::io_context& io, StdioStreams streams, std::string_view logTag) {
  RunState state{io, logTag, asio::make_work_guard(io), std::make_shared<LineOutlet>(streams.write),
                 nullptr};
  // A stdio session has no id of its own: there is only ever the one.
  state.session = server.connect(state.outlet, "");
  // The loop's log lines are written together, a call's with its answer: a call logs several
  // lines, and one write per line would cost more than the call.
  async::LogCollection collectLog(io);
  const std::string loopFailed = log::tagged(logTag, "Event loop failed");
#ifndef _WIN32
  if (streams.pollable >= 0) {
    async::spawn(io.get_executor(), readOnLoop(streams.pollable, state),
                 log::tagged(logTag, "Standard input reader failed"));
    async::runLoop(io, loopFailed.c_str());
    return;
  }
#endif
  std::thread reader([&streams, &io, &state] { readInput(streams, io, state); });
  async::runLoop(io, loopFailed.c_str());
  reader.join();
}

}  // namespace kmcp::mcp
