// The host pipe on POSIX systems: a Unix socket in the temp dir.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include "bridge/pipe.hpp"
#include "support/file.hpp"
#include "support/paths.hpp"
#include "support/platform.hpp"
#include "support/ready_io.hpp"

namespace asio = boost::asio;

namespace kmcp::bridge {

std::string pipePath() { return paths::join({file::tempDir(), "Kestrion Zirezud.sock"}, '/'); }

namespace {

// One non-blocking connect attempt: the descriptor, or the errno.
int connectOnce(const std::string& path, int& err) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    err = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

asio::awaitable<Result<PipeStream>> dialPipe(asio::any_io_executor executor, std::string path,
                                             BusyWait busy) {
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(executor);
  for (;;) {
    int err = 0;
    const int fd = connectOnce(path, err);
    if (fd >= 0) {
      PipeStream stream(executor);
      boost::system::error_code ec;
      stream.assign(asio::local::stream_protocol(), fd, ec);
      // Synchronous reads and writes then return at once instead of waiting (PipeReader,
      // writeNow).
      if (!ec) stream.non_blocking(true, ec);
      if (ec) {
        ::close(fd);
        co_return Error{"open " + path + ": " + ec.message()};
      }
      co_return std::move(stream);
    }
    // A full listen backlog is the socket's form of "every instance busy".
    if (err != EAGAIN) co_return Error{"open " + path + ": " + platform::systemMessage(err)};
    if (std::chrono::steady_clock::now() - start >= busy.total) co_return Error{"i/o timeout"};
    timer.expires_after(busy.retry);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The peer's user as the kernel recorded it when the server began listening: not forgeable by
// the server.
Result<PipeOwner> checkPipeOwner(PipeStream& pipe) {
  uid_t uid = 0;
#ifdef SO_PEERCRED
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(pipe.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
    return PipeOwner{"getsockopt SO_PEERCRED: " + platform::systemMessage(errno)};
  uid = cred.uid;
#else
  gid_t gid = 0;
  if (::getpeereid(pipe.native_handle(), &uid, &gid) != 0)
    return PipeOwner{"getpeereid: " + platform::systemMessage(errno)};
#endif
  // Root can read and write our files anyway: trusting it gives nothing away.
  if (uid != ::geteuid() && uid != 0) return Error{std::string(kServerOfAnotherUser)};
  return PipeOwner{};
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> PipeReader::readSome(
    PipeStream& pipe, asio::mutable_buffer into) {
  if (!ready_) ready_.emplace(pipe.get_executor(), pipe.native_handle());
  return ready_->readSome(into);
}

void PipeReader::close() {
  if (ready_) ready_->close();
}

std::size_t writeNow(PipeStream& pipe, std::span<const asio::const_buffer> buffers,
                     boost::system::error_code& ec) {
  return io::writeNow(pipe, buffers, ec);
}

bool isEndOfStream(const boost::system::error_code& ec) { return ec == asio::error::eof; }

}  // namespace kmcp::bridge
