// The fake host's Unix socket server.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "fake_host_listener.hpp"

namespace fake_host {

namespace {

// Owns the descriptor and closes it only in the destructor, so a thread still inside readSome
// cannot find its number reused for another connection.
class SocketConn : public Conn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override { ::close(fd_); }
  bool readSome(char* buf, size_t size, size_t& got) override {
    ssize_t n;
    do {
      n = ::read(fd_, buf, size);
    } while (n < 0 && errno == EINTR);
    // Zero is the peer's orderly end, a negative value an error; both leave got untouched.
    if (n <= 0) return false;
    got = static_cast<size_t>(n);
    return true;
  }
  bool writeAll(const char* data, size_t size) override {
    while (size > 0) {
      // MSG_NOSIGNAL turns a vanished peer into an EPIPE return; otherwise SIGPIPE would by
      // default end the whole process. A send may take only part of the data, hence the loop.
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // Wakes a read blocked in another thread, which then returns 0, while the descriptor stays valid
  // until destruction.
  void close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

class SocketListener : public Listener {
 public:
  SocketListener(int fd, sockaddr_un addr) : fd_(fd), addr_(addr) {}
  ~SocketListener() override { ::close(fd_); }
  // A backlog of none holds one unaccepted connection, ours; other non-blocking connects then
  // fail with EAGAIN, the socket's "all instances busy".
  void beginBusy() override {
    ::listen(fd_, 0);
    self_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (self_ >= 0) ::connect(self_, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
  }
  void endBusy() override {
    ::listen(fd_, 64);
    // Our connection stays queued after this, so accept hands it out first and its reader meets
    // the end of the stream at once.
    if (self_ >= 0) ::close(self_);
    self_ = -1;
  }
  std::unique_ptr<Conn> accept() override {
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return std::make_unique<SocketConn>(fd);
      // A signal or a client that gave up while queued is no reason to stop serving.
      if (errno != EINTR && errno != ECONNABORTED) return nullptr;
    }
  }

 private:
  int fd_;
  sockaddr_un addr_;
  int self_ = -1;
};

}  // namespace

std::unique_ptr<Listener> listen(const std::string& path, std::string& error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= keeps room for the terminating zero: with a 108-byte sun_path, the longest path taken
  // is 107 bytes.
  if (path.size() >= sizeof addr.sun_path) {
    error = "socket path too long: " + path;
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  ::unlink(path.c_str());
  // bind fails with EADDRINUSE on an existing file, even one left by a dead process, hence the
  // unlink first.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0) {
    // Built before close, which may change errno.
    error = "listen " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<SocketListener>(fd, addr);
}

bool waitUntilFree(const std::string& path) {
  // A socket is held while a connection to it is taken.
  const auto served = [&path] {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return taken;
  };
  // 500 sleeps of 20 ms make the 10 s; a last probe then decides the result.
  for (int i = 0; i < 500 && served(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !served();
}

// Closing a Unix socket leaves its file behind.
void unlisten(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace fake_host
