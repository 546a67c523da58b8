// The watched reader: a descriptor registered in the loop's own poll set as an operation of the
// loop, so that its readiness reaches it without a re-arm per wait.
//
// Asio's epoll reactor hands every event whose data is not one of its own descriptors to the
// scheduler as that descriptor's operation, with the events in the operation's result. An
// operation of ours registered the same way is run by the loop in the turn that polled it, like
// one of Asio's. This rests on that reactor as Boost 1.81 builds it, the version we build with.
#include "support/ready_io.hpp"

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/version.hpp>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <type_traits>

#include "support/async.hpp"

#if BOOST_VERSION != 108100 || !defined(BOOST_ASIO_HAS_EPOLL)
#error "the watched reader is written against Boost 1.81's epoll reactor"
#endif

namespace kmcp::io {

namespace asio = boost::asio;

namespace {

using Reactor = asio::detail::epoll_reactor;

// The reactor's poll set. Its descriptor is a private member: an explicit instantiation may
// name it, and this one hands it out.
int Reactor::*epollFdMember();
template <int Reactor::*Member>
struct EpollFdAccess {
  friend int Reactor::*epollFdMember() { return Member; }
};
template struct EpollFdAccess<&Reactor::epoll_fd_>;

}  // namespace

struct ReadyReader::Watch : asio::detail::scheduler_operation {
  Watch(const asio::any_io_executor& ex, asio::execution_context& ctx)
      : asio::detail::scheduler_operation(&reported),
        executor(ex),
        scheduler(asio::use_service<asio::detail::scheduler>(ctx)),
        ready(ex) {
    Reactor& reactor = asio::use_service<Reactor>(ctx);
    reactor.init_task();  // the loop polls its descriptors from now on, if it did not yet
    epollFd = reactor.*epollFdMember();
  }

  // The loop polled the descriptor: `events` were reported. Run by the loop's scheduler with
  // `owner` set, or destroyed unrun (owner null) when the loop shuts down with it queued.
  static void reported(void* owner, asio::detail::scheduler_operation* base,
                       const boost::system::error_code&, std::size_t events) {
    if (owner == nullptr) return;
    auto* self = static_cast<Watch*>(base);
    // The loop counts a completed operation as work finished; a report is no work of its own
    // (the read waiting for it counts as its own), as with Asio's descriptors.
    self->scheduler.compensating_work_started();
    if (self->fd < 0) return;
    self->events |= static_cast<uint32_t>(events);
    // The read goes on in this turn, and what it hands over goes on with it.
    async::WakeBatch wakes;
    self->ready.notifyAll();
  }

  asio::any_io_executor executor;
  asio::detail::scheduler& scheduler;
  int epollFd = -1;
  int fd = -1;                      // our own descriptor of the file; -1 once closed
  uint32_t events = 0;              // reported and not yet read
  bool hungUp = false;              // the peer's end (or an error) was reported: read to the end
  boost::system::error_code setUp;  // why the watch could not be made, if it could not
  async::Event ready;               // notified at each report
};

ReadyReader::ReadyReader(const asio::any_io_executor& executor, int fd)
    : watch_(new Watch(executor, asio::query(executor, asio::execution::context))) {
  Watch& w = *watch_;
  // The pointer the reactor gets back must be the operation's own.
  static_assert(std::is_base_of_v<asio::detail::scheduler_operation, Watch>);
  w.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (w.fd < 0) {
    w.setUp = boost::system::error_code(errno, asio::error::get_system_category());
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = static_cast<asio::detail::scheduler_operation*>(&w);
  if (::epoll_ctl(w.epollFd, EPOLL_CTL_ADD, w.fd, &ev) != 0) {
    w.setUp = boost::system::error_code(errno, asio::error::get_system_category());
    ::close(w.fd);
    w.fd = -1;
  }
}

ReadyReader::~ReadyReader() {
  close();
  // A report polled in this loop turn may still wait in the loop's queue; the loop runs it
  // (finding the watch closed) before anything posted now, and this frees the watch then. A
  // loop shut down first destroys the posted handler, and the watch with it.
  asio::post(watch_->executor, [w = std::unique_ptr<Watch>(watch_)] {});
}

void ReadyReader::close() {
  Watch& w = *watch_;
  if (w.fd < 0) return;
  ::epoll_ctl(w.epollFd, EPOLL_CTL_DEL, w.fd, nullptr);
  ::close(w.fd);
  w.fd = -1;
  w.ready.notifyAll();
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadyReader::readSome(
    asio::mutable_buffer into) {
  Watch& w = *watch_;
  for (;;) {
    if (w.fd < 0) co_return std::tuple{w.setUp ? w.setUp : asio::error::operation_aborted, 0};
    if (w.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) w.hungUp = true;
    if (!mayHaveMore_ && !w.hungUp && w.events == 0) {
      co_await w.ready.wait();
      continue;
    }
    // Bytes that come after this read are reported anew.
    w.events = 0;
    const ssize_t n = ::read(w.fd, into.data(), into.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        mayHaveMore_ = false;
        w.hungUp = false;  // nothing to read after all: the next report says more
        continue;
      }
      co_return std::tuple{boost::system::error_code(errno, asio::error::get_system_category()), 0};
    }
    if (n == 0) co_return std::tuple{boost::system::error_code(asio::error::eof), 0};
    mayHaveMore_ = static_cast<std::size_t>(n) == into.size();
    co_return std::tuple{boost::system::error_code{}, static_cast<std::size_t>(n)};
  }
}

}  // namespace kmcp::io
