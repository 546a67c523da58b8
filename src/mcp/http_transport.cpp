// The request entry point and the event writer of both HTTP transports.
#include "mcp/http_transport.hpp"

#include <string>

#include "mcp/protocol.hpp"
#include "support/log.hpp"

namespace kmcp::mcp {

HttpTransport::HttpTransport(std::shared_ptr<Service> service) : service_(std::move(service)) {}

HttpTransport::~HttpTransport() {
  // The service may outlive the handler while requests finish; its sessions end now.
  service_->sessions.endAll();
}

boost::asio::awaitable<void> HttpTransport::operator()(http::Request request,
                                                       http::Exchange& exchange) {
  std::shared_ptr<Service> service = service_;
  co_await service->serve(std::move(request), exchange);
}

std::size_t HttpTransport::sessionCount() const { return service_->sessions.size(); }

http::Response tooManySessions() {
  http::Response r;
  r.status = 503;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = writeError(nullptr, kTooManySessions, "Server busy: too many sessions, try again later");
  return r;
}

boost::asio::awaitable<void> writeEvents(std::shared_ptr<SessionCore> session,
                                         EventStream::Reader reader, http::Exchange& exchange,
                                         EventFormat format, const std::string& logTag) {
  const std::shared_ptr<EventStream> stream = reader.stream();
  // A client that goes away ends the wait for the next event: one wait, not a group of two.
  // A plain pointer, which std::function holds without allocating: the stream outlives the
  // callback, which is taken away before this returns.
  exchange.whenGone([s = stream.get()] { s->wakeReader(); });
  // A client that leaves too much unread is cut off, whatever the writer waits for meanwhile.
  stream->whenCut([&exchange, &logTag](std::size_t unsent) {
    log::line({logTag, logTag.empty() ? "" : " ", "Event stream cut off: its client left ",
               std::to_string(unsent), " bytes unread"});
    exchange.cutOff();
  });
  async::ScopeGuard stopWaking([&exchange, &stream] {
    exchange.whenGone(nullptr);
    stream->whenCut(nullptr);
  });
  for (;;) {
    while (!exchange.gone()) {
      const std::optional<EventStream::Unread> next = reader.unread();
      if (!next) break;
      std::string event = format(stream->id(), next->index, *next->data);
      bool wrote = false;
      if (reader.lastEvent()) {
        wrote = co_await exchange.writeLast(std::move(event));  // with the stream's end
      } else {
        wrote = co_await exchange.write(std::move(event));
      }
      if (!wrote) co_return;
      reader.written();
    }
    if (exchange.gone() || stream->closed()) co_return;
    if (reader.complete()) {
      session->forget(stream->id());  // complete and written: nothing left to resume
      co_return;
    }
    co_await stream->changed();
  }
}

}  // namespace kmcp::mcp
