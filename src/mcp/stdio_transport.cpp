// The stdio transport: a blocking reader thread that splits the input into JSON values, and
// the loop-side session that answers them in order.
#include "mcp/stdio_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "support/log.hpp"

namespace kmcp::mcp {

namespace asio = boost::asio;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every outgoing message is one line, written whole under one lock.
class LineConnection : public Connection {
 public:
  explicit LineConnection(std::function<bool(std::string_view)> write) : write_(std::move(write)) {}
  void send(std::string message) override {
    message.push_back('\n');
    std::lock_guard lock(mu_);
    write_(message);
  }

 private:
  std::mutex mu_;
  std::function<bool(std::string_view)> write_;
};

struct RunState {
  asio::io_context& io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::shared_ptr<LineConnection> connection;
  SessionPtr session;
  size_t outstanding = 0;
  bool inputEnded = false;

  void maybeFinish() {
    if (!inputEnded || outstanding > 0) return;
    session->close();
    work.reset();
    io.stop();
  }
};

// Splits the input into JSON values and posts each to the loop; stops at the end of input, at
// a read error and at the first value that is not JSON or not a JSON-RPC message.
void readInput(StdioStreams& streams, asio::io_context& io, RunState& state) {
  json::StreamParser parser;
  bool inValue = false;  // the parser holds part of a value
  size_t valueBytes = 0;
  std::vector<char> buffer(64 * 1024);
  bool stop = false;
  while (!stop) {
    const long n = streams.read(buffer.data(), buffer.size());
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    while (!chunk.empty() && !stop) {
      if (!inValue) {
        size_t skip = 0;
        while (skip < chunk.size() && isSpace(chunk[skip])) ++skip;
        chunk.remove_prefix(skip);
        if (chunk.empty()) break;
        inValue = true;
        valueBytes = 0;
      }
      boost::system::error_code ec;
      const size_t used = parser.writeSome(chunk.data(), chunk.size(), ec);
      valueBytes += used;
      chunk.remove_prefix(used);
      if (ec || valueBytes > kMaxStdioMessage) {
        log::line("[MCP] Ending stdio session: input is not valid JSON");
        stop = true;
        break;
      }
      if (!parser.done()) continue;
      json::value message = parser.release();
      parser.reset();
      inValue = false;
      if (!isDecodable(message)) {
        log::line("[MCP] Ending stdio session: input is not a JSON-RPC message");
        stop = true;
        break;
      }
      asio::post(io, [&state, message = std::move(message)]() mutable {
        ++state.outstanding;
        asio::co_spawn(state.io, state.session->receive(std::move(message)),
                       [&state](std::exception_ptr error, std::optional<std::string> reply) {
                         if (error) {
                           try {
                             std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                             log::line(std::string("[MCP] Request failed: ") + e.what());
                           } catch (...) {
                             log::line("[MCP] Request failed");
                           }
                         } else if (reply) {
                           state.connection->send(std::move(*reply));
                         }
                         --state.outstanding;
                         state.maybeFinish();
                       });
      });
    }
  }
  // A top-level number at the very end has no delimiter after it; it is not a message anyway.
  asio::post(io, [&state] {
    state.inputEnded = true;
    state.maybeFinish();
  });
}

}  // namespace

Status runStdio(Server& server, asio::io_context& io, StdioStreams streams) {
  RunState state{io, asio::make_work_guard(io), std::make_shared<LineConnection>(streams.write), nullptr};
  // A stdio session has no id of its own: there is only ever the one.
  state.session = server.connect(state.connection, "");
  std::thread reader([&streams, &io, &state] { readInput(streams, io, state); });
  io.run();
  reader.join();
  return {};
}

}  // namespace kmcp::mcp
