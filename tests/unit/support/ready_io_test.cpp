// The watched reader on a socket pair: what the loop reports reaches the read, bytes and the
// peer's end that came together are both read, and closing it ends a waiting read and lets the
// file go.
#ifndef _WIN32
#include "support/ready_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace kmcp::io {
namespace {

namespace asio = boost::asio;

struct SocketPair {
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void write(const std::string& s) {
    ASSERT_EQ(::write(fds[1], s.data(), s.size()), ssize_t(s.size()));
  }
  void closePeer() { ::close(std::exchange(fds[1], -1)); }
  int fds[2] = {-1, -1};
};

// Reads until an error, noting each read's bytes and the error that ended it.
struct Reads {
  std::vector<std::string> got;
  boost::system::error_code end;
  bool done = false;
};

asio::awaitable<void> readAll(ReadyReader& r, Reads& out, std::size_t size) {
  std::array<char, 64> buf;
  for (;;) {
    auto [ec, n] = co_await r.readSome(asio::buffer(buf.data(), size));
    if (ec) {
      out.end = ec;
      out.done = true;
      co_return;
    }
    out.got.emplace_back(buf.data(), n);
  }
}

// Bytes written before the loop ever polls, the peer's end right behind them: one report holds
// both, and the read after the bytes must find the end rather than wait for a report that will
// not come. A read that fills its buffer reads again at once; later bytes come by their report.
TEST(ReadyReader, ReadsBytesThenTheEndThatCameWithThemAndWaitsOnlyWhenDrained) {
  asio::io_context io;
  SocketPair sp;
  ReadyReader reader(io.get_executor(), sp.fds[0]);
  Reads reads;
  asio::co_spawn(io, readAll(reader, reads, 4), asio::detached);
  io.poll();  // the read waits: nothing has come
  EXPECT_TRUE(reads.got.empty());
  sp.write("abcdef");
  io.run_one();  // the report, and the reads it lets through
  EXPECT_EQ(reads.got, (std::vector<std::string>{"abcd", "ef"}));
  EXPECT_FALSE(reads.done);
  sp.write("gh");
  sp.closePeer();
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(reads.got, (std::vector<std::string>{"abcd", "ef", "gh"}));
  EXPECT_TRUE(reads.done);
  EXPECT_EQ(reads.end, asio::error::eof);
}

// Closing the reader ends the read that waits, and lets the file go: the peer sees the end once
// the caller's descriptor is closed too, though the reader's own was a second one.
TEST(ReadyReader, CloseEndsAWaitingReadAndLetsTheFileGo) {
  asio::io_context io;
  SocketPair sp;
  Reads reads;
  {
    ReadyReader reader(io.get_executor(), sp.fds[0]);
    asio::co_spawn(io, readAll(reader, reads, 64), asio::detached);
    io.poll();
    asio::post(io, [&] { reader.close(); });
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(reads.done);
    EXPECT_EQ(reads.end, asio::error::operation_aborted);
  }
  ::close(std::exchange(sp.fds[0], -1));
  char c;
  EXPECT_EQ(::read(sp.fds[1], &c, 1), 0) << "the peer still sees an open socket";
}

}  // namespace
}  // namespace kmcp::io
#endif
