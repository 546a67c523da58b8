// The streamable HTTP and legacy SSE transports over recorded exchanges and a real engine.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "json/record.hpp"
#include "mcp/server.hpp"
#include "mcp/sse.hpp"
#include "mcp/streamable_http.hpp"
#include "support/async.hpp"
#include "testing/fake_exchange.hpp"
#include "testing/log_capture.hpp"

namespace kmcp::mcp {
namespace {

namespace asio = boost::asio;
using http::Headers;

using testing::FakeExchange;

// Arguments of the fixture's wait tool, where Name picks the behaviour: "block" waits on release,
// "odd" throws an int, any other text is answered at once, so "x" gives "done x". The handlerless
// tools t2 and t3 reuse the type.
struct WaitInput {
  std::string Name;
};
// Binds the JSON key "name" to WaitInput::Name; the tool's decode step hands this table to
// json::readRecord.
const json::Field<WaitInput> kWaitFields[] = {json::textField<WaitInput>("name", &WaitInput::Name)};

// A complete initialize request with id 1. Refusal cases also send it as a valid body, so that the
// refusal comes from the header or session id under test and not from the payload.
constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
// Names both media types a POST must accept; with application/json alone the streamable handler
// answers 400.
constexpr const char* kBoth = "application/json, text/event-stream";
// Compared byte for byte on both transports when the session limit is reached. Its id is null even
// though the refused initialize carries id 1.
constexpr const char* kBusy =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Server busy: too many sessions, try again later"}})";

// Runs handlers as coroutines on one io_context in the test's own thread. start() spawns a
// handler, and it makes progress while runUntil() or a direct run_for() turns the loop, so a test
// can inspect an exchange between those calls without locking. The engine shares the same loop.
class TransportTest : public ::testing::Test {
 protected:
  // Registers the wait tool before any session exists. The list-changed notices that a test reads
  // therefore come from its own later addTools and removeTools calls, and their numbering starts
  // at 0.
  TransportTest() {
    Status s = server.addTools({makeTool<WaitInput>(
        {"wait", "Waits until released.", json::object{{"type", "object"}}},
        [](const json::value& v, WaitInput& out) {
          return json::readRecord<WaitInput>(v, out, kWaitFields, "WaitInput");
        },
        [this](SessionPtr, CallToolParams<WaitInput> p) -> asio::awaitable<CallToolResult> {
          // Suspends this one call; the loop keeps serving other requests, which lets a test post,
          // leave or resume while the tool hangs.
          if (p.arguments.Name == "block") co_await release.wait();
          if (p.arguments.Name == "odd") throw 42;  // no std::exception: the engine lets it pass
          co_return CallToolResult::text("done " + p.arguments.Name);
        })});
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(s.ok());
  }

  // An operation number no exchange reaches, so by default no write fails. Operations count from
  // 0: the head is 0, the first event 1, the second event 2, and so failOn = 2 lets exactly one
  // event through.
  static constexpr size_t kNever = SIZE_MAX;

  // Starts a request; the returned exchange fills in as the loop runs. Its client vanishes at
  // operation `failOn` (see FakeExchange::failOnOperation).
  std::shared_ptr<FakeExchange> start(
      std::function<asio::awaitable<void>(http::Request, http::Exchange&)> handler,
      std::string method, std::string target, Headers headers = {}, std::string body = {},
      size_t failOn = kNever) {
    auto ex = std::make_shared<FakeExchange>(io.get_executor());
    // Set before the handler is spawned, so that the head already counts as operation 0.
    ex->failOnOperation(failOn);
    // TearDown walks this list to disconnect each client, including those a test has let go of.
    started.push_back(ex);
    http::Request r{std::move(method), std::move(target), std::move(headers), std::move(body), {}};
    // The handler holds the exchange by reference, so the shared_ptr in this completion lambda is
    // what keeps it alive for as long as the handler runs. finished is set before the rethrow; the
    // exception then leaves through run_for() into the test, which fails instead of waiting for
    // the deadline.
    asio::co_spawn(io, handler(std::move(r), *ex), [ex](std::exception_ptr e) {
      ex->finished = true;
      if (e) std::rethrow_exception(e);
    });
    return ex;
  }

  // Runs the loop until pred holds (bounded).
  bool runUntil(const std::function<bool()>& pred) {
    // Five seconds is the limit for a failing condition; a condition that holds ends the loop at
    // its next check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work is stopped, and run_for() would return at once without
      // running newly posted handlers unless it is restarted first.
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
    // Evaluated once more so that a condition met during the last slice still counts.
    return pred();
  }

  // Starts a request and waits for its handler to end, so it suits requests that finish by
  // themselves. A GET that stays open for server messages needs start(), or this would wait out
  // the deadline and record a failure. Even then the exchange is returned, so the caller's own
  // checks still run.
  std::shared_ptr<FakeExchange> call(
      std::function<asio::awaitable<void>(http::Request, http::Exchange&)> handler,
      std::string method, std::string target, Headers headers = {}, std::string body = {},
      size_t failOn = kNever) {
    auto ex = start(std::move(handler), std::move(method), std::move(target), std::move(headers),
                    std::move(body), failOn);
    EXPECT_TRUE(runUntil([&] { return ex->finished; }));
    return ex;
  }

  // At the end every client goes away, and every handler must then finish (one left waiting
  // for its client would also keep its exchange and itself alive).
  void TearDown() override {
    for (const auto& ex : started) ex->leave();
    // The loop has to run here, while the handler members, the engine and release still exist:
    // gtest calls TearDown before it destroys the fixture. Handlers local to a test are gone by
    // now, so such a test must end its open streams itself.
    EXPECT_TRUE(runUntil([&] {
      return std::all_of(started.begin(), started.end(),
                         [](const auto& ex) { return ex->finished; });
    }));
  }

  // Declared first and so destroyed last: the engine, the event and the exchanges below all hold
  // its executor.
  asio::io_context io;
  std::vector<std::shared_ptr<FakeExchange>> started;
  Server server{{"kestrion-mcp", "1.0.4-beta"}, io.get_executor()};
  async::Event release{io.get_executor()};  // blocked tool calls go on when notified
};

// A session is named by the Mcp-Session-Id header, and the tests use "/" and "/mcp" alike. Event
// ids read stream_index. Stream 0 carries server messages to a GET, and each POST that is owed
// answers gets the next number: initialize takes 1, a POST answered with 202 takes none, the next
// one with requests takes 2. The index starts at 0 in each stream.
class StreamableTest : public TransportTest {
 protected:
  // Each request is given the fixture's engine, the limits keep their defaults, and the last
  // argument is the prefix of the handler's log lines.
  StreamableHTTPHandler handler{[this](const http::Request&) { return &server; }, {}, "[HTTP-MCP]"};
  // start() takes the function by value; std::ref makes each copy reach this one handler, so they
  // share its sessions, and a suspended handler does not depend on the copy that launched it.
  std::function<asio::awaitable<void>(http::Request, http::Exchange&)> h = std::ref(handler);

  // Completes the handshake and returns the session id. It uses up stream 1, so the answers to a
  // test's next batch of requests begin at 2_0.
  std::string initialize() {
    auto ex = call(h, "POST", "/", {{"Accept", kBoth}}, kInit);
    EXPECT_EQ(ex->status, 200);
    const std::string id = ex->header("Mcp-Session-Id");
    EXPECT_EQ(call(h, "POST", "/", {{"Accept", kBoth}, {"Mcp-Session-Id", id}},
                   R"({"jsonrpc":"2.0","method":"notifications/initialized"})")
                  ->status,
              202);
    return id;
  }
};

TEST_F(StreamableTest, RefusalsCarryTheirStatusAndText) {
  // A live session is needed for the cases that must get past the session lookup and be refused
  // for their body or their Last-Event-ID.
  const std::string id = initialize();
  // Each row breaks one rule of an otherwise acceptable request. An unknown session id gives 404
  // even with an initialize body; it does not open a new session. The index in the last row is
  // 2^63 - 1, the largest signed 64-bit value: resumption starts at the index after the one named,
  // and that one would not fit.
  struct Case {
    std::string method;
    Headers headers;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"PUT", {{"Accept", kBoth}}, "", 405, "unsupported method\n"},
      {"POST",
       {},
       kInit,
       400,
       "Accept must contain both 'application/json' and 'text/event-stream'\n"},
      {"POST",
       {{"Accept", "application/json"}},
       kInit,
       400,
       "Accept must contain both 'application/json' and 'text/event-stream'\n"},
      {"GET",
       {{"Accept", "application/json"}},
       "",
       400,
       "Accept must contain 'text/event-stream' for GET requests\n"},
      {"POST",
       {{"Accept", kBoth}, {"Mcp-Session-Id", "NOSUCHSESSION"}},
       kInit,
       404,
       "session not found\n"},
      {"GET",
       {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", "NOSUCHSESSION"}},
       "",
       404,
       "session not found\n"},
      {"DELETE", {{"Accept", kBoth}}, "", 400, "DELETE requires an Mcp-Session-Id header\n"},
      {"POST",
       {{"Accept", kBoth}, {"Mcp-Session-Id", id}},
       "{not json",
       400,
       "malformed payload\n"},
      {"POST", {{"Accept", kBoth}, {"Mcp-Session-Id", id}}, "[]", 400, "malformed payload\n"},
      {"POST",
       {{"Accept", kBoth}, {"Mcp-Session-Id", id}},
       R"({"id":1})",
       400,
       "malformed payload\n"},
      {"POST",
       {{"Accept", kBoth}, {"Mcp-Session-Id", id}, {"Last-Event-ID", "0_0"}},
       kInit,
       400,
       "can't send Last-Event-ID for POST request\n"},
      {"GET",
       {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}, {"Last-Event-ID", "x"}},
       "",
       400,
       "malformed Last-Event-ID\n"},
      {"GET",
       {{"Accept", "text/event-stream"},
        {"Mcp-Session-Id", id},
        {"Last-Event-ID", "0_9223372036854775807"}},
       "",
       400,
       "malformed Last-Event-ID\n"},
  };
  for (const Case& c : cases) {
    auto ex = call(h, c.method, "/", c.headers, c.body);
    EXPECT_EQ(ex->status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(ex->body, c.text) << c.method << " " << c.body;
  }
  // Sent without a session id, so Allow leaves out DELETE, in line with the row above where DELETE
  // without an id is refused.
  EXPECT_EQ(call(h, "PUT", "/", {{"Accept", kBoth}})->header("Allow"), "GET, POST");
  EXPECT_EQ(handler.sessionCount(), 1u);  // refused requests made no sessions
}

TEST_F(StreamableTest, RepliesComeAsEventsOnThePostsOwnStream) {
  // The two types come in the opposite order and one has a q parameter: the Accept check must not
  // depend on the order or on parameters.
  auto ex =
      call(h, "POST", "/mcp", {{"Accept", "text/event-stream, application/json;q=0.9"}}, kInit);
  ASSERT_EQ(ex->status, 200);
  const std::string id = ex->header("Mcp-Session-Id");
  // 26 characters from a 32-character alphabet hold 5 bits each, 130 bits in all.
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(ex->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(ex->header("Cache-Control"), "no-cache, no-transform");
  EXPECT_EQ(ex->header("Connection"), "keep-alive");
  // rfind with position 0 can match at the very start alone, which makes it a prefix test. The
  // rest of the initialize result is left open here.
  EXPECT_EQ(
      ex->body.rfind("event: message\nid: 1_0\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":", 0),
      0u)
      << ex->body;

  // The batch below holds three messages but two requests. The notification is owed no answer, so
  // the stream carries 2_0 and 2_1 and then ends, which lets call() return.
  const Headers session{{"Accept", kBoth}, {"Mcp-Session-Id", id}};
  ex = call(
      h, "POST", "/mcp", session,
      R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":"a","method":"ping"},)"
      R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"wait","arguments":{"name":"x"}}}])");
  EXPECT_EQ(ex->status, 200);
  // The answers keep the string ids "a" and "b" of their requests; those are separate from the
  // event ids, which the transport assigns.
  EXPECT_EQ(ex->body,
            "event: message\nid: 2_0\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":{}}\n\n"
            "event: message\nid: 2_1\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"b\",\"result\":"
            "{\"content\":[{\"type\":\"text\",\"text\":\"done x\"}]}}\n\n");

  // Only a response: nothing is owed, so no stream.
  ex = call(h, "POST", "/mcp", session, R"({"jsonrpc":"2.0","id":99,"result":{}})");
  EXPECT_EQ(ex->status, 202);
  EXPECT_EQ(ex->body, "");
}

TEST_F(StreamableTest, TheGetStreamCarriesServerMessagesAndResumes) {
  const std::string id = initialize();
  const Headers get{{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}};
  // start() rather than call(): this stream stays open until its client leaves or the session is
  // deleted.
  auto stream = start(h, "GET", "/", get);
  ASSERT_TRUE(runUntil([&] { return stream->streaming; }));
  EXPECT_EQ(call(h, "GET", "/", get)->status, 409);  // one reader per stream

  // The tool needs neither decoder nor handler because nobody calls it; adding it is what produces
  // the notice.
  ASSERT_TRUE(
      server.addTools({makeTool<WaitInput>({"t2", "", json::object{}}, nullptr, nullptr)}).ok());
  const std::string notice = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  ASSERT_TRUE(runUntil([&] { return stream->body.find("id: 0_0") != std::string::npos; }));
  EXPECT_EQ(stream->body, "event: message\nid: 0_0\ndata: " + notice + "\n\n");
  stream->leave();
  // The next GET must wait for this, because while the old reader is still attached it would be
  // answered with 409.
  ASSERT_TRUE(runUntil([&] { return stream->finished; }));

  // Two more while nobody reads; a new GET gets just those, a resumed one everything after 0_0.
  server.removeTools({"t2"});
  // The removal becomes 0_1 and this addition 0_2: the index goes on counting while the stream has
  // no reader.
  ASSERT_TRUE(
      server.addTools({makeTool<WaitInput>({"t3", "", json::object{}}, nullptr, nullptr)}).ok());
  auto fresh = start(h, "GET", "/", get);
  ASSERT_TRUE(runUntil([&] { return fresh->body.find("id: 0_2") != std::string::npos; }));
  EXPECT_EQ(fresh->body.find("id: 0_0"), std::string::npos);
  EXPECT_NE(fresh->body.find("id: 0_1"), std::string::npos);
  fresh->leave();
  ASSERT_TRUE(runUntil([&] { return fresh->finished; }));
  Headers resume = get;
  // Event 0_2 has already gone to the previous reader and is sent again all the same: what is
  // replayed follows from the id the client names, not from what was delivered before.
  resume.push_back({"Last-Event-ID", "0_1"});
  auto resumed = start(h, "GET", "/", resume);
  ASSERT_TRUE(runUntil([&] { return resumed->body.find("id: 0_2") != std::string::npos; }));
  EXPECT_EQ(resumed->body.find("id: 0_1"), std::string::npos);

  // DELETE ends the session: its open stream finishes and the id is unknown from then on.
  EXPECT_EQ(call(h, "DELETE", "/", {{"Accept", kBoth}, {"Mcp-Session-Id", id}})->status, 204);
  EXPECT_TRUE(runUntil([&] { return resumed->finished; }));
  // Even an initialize request is refused under the deleted id and does not bring the session
  // back.
  EXPECT_EQ(call(h, "POST", "/", {{"Accept", kBoth}, {"Mcp-Session-Id", id}}, kInit)->status, 404);
  EXPECT_EQ(handler.sessionCount(), 0u);
}

TEST_F(StreamableTest, AReplyMissedByAGoneClientIsReplayedOnResumption) {
  const std::string id = initialize();
  const Headers session{{"Accept", kBoth}, {"Mcp-Session-Id", id}};
  // The ping is answered at once while the tool waits on release, so the client can leave between
  // 2_0 and 2_1 with one answer still owed.
  auto post = start(
      h, "POST", "/", session,
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait","arguments":{"name":"block"}}}])");
  ASSERT_TRUE(runUntil([&] { return post->body.find("id: 2_0") != std::string::npos; }));
  post->leave();
  // The handler ends although the tool call is still waiting; the call itself is not cancelled,
  // and its answer is produced later.
  ASSERT_TRUE(runUntil([&] { return post->finished; }));
  release.notifyAll();  // the tool answers while no one listens
  Headers resume{{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}, {"Last-Event-ID", "2_0"}};
  // call() can be used for this GET because the resumed stream ends once the last owed answer is
  // written. The ping's answer, 2_0, is not repeated.
  auto resumed = call(h, "GET", "/", resume);
  EXPECT_EQ(resumed->body,
            "event: message\nid: 2_1\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":"
            "{\"content\":[{\"type\":\"text\",\"text\":\"done block\"}]}}\n\n");
}

// A failed write must not count as delivery. Operations 0 and 1, the head and event 2_0, succeed;
// operation 2 fails, and event 2_1 has to remain available under its id.
TEST_F(StreamableTest, AnAnswerWhoseWriteFailedIsReplayedOnResumption) {
  const std::string id = initialize();
  // The head and the first event go out; writing the second fails.
  auto post = call(h, "POST", "/", {{"Accept", kBoth}, {"Mcp-Session-Id", id}},
                   R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                   R"({"jsonrpc":"2.0","id":2,"method":"ping"}])",
                   2);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body,
            "event: message\nid: 2_0\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");

  // Last-Event-ID has to stay the last entry, because resume.back() rewrites it further down.
  Headers resume{{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}, {"Last-Event-ID", "2_0"}};
  EXPECT_EQ(call(h, "GET", "/", resume)->body,
            "event: message\nid: 2_1\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n");
  // Written in full now, the stream is gone: resuming it again replays nothing.
  resume.back().value = "2_1";
  auto again = call(h, "GET", "/", resume);
  // Resuming a stream that is gone is not an error: the client gets a 200 and an empty stream that
  // ends at once.
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "");
}

// A session keeps a bounded number of bytes for resumption: a resumption that asks for an event
// no longer kept is answered as one of a stream no longer kept, with an empty stream.
TEST_F(StreamableTest, AResumptionAfterAnEventNoLongerKeptReplaysNothing) {
  // Three answers of 36 bytes; the client reads the first and leaves.
  const std::string batch = R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                            R"({"jsonrpc":"2.0","id":2,"method":"ping"},)"
                            R"({"jsonrpc":"2.0","id":3,"method":"ping"}])";
  // Event indexes start at 0 and the JSON-RPC ids at 1, so index 2 answers the ping with id 3.
  const std::string event2 =
      "event: message\nid: 2_2\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n\n";
  const std::string event1 =
      "event: message\nid: 2_1\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n";
  // Three answers of 36 bytes make 108, so the first limit keeps them all. 80 holds two (72) and
  // loses 2_0, which the client has already read, so the replay is still whole. 40 holds just 2_2;
  // as 2_1 is gone, nothing is replayed rather than a sequence with a gap.
  struct Case {
    std::size_t keptPerSession;
    std::string replayed;
  } cases[] = {{108, event1 + event2}, {80, event1 + event2}, {40, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keptPerSession);
    SessionLimits limits;
    limits.sessionHistoryBytes = c.keptPerSession;
    // With no extra charge for an event, the limit is measured against the message bytes alone and
    // the sums above are exact.
    limits.keptEventCost = 0;
    // A handler for each row gives it a fresh session and history. It dies at the end of the
    // iteration, so each request on it must have finished by then, which call() waits for.
    StreamableHTTPHandler bounded{[this](const http::Request&) { return &server; }, limits};
    std::function<asio::awaitable<void>(http::Request, http::Exchange&)> b = std::ref(bounded);
    auto init = call(b, "POST", "/", {{"Accept", kBoth}}, kInit);
    const std::string id = init->header("Mcp-Session-Id");
    const Headers session{{"Accept", kBoth}, {"Mcp-Session-Id", id}};
    EXPECT_EQ(
        call(b, "POST", "/", session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})")
            ->status,
        202);
    // The write of 2_1 fails, so this client has 2_0 and nothing after it.
    auto post = call(b, "POST", "/", session, batch, 2);
    EXPECT_NE(post->body.find("id: 2_0"), std::string::npos);
    Headers resume{
        {"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}, {"Last-Event-ID", "2_0"}};
    auto resumed = call(b, "GET", "/", resume);
    EXPECT_EQ(resumed->status, 200);
    EXPECT_EQ(resumed->body, c.replayed);
  }
}

TEST_F(StreamableTest, ARefusedRequestWithoutASessionLeavesNothingBehind) {
  // No row names a session, so a handler that opened one before checking the request would leave
  // it behind. The last row has a well-formed event id, but without a session there is no stream
  // it could belong to.
  struct Case {
    std::string method;
    Headers headers;
    std::string body;
  } cases[] = {
      {"POST", {{"Accept", "application/json"}}, kInit},
      {"POST", {{"Accept", kBoth}}, "{not json"},
      {"POST", {{"Accept", kBoth}}, "[]"},
      {"POST", {{"Accept", kBoth}}, R"([{"id":1}])"},
      {"POST", {{"Accept", kBoth}, {"Last-Event-ID", "0_0"}}, kInit},
      {"GET", {{"Accept", "text/event-stream"}, {"Last-Event-ID", "x"}}, ""},
      {"GET", {{"Accept", "text/event-stream"}, {"Last-Event-ID", "1_0"}}, ""},  // never opened
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(h, c.method, "/", c.headers, c.body)->status, 400) << c.method << " " << c.body;
  }
  EXPECT_EQ(handler.sessionCount(), 0u);
  // The engine is asked as well, since a session dropped by the handler alone would still be
  // listed there.
  EXPECT_TRUE(server.sessions().empty());
}

// The limit is two. The first session is idle and the second has a GET open, so creating a third
// ends the first. Once the third listens too, none is idle and a further one gets 503. When the
// third's stream ends, it is idle again and creation succeeds.
TEST_F(StreamableTest, AtTheBoundANewSessionEndsTheLongestIdleOrIsRefused) {
  StreamableHTTPHandler bounded{[this](const http::Request&) { return &server; },
                                {.maxSessions = 2}};
  std::function<asio::awaitable<void>(http::Request, http::Exchange&)> b = std::ref(bounded);
  auto create = [&] { return call(b, "POST", "/", {{"Accept", kBoth}}, kInit); };
  // An open GET is what keeps a session from counting as idle; waiting for streaming makes sure it
  // is attached before the next session is created.
  auto listen = [&](const std::string& id) {
    auto get = start(b, "GET", "/", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}});
    EXPECT_TRUE(runUntil([&] { return get->streaming; }));
    return get;
  };
  const std::string first = create()->header("Mcp-Session-Id");
  auto second = listen(create()->header("Mcp-Session-Id"));
  auto third = create();
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(call(b, "POST", "/", {{"Accept", kBoth}, {"Mcp-Session-Id", first}}, kInit)->status,
            404)
      << "the idle session made room";
  auto listening = listen(third->header("Mcp-Session-Id"));

  auto refused = create();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->header("Content-Type"), "application/json");
  EXPECT_EQ(refused->header("Mcp-Session-Id"), "<none>");
  EXPECT_EQ(refused->body, kBusy);
  EXPECT_EQ(bounded.sessionCount(), 2u);
  // Equal to the handler's count, so the session that was ended to make room was also disconnected
  // from the engine.
  EXPECT_EQ(server.sessions().size(), 2u);

  listening->leave();
  ASSERT_TRUE(runUntil([&] { return listening->finished; }));
  EXPECT_EQ(create()->status, 200);
  // bounded is a local and is destroyed before TearDown runs, so its last open stream must finish
  // here.
  second->leave();
  ASSERT_TRUE(runUntil([&] { return second->finished; }));
}

TEST_F(StreamableTest, AHandlerThatThrowsIsLoggedAndItsStreamStillEnds) {
  // Created before the request so that the failure line falls within the capture.
  testing::LogCapture log;
  const std::string id = initialize();
  const Headers session{{"Accept", kBoth}, {"Mcp-Session-Id", id}};
  auto post = call(
      h, "POST", "/", session,
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"wait","arguments":{"name":"odd"}}})");
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "") << "no answer comes, and the stream does not wait for one";
  const auto lines = log.lines();
  // Compares whole lines; the prefix is the one given to the fixture's handler.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[HTTP-MCP] Session delivery failed"),
            lines.end());
  // The same session id is used again: the exception costs one answer, not the session.
  EXPECT_NE(call(h, "POST", "/", session, R"({"jsonrpc":"2.0","id":6,"method":"ping"})")
                ->body.find(R"("id":6,"result":{})"),
            std::string::npos)
      << "the session goes on";
}

// On this transport a GET opens both the stream and the session. Its first event names the URL to
// post to, a POST is acknowledged with 202 and an empty body, and the replies arrive on the GET
// stream. The session ends together with that stream.
class SseTest : public TransportTest {
 protected:
  SSEHandler handler{[this](const http::Request&) { return &server; }};
  std::function<asio::awaitable<void>(http::Request, http::Exchange&)> h = std::ref(handler);

  // Opens a stream and returns it with its session id.
  std::pair<std::shared_ptr<FakeExchange>, std::string> open(const std::string& path = "/sse",
                                                             size_t failOn = kNever) {
    auto stream = start(h, "GET", path, {}, {}, failOn);
    // A blank line closes an event, so the endpoint event has arrived in full.
    EXPECT_TRUE(runUntil([&] { return stream->body.find("\n\n") != std::string::npos; }));
    const std::string prefix = "event: endpoint\ndata: " + path + "?sessionid=";
    EXPECT_EQ(stream->body.rfind(prefix, 0), 0u) << stream->body;
    // The id is the 26 characters after the prefix; the comparison that follows shows that nothing
    // but the closing blank line comes after them.
    std::string id = stream->body.substr(prefix.size(), 26);
    EXPECT_EQ(stream->body, prefix + id + "\n\n");
    return {stream, id};
  }
};

TEST_F(SseTest, TheStreamNamesItsOwnPathAndCarriesReplies) {
  auto [stream, id] = open();
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream->header("Cache-Control"), "no-cache");
  EXPECT_EQ(stream->header("Connection"), "keep-alive");
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);

  // Posted to /message although the stream was opened on /sse: the sessionid parameter selects the
  // session, not the path.
  auto post = call(h, "POST", "/message?sessionid=" + id, {}, kInit);
  EXPECT_EQ(post->status, 202);
  EXPECT_EQ(post->body, "");
  // The reply is a separate event on the other exchange, so the 202 does not mean it has been
  // written yet.
  ASSERT_TRUE(runUntil([&] { return stream->body.find("event: message\n") != std::string::npos; }));
  EXPECT_NE(stream->body.find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":"),
            std::string::npos);

  // The endpoint event repeats the path of the GET itself, here /message instead of /sse.
  auto [other, otherId] = open("/message");
  EXPECT_NE(otherId, id);
  EXPECT_EQ(handler.sessionCount(), 2u);
}

TEST_F(SseTest, UnderAMountTheEndpointNamesTheMountedPath) {
  // A plain function that passes on h's awaitable, not a coroutine, so the suspended handler does
  // not depend on this lambda's captures. The request is moved into the handler together with its
  // mount.
  auto mounted = [this](http::Request r, http::Exchange& ex) {
    r.mount = "/k3y%2D0123456789abcdef";
    return h(std::move(r), ex);
  };
  auto stream = start(mounted, "GET", "/sse");
  ASSERT_TRUE(runUntil([&] { return stream->body.find("\n\n") != std::string::npos; }));
  // The endpoint is the mount followed by the request's path. %2D appears as given: decoded to a
  // hyphen, the prefix would no longer match the mounted one.
  EXPECT_EQ(stream->body.rfind("event: endpoint\ndata: /k3y%2D0123456789abcdef/sse?sessionid=", 0),
            0u)
      << stream->body;
}

TEST_F(SseTest, PostRefusalsAndTheEndOfTheStream) {
  auto [stream, id] = open();
  // An empty sessionid counts as none and gives 400, while an unknown one gives 404. A JSON array
  // is refused even around a valid message, unlike on the streamable transport. DELETE is refused
  // as well, even with a valid id: a session is ended by closing its stream.
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  } cases[] = {
      {"POST", "/message", kInit, 400, "sessionid must be provided\n"},
      {"POST", "/message?sessionid=", kInit, 400, "sessionid must be provided\n"},
      {"POST", "/message?sessionid=NOPE", kInit, 404, "session not found\n"},
      {"POST", "/message?sessionid=" + id, "{", 400, "failed to parse body\n"},
      {"POST", "/message?sessionid=" + id, "[" + std::string(kInit) + "]", 400,
       "failed to parse body\n"},
      {"PUT", "/sse", "", 405, "invalid method\n"},
      {"DELETE", "/message?sessionid=" + id, "", 405, "invalid method\n"},
  };
  for (const Case& c : cases) {
    auto ex = call(h, c.method, c.target, {}, c.body);
    EXPECT_EQ(ex->status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(ex->body, c.text) << c.target << " " << c.body;
  }
  stream->leave();
  ASSERT_TRUE(runUntil([&] { return stream->finished; }));
  EXPECT_EQ(handler.sessionCount(), 0u);
  EXPECT_EQ(call(h, "POST", "/message?sessionid=" + id, {}, kInit)->status, 404);
}

TEST_F(SseTest, AStreamWhoseWriteFailsEndsItsSession) {
  // The head and the endpoint event go out; writing the first message fails.
  auto [stream, id] = open("/sse", 2);
  // The 202 says that the message was taken in; that its answer cannot be written shows on the
  // stream alone.
  EXPECT_EQ(call(h, "POST", "/message?sessionid=" + id, {}, kInit)->status, 202);
  ASSERT_TRUE(runUntil([&] { return stream->finished; }));
  EXPECT_EQ(stream->body.find("event: message"), std::string::npos);
  EXPECT_EQ(handler.sessionCount(), 0u);
  EXPECT_EQ(server.sessions().size(), 0u);  // the engine let go of it too
  EXPECT_EQ(call(h, "POST", "/message?sessionid=" + id, {}, kInit)->status, 404);
}

TEST_F(SseTest, APostBeyondTheQueueWaitsAndFailsWhenTheSessionCloses) {
  auto [stream, id] = open();
  call(h, "POST", "/message?sessionid=" + id, {}, kInit);
  const std::string blocked =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"wait","arguments":{"name":"block"}}})";
  // Each call hangs in the tool and is still acknowledged at once. Taking the count from the
  // handler's constant keeps the test at the boundary if the limit changes.
  for (size_t i = 0; i < SSEHandler::kQueueLimit; ++i) {
    EXPECT_EQ(call(h, "POST", "/message?sessionid=" + id, {}, blocked)->status, 202);
  }
  auto waiting = start(h, "POST", "/message?sessionid=" + id, {}, blocked);
  // No event marks "still waiting", so the loop runs for a fixed time instead of through
  // runUntil(), and the post must be unfinished afterwards.
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waiting->finished);
  stream->leave();
  ASSERT_TRUE(runUntil([&] { return waiting->finished; }));
  // 400 and not 404: the session existed when the post arrived and closed while it waited for
  // room.
  EXPECT_EQ(waiting->status, 400);
  EXPECT_EQ(waiting->body, "session closed\n");
  release.notifyAll();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));  // let the blocked calls finish before the engine goes
}

// Unlike the streamable handler, this one ends no older session to make room: a new stream is
// refused until an open one closes.
TEST_F(SseTest, AtTheBoundANewStreamIsRefusedUntilOneEnds) {
  SSEHandler bounded{[this](const http::Request&) { return &server; }, {.maxSessions = 1}};
  std::function<asio::awaitable<void>(http::Request, http::Exchange&)> b = std::ref(bounded);
  auto first = start(b, "GET", "/sse");
  // The first stream must be up, and so hold the one place, before the second is tried.
  ASSERT_TRUE(runUntil([&] { return first->streaming; }));
  auto refused = call(b, "GET", "/sse");
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, kBusy);
  first->leave();
  ASSERT_TRUE(runUntil([&] { return first->finished; }));
  auto next = start(b, "GET", "/sse");
  EXPECT_TRUE(runUntil([&] { return next->streaming; }));
  EXPECT_EQ(bounded.sessionCount(), 1u);
  // Ends the stream while bounded still exists; TearDown would come after its destruction.
  next->leave();
  ASSERT_TRUE(runUntil([&] { return next->finished; }));
}

}  // namespace
}  // namespace kmcp::mcp
