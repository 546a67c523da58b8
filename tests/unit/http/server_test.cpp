// A real server on a loopback port, driven by blocking clients from the test thread.
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "http/admission.hpp"
#include "http/server.hpp"

namespace kmcp::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// A stream head of this many headers of this size: more than a loopback socket takes at once.
constexpr int kPads = 256;
constexpr size_t kPadSize = 64000;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("/echo", [](Request r, Exchange& ex) -> asio::awaitable<void> {
      Response res;
      res.body = r.method + " " + r.target + " " + std::to_string(r.body.size());
      co_await ex.respond(std::move(res));
    });
    router_.handle("/stream", [this](Request, Exchange& ex) -> asio::awaitable<void> {
      Headers headers{{"Content-Type", "text/event-stream"}, {"Connection", "keep-alive"}};
      co_await ex.beginStream(200, std::move(headers));
      co_await ex.write(std::string("event: a\n\n"));
      co_await ex.write(std::string("event: b\n\n"));
      if (streamUntilGone_) {
        co_await ex.clientGoneForTesting();
        sawGone_ = true;
      }
    });
    // A stream with nothing to say for now: its head must still come, and its client be watched.
    router_.handle("/quiet", [this](Request, Exchange& ex) -> asio::awaitable<void> {
      Headers headers{{"Content-Type", "text/event-stream"}};
      co_await ex.beginStream(200, std::move(headers));
      co_await ex.clientGoneForTesting();
      sawGone_ = true;
    });
    // A stream whose head the socket takes only in parts. With ?piece=1 an event comes once the
    // test opens the gate (while the head is still on its way); otherwise none ever comes.
    router_.handle("/bighead", [this](Request r, Exchange& ex) -> asio::awaitable<void> {
      Headers headers{{"Content-Type", "text/event-stream"}};
      for (int i = 0; i < kPads; ++i)
        headers.push_back({"X-Pad-" + std::to_string(i), std::string(kPadSize, 'p')});
      co_await ex.beginStream(200, std::move(headers));
      if (r.query("piece")) {
        gate_.expires_after(std::chrono::seconds(30));
        co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await ex.write(std::string("event: late\n\n"));
      }
      co_await ex.clientGoneForTesting();
      sawGone_ = true;
    });
    // The last piece carries the stream's end; nothing goes out after it.
    router_.handle("/ended", [this](Request, Exchange& ex) -> asio::awaitable<void> {
      Headers headers{{"Content-Type", "text/event-stream"}};
      co_await ex.beginStream(200, std::move(headers));
      co_await ex.write(std::string("event: a\n\n"));
      co_await ex.writeLast(std::string("event: b\n\n"));
      writeAfterEnd_ = co_await ex.write(std::string("event: c\n\n"));
    });
    Limits limits;
    limits.bodyLimit = 1024;
    limits.headerLimit = 2048;
    limits.readTimeout = std::chrono::seconds(5);
    server_ = std::make_unique<Server>(io_, std::ref(router_), limits);
  }

  void start(const std::string& address = "127.0.0.1:0") {
    ASSERT_TRUE(server_->listen(address).ok());
    asio::co_spawn(io_, server_->serve(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    asio::post(io_, [this] { server_->close(); });
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  tcp::socket connect() {
    tcp::socket s(client_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    return s;
  }

  // Writes raw bytes and reads one response (the socket stays open for the next).
  bhttp::response<bhttp::string_body> roundTrip(tcp::socket& s, const std::string& raw) {
    asio::write(s, asio::buffer(raw));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buffer_, res);
    return res;
  }

  // Writes raw bytes and reads the head of the answer as sent; the server's read deadline bounds
  // the wait. What follows the head stays in buffer_.
  std::string rawHead(tcp::socket& s, const std::string& raw) {
    asio::write(s, asio::buffer(raw));
    std::string head;
    boost::system::error_code ec;
    const size_t n = asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return "(" + ec.message() + ") " + head;
    buffer_.commit(asio::buffer_copy(buffer_.prepare(head.size() - n),
                                     asio::buffer(head.data() + n, head.size() - n)));
    return head.substr(0, n);
  }

  // Reads into `data` until it holds `delim`; false when it does not within a bound.
  bool readUntil(tcp::socket& s, std::string& data, std::string_view delim) {
    bool found = false;
    asio::async_read_until(s, asio::dynamic_buffer(data), delim,
                           [&](boost::system::error_code ec, size_t) { found = !ec; });
    client_.restart();
    client_.run_for(std::chrono::seconds(20));
    if (!client_.stopped()) {
      s.cancel();
      client_.restart();
      client_.run();
    }
    return found;
  }

  asio::io_context io_;
  asio::io_context client_;
  asio::steady_timer gate_{io_};
  boost::beast::flat_buffer buffer_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  bool streamUntilGone_ = false;
  std::atomic<bool> sawGone_{false};
  std::atomic<bool> writeAfterEnd_{true};
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  tcp::socket s = connect();
  auto a = roundTrip(s, "GET /echo?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(a.result_int(), 200);
  EXPECT_EQ(a.body(), "GET /echo?x=1 0");
  auto b =
      roundTrip(s, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(b.body(), "POST /echo 5");
  auto c = roundTrip(s, "GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.result_int(), 404);
}

TEST_F(ServerTest, RefusedRequestsGetTheirStatusAndTheServerGoesOn) {
  start();
  const std::pair<std::string, int> cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000\r\n\r\n" +
           std::string(2000, 'x'),
       413},
      {"POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(2048, 'x') + "\r\n0\r\n\r\n",
       413},
      {"GET /echo HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(4096, 'y') + "\r\n\r\n",
       431},
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: abc\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
      {"GET /echo HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n\r\n", 403},
      {"GET /echo HTTP/1.1\r\n\r\n", 403},
  };
  for (const auto& [raw, status] : cases) {
    tcp::socket s = connect();
    EXPECT_EQ(roundTrip(s, raw).result_int(), status) << raw.substr(0, 60);
  }
  tcp::socket s = connect();
  EXPECT_EQ(roundTrip(s, "GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n").result_int(), 200);
}

TEST_F(ServerTest, AStreamIsChunkedAndTheConnectionGoesOnAfterIt) {
  start();
  tcp::socket s = connect();
  auto res = roundTrip(s, "GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(res[bhttp::field::transfer_encoding], "chunked");
  EXPECT_EQ(res.body(), "event: a\n\nevent: b\n\n");
  EXPECT_EQ(roundTrip(s, "GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n").body(), "GET /echo 0");

  res = roundTrip(s, "GET /ended HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(res.body(), "event: a\n\nevent: b\n\n");
  EXPECT_EQ(roundTrip(s, "GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n").body(), "GET /echo 0");
  EXPECT_FALSE(writeAfterEnd_);

  // A request pipelined behind a stream is answered after it, on the same connection.
  res = roundTrip(s,
                  "GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n"
                  "GET /echo?next HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(res.body(), "event: a\n\nevent: b\n\n");
  bhttp::response<bhttp::string_body> next;
  bhttp::read(s, buffer_, next);
  EXPECT_EQ(next.body(), "GET /echo?next 0");
}

TEST_F(ServerTest, AStreamLearnsThatItsClientWentAway) {
  streamUntilGone_ = true;
  start();
  // A stream that has written events, and one that has written nothing yet: its head must come
  // all the same, and its client be watched.
  for (const auto& [path, last] : {std::pair{"/stream", "event: b"}, std::pair{"/quiet", ""}}) {
    sawGone_ = false;
    {
      tcp::socket s = connect();
      asio::write(
          s, asio::buffer("GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      bhttp::response_parser<bhttp::string_body> parser;
      buffer_.clear();
      bhttp::read_header(s, buffer_, parser);
      EXPECT_EQ(parser.get().result_int(), 200) << path;
      // The header read may already have taken some of the stream into the buffer.
      std::string seen = boost::beast::buffers_to_string(buffer_.data());
      char chunk[256];
      while (seen.find(last) == std::string::npos)
        seen.append(chunk, s.read_some(asio::buffer(chunk)));
    }  // the client goes away here
    for (int i = 0; i < 500 && !sawGone_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(sawGone_) << path;
  }
}

TEST_F(ServerTest, AStreamsHeadLeavesWholeWhenTheSocketTakesItInParts) {
  start();
  // Without a piece the head leaves alone; a piece that comes while the head is on its way
  // follows it.
  for (const bool piece : {false, true}) {
    SCOPED_TRACE(piece ? "a piece follows" : "no piece");
    sawGone_ = false;
    {
      tcp::socket s(client_);
      s.open(tcp::v4());
      // A small window: the client takes the head a part at a time.
      s.set_option(asio::socket_base::receive_buffer_size(64 << 10));
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
      asio::write(s, asio::buffer(std::string("GET /bighead") + (piece ? "?piece=1" : "") +
                                  " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      std::string data;
      if (piece) {
        ASSERT_TRUE(readUntil(s, data, "HTTP/1.1 200 OK\r\n"));  // the head has begun to go
        asio::post(io_, [this] { gate_.cancel(); });
      }
      ASSERT_TRUE(readUntil(s, data, "\r\n\r\n")) << "only " << data.size() << " bytes came";
      const size_t headEnd = data.find("\r\n\r\n") + 4;
      EXPECT_GT(headEnd, kPads * kPadSize);
      EXPECT_NE(data.find("\r\nX-Pad-" + std::to_string(kPads - 1) + ": p"), std::string::npos);
      if (piece) {
        ASSERT_TRUE(readUntil(s, data, "event: late\n\n\r\n"));
        EXPECT_EQ(data.substr(headEnd), "d\r\nevent: late\n\n\r\n");
      }
    }  // the client goes away here
    for (int i = 0; i < 500 && !sawGone_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(sawGone_);
  }
}

TEST_F(ServerTest, AStreamSaysKeepAliveUnlessTheConnectionEnds) {
  start();
  tcp::socket s = connect();
  const std::string head = rawHead(s, "GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(head.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << head;
  tcp::socket closing = connect();
  const std::string last =
      rawHead(closing, "GET /stream HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_NE(last.find("\r\nConnection: close\r\n"), std::string::npos) << last;
  EXPECT_EQ(last.find("keep-alive"), std::string::npos) << last;
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBodyComes) {
  start();
  tcp::socket s = connect();
  const std::string post =
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  EXPECT_EQ(rawHead(s, post), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(roundTrip(s, "hello").body(), "POST /echo 5");
  // Neither a request without a body nor an HTTP/1.0 one gets the interim answer.
  EXPECT_EQ(rawHead(s, "GET /echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n\r\n")
                .substr(0, 15),
            "HTTP/1.1 200 OK");
  buffer_.clear();
  tcp::socket old = connect();
  const auto res = roundTrip(old,
                             "POST /echo HTTP/1.0\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                             "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "POST /echo 5");
}

TEST_F(ServerTest, ABodyThatCannotBeReadIsABadRequest) {
  start();
  {
    tcp::socket s = connect();
    const auto res = roundTrip(s,
                               "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
                               "chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(res.body(), "failed to read body\n");
  }
  {
    // The client stops sending halfway through its body and waits for the answer.
    tcp::socket s = connect();
    asio::write(s, asio::buffer(std::string(
                       "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nhel")));
    s.shutdown(tcp::socket::shutdown_send);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buffer_, res);
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(res.body(), "failed to read body\n");
  }
}

TEST_F(ServerTest, WithAnAccessKeyOnlyRequestsThatProveItReachTheHandlers) {
  const std::string key = "0123456789abcdefXYZ";
  server_->requireAccessKey(key);
  start();
  const std::string host = "Host: localhost\r\n";
  const std::string bearer = "Authorization: Bearer " + key + "\r\n";
  const std::tuple<std::string, int, std::string> cases[] = {
      {"GET /echo HTTP/1.1\r\n" + host + "\r\n", 401, ""},
      {"GET /echo HTTP/1.1\r\n" + host + bearer + "\r\n", 200, "GET /echo 0"},
      {"GET /" + key + "/echo?x=1 HTTP/1.1\r\n" + host + "\r\n", 200, "GET /echo?x=1 0"},
      {"GET /" + key + "x/echo HTTP/1.1\r\n" + host + "\r\n", 401, ""},
      // The host guard comes first.
      {"GET /" + key + "/echo HTTP/1.1\r\nHost: evil.example\r\n" + bearer + "\r\n", 403, ""},
  };
  for (const auto& [raw, status, body] : cases) {
    tcp::socket s = connect();
    const auto res = roundTrip(s, raw);
    EXPECT_EQ(res.result_int(), status) << raw;
    if (status == 200) {
      EXPECT_EQ(res.body(), body) << raw;
    }
    if (status == 401) {
      EXPECT_EQ(res[bhttp::field::www_authenticate], "Bearer") << raw;
    }
  }
  // A refused request that waits for "100 Continue" gets its final answer instead, and its
  // connection ends.
  tcp::socket s = connect();
  const std::string head = rawHead(
      s, "POST /echo HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(head.substr(0, 25), "HTTP/1.1 401 Unauthorized") << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
}

TEST_F(ServerTest, AnswersToHeadHaveNoBodyAndTheConnectionGoesOn) {
  const std::string key = "0123456789abcdefXYZ";
  server_->requireAccessKey(key);
  start();
  tcp::socket s = connect();
  const std::string bearer = "Authorization: Bearer " + key + "\r\n";
  // Content-Length says what a GET would get; nothing follows the head.
  std::string head = rawHead(s, "HEAD /echo HTTP/1.1\r\nHost: localhost\r\n" + bearer + "\r\n");
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << head;
  EXPECT_NE(head.find("\r\nContent-Length: 12\r\n"), std::string::npos) << head;  // "HEAD /echo 0"
  head = rawHead(s, "HEAD /nothing HTTP/1.1\r\nHost: localhost\r\n" + bearer + "\r\n");
  EXPECT_EQ(head.substr(0, 22), "HTTP/1.1 404 Not Found") << head;
  head = rawHead(s, "HEAD /stream HTTP/1.1\r\nHost: localhost\r\n" + bearer + "\r\n");
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << head;
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  EXPECT_EQ(roundTrip(s, "GET /echo HTTP/1.1\r\nHost: localhost\r\n" + bearer + "\r\n").body(),
            "GET /echo 0");
  // Refusals too: the head alone, and the connection ends.
  buffer_.clear();
  for (const std::string& raw :
       {std::string("HEAD /echo HTTP/1.1\r\nHost: localhost\r\n\r\n"),
        std::string("HEAD /echo HTTP/1.1\r\nHost: a b\r\n\r\n"),
        "HEAD /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000\r\n" + bearer + "\r\n"}) {
    tcp::socket r = connect();
    asio::write(r, asio::buffer(raw));
    r.shutdown(tcp::socket::shutdown_send);
    std::string all;
    boost::system::error_code ec;
    asio::read(r, asio::dynamic_buffer(all), ec);
    EXPECT_EQ(ec, asio::error::eof) << raw;
    EXPECT_EQ(all.find("\r\n\r\n"), all.size() - 4) << all;
    EXPECT_NE(all.find("\r\nContent-Length: "), std::string::npos) << all;
  }
}

TEST_F(ServerTest, HostHeadersMustBeOneHostAndPortAndAnAbsoluteTargetNamesTheHost) {
  start();
  const std::pair<std::string, int> cases[] = {
      {"GET /echo HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: localhost\r\nhost: localhost\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: localhost:1:2\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: localhost/\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: \r\n\r\n", 403},
      {"GET http://evil.example/echo HTTP/1.1\r\nHost: localhost\r\n\r\n", 403},
      {"GET http://x@localhost/echo HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"GET ftp://localhost/echo HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"GET http:///echo HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      // The target's host is the one checked, whatever Host says; its Host must be well formed.
      {"GET http://localhost:1/echo HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200},
      {"GET HTTP://127.0.0.1/echo HTTP/1.1\r\n\r\n", 200},
      {"GET http://localhost/echo HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
  };
  for (const auto& [raw, status] : cases) {
    tcp::socket s = connect();
    EXPECT_EQ(roundTrip(s, raw).result_int(), status) << raw;
  }
  tcp::socket s = connect();
  EXPECT_EQ(
      roundTrip(s, "GET http://LOCALHOST:80/echo?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n").body(),
      "GET /echo?x=1 0");
}

TEST_F(ServerTest, TheKeyAndTheHostAreCheckedBeforeTheBodysSize) {
  const std::string key = "0123456789abcdefXYZ";
  server_->requireAccessKey(key);
  start();
  const std::string big = "POST /echo HTTP/1.1\r\nContent-Length: 100000000\r\n";
  const std::pair<std::string, int> cases[] = {
      {big + "Host: localhost\r\n\r\n", 401},
      {big + "Host: evil.example\r\nAuthorization: Bearer " + key + "\r\n\r\n", 403},
      {big + "Host: localhost\r\nAuthorization: Bearer " + key + "\r\n\r\n", 413},
  };
  for (const auto& [raw, status] : cases) {
    tcp::socket s = connect();
    EXPECT_EQ(roundTrip(s, raw).result_int(), status) << raw;
  }
}

// A server with small budgets: the heads hold three heads of 3000 bytes and two connections
// that wait for theirs, the bodies two bodies of 1000 bytes.
class BudgetTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Limits limits;
    limits.bodyLimit = 1500;
    limits.headerLimit = 4096;
    limits.headBudget = 5 * kConnectionCost + 3 * 3100;
    limits.bodyBudget = 2 * (kConnectionCost + 1000);
    limits.readTimeout = std::chrono::seconds(20);
    server_ = std::make_unique<Server>(io_, std::ref(router_), limits);
  }

  // Whether the server has closed s (bounded by a short wait for its answer).
  bool closedByServer(tcp::socket& s) {
    char c;
    boost::system::error_code ec;
    s.non_blocking(true);
    for (int i = 0; i < 500; ++i) {
      s.read_some(asio::buffer(&c, 1), ec);
      if (ec != asio::error::would_block) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(BudgetTest, TheHeadBegunLongestAgoIsDroppedWhenHeadsHoldTooMuch) {
  start();
  const std::string part =
      "GET /echo HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(3000, 'p');
  std::vector<tcp::socket> slow;
  tcp::socket probe = connect();
  for (int i = 0; i < 4; ++i) {
    slow.push_back(connect());
    asio::write(slow.back(), asio::buffer(part));
    // Each head is read before the next begins, so their order is known.
    EXPECT_EQ(roundTrip(probe, "GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n").result_int(), 200);
  }
  // The fourth head made room for itself by dropping the first.
  EXPECT_TRUE(closedByServer(slow[0]));
  for (int i = 1; i < 4; ++i) {
    const auto res = roundTrip(slow[i], "\r\n\r\n");
    EXPECT_EQ(res.result_int(), 200) << i;
  }
}

TEST_F(BudgetTest, ABodyBeyondTheBudgetGets503AndTheOthersAreRead) {
  start();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n";
  tcp::socket a = connect();
  tcp::socket b = connect();
  asio::write(a, asio::buffer(head + "x"));
  asio::write(b, asio::buffer(head + "x"));
  tcp::socket probe = connect();
  EXPECT_EQ(roundTrip(probe, "GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n").result_int(), 200);
  // Both bodies hold their share; a third does not fit, nor does a chunked one that grows.
  tcp::socket c = connect();
  auto res = roundTrip(c, head + std::string(1000, 'x'));
  EXPECT_EQ(res.result_int(), 503);
  EXPECT_EQ(res[bhttp::field::retry_after], "1");
  tcp::socket d = connect();
  res = roundTrip(d,
                  "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3e8\r\n" +
                      std::string(1000, 'x') + "\r\n0\r\n\r\n");
  EXPECT_EQ(res.result_int(), 503);
  // Once a body is whole its share comes back.
  EXPECT_EQ(roundTrip(a, std::string(999, 'x')).body(), "POST /echo 1000");
  tcp::socket e = connect();
  EXPECT_EQ(roundTrip(e, head + std::string(1000, 'x')).body(), "POST /echo 1000");
  EXPECT_EQ(roundTrip(b, std::string(999, 'x')).body(), "POST /echo 1000");
}

TEST_F(ServerTest, AnAddressInUseIsAListenError) {
  start();
  Server second(io_, std::ref(router_));
  const Status st = second.listen("127.0.0.1:" + std::to_string(server_->port()));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind(
                "listen tcp 127.0.0.1:" + std::to_string(server_->port()) + ": bind: ", 0),
            0u)
      << st.error().message;
}

TEST(ListenAddress, NamesResolveToIPv4FirstAndBadPortsFail) {
  asio::io_context io;
  auto local = resolveListenAddress(io, "localhost:3000");
  ASSERT_TRUE(local.ok()) << local.error().message;
  EXPECT_EQ(local->address().to_string(), "127.0.0.1");
  EXPECT_EQ(local->port(), 3000);
  EXPECT_EQ(resolveListenAddress(io, "0.0.0.0:1")->address().to_string(), "0.0.0.0");
  EXPECT_EQ(resolveListenAddress(io, "[::1]:1")->address().to_string(), "::1");
  EXPECT_EQ(resolveListenAddress(io, "localhost:-1").error().message,
            "listen tcp localhost:-1: invalid port");
  EXPECT_EQ(resolveListenAddress(io, "localhost:65536").error().message,
            "listen tcp localhost:65536: invalid port");
  auto bad = resolveListenAddress(io, "no-such-host.invalid:80");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind(
                "listen tcp no-such-host.invalid:80: lookup no-such-host.invalid: ", 0),
            0u);
}

TEST(ServerGuard, OnlyLoopbackListenersAreGuarded) {
  asio::io_context io;
  Router router;
  Server loop(io, std::ref(router));
  ASSERT_TRUE(loop.listen("127.0.0.1:0").ok());
  EXPECT_TRUE(loop.guarded());
  Server any(io, std::ref(router));
  ASSERT_TRUE(any.listen("0.0.0.0:0").ok());
  EXPECT_FALSE(any.guarded());
}

}  // namespace
}  // namespace kmcp::http
