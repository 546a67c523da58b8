// The engine over an in-memory outlet: handshake, refusals, dispatch, decoding, batches,
// per-session ordering and registry notices.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <vector>

#include "json/record.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "testing/send_to_session.hpp"

namespace kmcp::mcp {
namespace {

namespace asio = boost::asio;

// Keeps what the server sends on its own, in order. Answers don't pass through here: receive()
// returns them, so the notice test reads sent and the other tests look at replies.
struct Recorder : Outlet {
  std::vector<std::string> sent;
  void send(std::string message) override { sent.push_back(std::move(message)); }
};

// Params is optional so that echo can show the difference between an object and none; a null reads
// as none.
struct EchoInput {
  std::string Name;
  std::optional<json::object> Params;
};
const json::Field<EchoInput> kEchoFields[] = {
    json::textField<EchoInput>("name", &EchoInput::Name),
    json::objectField<EchoInput>("params", &EchoInput::Params),
};

// Strict reading makes an unexpected argument fail the call. The type name given here turns up in
// the error texts the tests compare.
Status decodeEcho(const json::value& v, EchoInput& out) {
  return json::readRecord<EchoInput>(v, out, kEchoFields, "EchoInput", {.rejectUnknown = true});
}

// Shared by the running slow calls, so the order of its events shows whether they overlapped. It
// has no lock; the calls that write to it must stay on one thread.
struct Log {
  std::vector<std::string> events;
};

// Joins all that reached the handler into one text: tool, name, params, meta and session, as in
// "echo:x:absent:no-meta:s1". The name "fail" sets the error flag, which gives the tests a call
// that fails inside the tool and not in the protocol.
asio::awaitable<CallToolResult> echo(SessionPtr session, CallToolParams<EchoInput> p) {
  std::string text = p.name + ":" + p.arguments.Name + ":" +
                     (p.arguments.Params ? json::write(*p.arguments.Params) : "absent") + ":" +
                     (p.meta ? json::write(*p.meta) : "no-meta") + ":" + session->id();
  co_return CallToolResult::text(text, p.arguments.Name == "fail");
}

// Notes when it starts and ends. "first" ends after 50 ms, "long" once another call has ended
// (or after 5 s, when nothing else ran meanwhile), the others after a millisecond.
asio::awaitable<CallToolResult> slow(Log* log, SessionPtr, CallToolParams<EchoInput> p) {
  log->events.push_back("start " + p.arguments.Name);
  // The reference stays valid across the waits below because p is held by value in the coroutine's
  // frame.
  const std::string& name = p.arguments.Name;
  asio::steady_timer t(co_await asio::this_coro::executor);
  // Fixed once before the loop, so that the repeated 1 ms waits of "long" can't push it back.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The wait comes before the test, so each call suspends at least once and lets other work run.
  // For "long", the last event is at first its own "start long"; the loop ends when that place is
  // taken by an event beginning with "end ".
  do {
    t.expires_after(std::chrono::milliseconds(name == "first" ? 50 : 1));
    co_await t.async_wait(asio::use_awaitable);
  } while (name == "long" && log->events.back().rfind("end ", 0) != 0 &&
           std::chrono::steady_clock::now() < giveUp);
  log->events.push_back("end " + name);
  co_return CallToolResult::text(name);
}

// Gives each test a server with the tools echo and slow and one connected session, "s1", which
// hasn't been initialized yet.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    // The tools are added before the session connects, so the recorder gets no notice about them
    // and the notice test can count from zero.
    Status s = server.addTools({
        makeTool<EchoInput>({"echo", "Echoes.", json::object{{"type", "object"}}}, decodeEcho,
                            echo),
        makeTool<EchoInput>({"slow", "Waits.", json::object{{"type", "object"}}}, decodeEcho,
                            [this](SessionPtr s, CallToolParams<EchoInput> p) {
                              // Passes the fixture's log on to slow. The lambda isn't a coroutine
                              // itself: it returns the one slow makes, so nothing reads its
                              // capture later.
                              return slow(&log, std::move(s), std::move(p));
                            }),
    });
    EXPECT_TRUE(s.ok());
    session = server.connect(recorder, "s1");
  }

  std::vector<std::string> send(const std::vector<std::string>& messages) {
    return testing::sendToSession(io, session, messages);
  }
  std::string send(std::string message) {
    return testing::sendToSession(io, session, std::move(message));
  }

  // Must come first in a test that uses methods other than initialize and ping, since the session
  // refuses those until then.
  void initialize() {
    send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  }

  // Declared before the server, which takes its executor, and therefore destroyed after the server
  // and the session.
  asio::io_context io;
  Server server{{"test-server", "9.9"}, io.get_executor()};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  SessionPtr session;
  Log log;
};

TEST_F(EngineTest, RefusesAllButInitializeAndPingBeforeInitialize) {
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,)"
            R"("message":"method \"tools/list\" is invalid during session initialization"}})");
  // The id comes back with the type it was sent with, here a string.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            R"({"jsonrpc":"2.0","id":"p","result":{}})");
  EXPECT_FALSE(session->initialized());
}

TEST_F(EngineTest, InitializeAnswersCapabilitiesAndNegotiatesVersion) {
  // asked is raw JSON, quotes included, so that a number can stand in for the version too. The two
  // versions the engine knows are echoed; an unknown one and the number 7 are both answered with
  // 2025-03-26.
  struct Case {
    std::string asked, answered;
  } cases[] = {{R"("2024-11-05")", "2024-11-05"},
               {R"("2025-03-26")", "2025-03-26"},
               {R"("2025-06-18")", "2025-03-26"},
               {R"(7)", "2025-03-26"}};
  // All four requests go to the same session, so this also shows that a repeated initialize is
  // answered afresh.
  for (const auto& c : cases) {
    EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)" +
                   c.asked + R"(,"capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"),
              R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"completions":{},"logging":{},)"
              R"("prompts":{"listChanged":true},"resources":{"listChanged":true},)"
              R"("tools":{"listChanged":true}},"protocolVersion":")" +
                  c.answered + R"(","serverInfo":{"name":"test-server","version":"9.9"}}})");
  }
  EXPECT_TRUE(session->initialized());
}

TEST_F(EngineTest, AnswersFixedMethodsAndRefusesUnknownOnes) {
  initialize();
  // The prompt, resource and completion methods answer with empty lists although nothing is
  // registered for them, in keeping with the capabilities announced by initialize.
  struct Case {
    std::string method, result;
  } cases[] = {
      {"tools/list",
       R"({"tools":[{"name":"echo","description":"Echoes.","inputSchema":{"type":"object"}},)"
       R"({"name":"slow","description":"Waits.","inputSchema":{"type":"object"}}]})"},
      {"logging/setLevel", "{}"},
      {"prompts/list", R"({"prompts":[]})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"completion/complete", R"({"completion":{"values":[]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":5,"method":")" + c.method + R"(","params":{}})"),
              R"({"jsonrpc":"2.0","id":5,"result":)" + c.result + "}");
  }
  EXPECT_EQ(
      send(R"({"jsonrpc":"2.0","id":6,"method":"sampling/nothing"})"),
      R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"method not found: \"sampling/nothing\""}})");
}

TEST_F(EngineTest, ListsATitleTwiceAndOnlyTheHintsThatAreSet) {
  const json::object schema{{"type", "object"}};
  // "echo" is already registered by the fixture; adding it again replaces that entry, so it is
  // still listed once.
  ASSERT_TRUE(
      server
          .addTools({
              makeTool<EchoInput>({"echo", "Echoes.", schema, "Echo",
                                   ToolAnnotations{.readOnlyHint = true, .openWorldHint = false}},
                                  decodeEcho, echo),
              makeTool<EchoInput>(
                  {"hinted", "Hints.", schema, "", ToolAnnotations{.destructiveHint = false}},
                  decodeEcho, echo),
          })
          .ok());
  initialize();
  // Tools are listed by name, not in the order they were added: "hinted" comes before the older
  // "slow". A hint set to false is written, while an unset hint and an empty title are left out.
  EXPECT_EQ(
      send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
      R"({"name":"echo","title":"Echo","description":"Echoes.","inputSchema":{"type":"object"},)"
      R"("annotations":{"title":"Echo","readOnlyHint":true,"openWorldHint":false}},)"
      R"({"name":"hinted","description":"Hints.","inputSchema":{"type":"object"},)"
      R"("annotations":{"destructiveHint":false}},)"
      R"({"name":"slow","description":"Waits.","inputSchema":{"type":"object"}}]}})");
}

TEST_F(EngineTest, MalformedMessagesGetJsonRpcErrorsAndNotificationsNothing) {
  initialize();
  // In turn: no version, a wrong version, a method that isn't a string, a fractional id, an object
  // as id, params that are a bare number, a message that isn't an object, and one with neither
  // method nor id.
  for (const char* bad :
       {R"({"id":1,"method":"ping"})", R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":1,"method":5})", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":{},"method":"ping"})",
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":3})", R"(17)",
        R"({"jsonrpc":"2.0"})"}) {
    const std::string reply = send(bad);
    // The id is null even where the message carried a usable one, such as 1. Only the start of the
    // reply is compared, which leaves the wording of each message open.
    EXPECT_EQ(reply.rfind(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)", 0), 0u)
        << bad << " -> " << reply;
  }
  // Without an id there is nothing to answer to, so even an unknown notification stays silent. A
  // response that matches no request is dropped as well.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "<none>");
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})"), "<none>");
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":3,"result":{}})"), "<none>");
  // A whole-number id written with a fraction is the same id.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":4.0,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":4,"result":{}})");
}

// Arguments decode into the tool's record (member names exact first, else case-insensitively);
// arguments that cannot be decoded, and unknown tools, fail the call at the protocol level.
TEST_F(EngineTest, ToolCallsDecodeArgumentsOrFailAsProtocolErrors) {
  initialize();
  struct Case {
    std::string params, answer;  // answer: the reply's "result" or "error" member
  } cases[] = {
      {R"({"name":"echo","arguments":{"name":"a","params":{"z":1,"a":"<"}},"_meta":{"progressToken":7}})",
       R"("result":{"content":[{"type":"text","text":"echo:a:{\"a\":\"\\u003c\",\"z\":1}:{\"progressToken\":7}:s1"}]})"},
      {R"({"name":"echo"})",
       R"("result":{"content":[{"type":"text","text":"echo::absent:no-meta:s1"}]})"},
      {R"({"name":"echo","arguments":null})",
       R"("result":{"content":[{"type":"text","text":"echo::absent:no-meta:s1"}]})"},
      {R"({"name":"echo","arguments":{"NAME":"x","params":null}})",
       R"("result":{"content":[{"type":"text","text":"echo:x:absent:no-meta:s1"}]})"},
      {R"({"name":"echo","arguments":{"name":"fail"}})",
       R"("result":{"content":[{"type":"text","text":"echo:fail:absent:no-meta:s1"}],"isError":true})"},
      {R"({"name":"echo","arguments":{"name":"a","extra":1}})",
       R"("error":{"code":-32602,"message":"unmarshaling: json: unknown field \"extra\""})"},
      {R"({"name":"echo","arguments":{"name":5}})",
       R"("error":{"code":-32602,"message":"unmarshaling: json: cannot unmarshal number into field \"name\" of type string"})"},
      {R"({"name":"echo","arguments":[1]})",
       R"("error":{"code":-32602,"message":"unmarshaling: json: cannot unmarshal array into value of type EchoInput"})"},
      {R"({"name":"nope","arguments":{}})",
       R"("error":{"code":-32602,"message":"unknown tool \"nope\""})"},
  };
  // A tool that reports failure still yields a result, with isError set. A decoding failure yields
  // error -32602, with "unmarshaling: " put before the message from decodeEcho.
  for (const auto& c : cases) {
    EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)" + c.params + "}"),
              R"({"jsonrpc":"2.0","id":2,)" + c.answer + "}")
        << c.params;
  }
}

TEST_F(EngineTest, BatchesAnswerAsOneArray) {
  // The messages of a batch take effect in order: the initialize at its head is what allows the
  // tool call at its end. Three messages give two answers, as the notification adds none.
  EXPECT_EQ(
      send(
          R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}},
                   {"jsonrpc":"2.0","method":"notifications/initialized"},
                   {"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"name":"b"}}}])"),
      R"([{"jsonrpc":"2.0","id":1,"result":{"capabilities":{"completions":{},"logging":{},)"
      R"("prompts":{"listChanged":true},"resources":{"listChanged":true},"tools":{"listChanged":true}},)"
      R"("protocolVersion":"2024-11-05","serverInfo":{"name":"test-server","version":"9.9"}}},)"
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"echo:b:absent:no-meta:s1"}]}}])");
  // A batch that owes no answers gets no reply at all, not an empty array.
  EXPECT_EQ(send(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"), "<none>");
  // An empty batch is itself an invalid request, answered by a single error object outside any
  // array.
  EXPECT_EQ(send("[]"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"empty batch"}})");
}

TEST_F(EngineTest, AMessageClassifiedByItsTransportIsAnsweredAsItsText) {
  initialize();
  // Each message goes in twice, first parsed and classified and then as plain text, and both ways
  // must give the same answer. The list covers a tool call, an unknown method, a malformed
  // message, a notification and a response.
  for (
      const char* text : {
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"name":"p","params":{"k":1}}}})",
          R"({"jsonrpc":"2.0","id":"x","method":"nope"})",
          R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
          R"({"jsonrpc":"2.0","id":5,"result":{}})",
      }) {
    auto v = json::parse(text);
    ASSERT_TRUE(v.ok());
    std::string classified = "<none>";
    Message m = classify(std::move(*v));
    asio::co_spawn(io, session->receive(std::move(m)),
                   [&classified](std::exception_ptr e, std::optional<std::string> reply) {
                     // Rethrowing here carries the exception out of run_for and fails the test,
                     // where otherwise it would be lost.
                     if (e) std::rethrow_exception(e);
                     if (reply) classified = *reply;
                   });
    // Returns as soon as no work is left; the ten seconds just bound a hang.
    io.run_for(std::chrono::seconds(10));
    // A context that has run out of work is stopped, and a later run would return at once. The
    // send below uses the same context.
    io.restart();
    EXPECT_EQ(classified, send(text)) << text;
  }
}

TEST_F(EngineTest, OneSessionsRequestsRunOneAtATimeInArrivalOrder) {
  initialize();
  const auto call = [](int id, const char* name) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"slow","arguments":{"name":")" + name +
           R"("}}})";
  };
  // "first" takes 50 ms and "second" 1 ms, so if they overlapped, "start second" would be logged
  // before "end first". The cancellation between them names the first request, which still runs to
  // its end and is answered.
  auto replies =
      send({call(1, "first"),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
            call(2, "second")});
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"start first", "end first", "start second", "end second"}));
  EXPECT_NE(replies[0].find(R"("text":"first")"), std::string::npos);
  EXPECT_EQ(replies[1], "<none>");
  EXPECT_NE(replies[2].find(R"("text":"second")"), std::string::npos);
}

// A handler that throws past the engine ends its own call with the exception; the session's
// turn is released all the same, so the requests queued behind it are answered.
TEST_F(EngineTest, AThrowingHandlerReleasesTheTurn) {
  ASSERT_TRUE(server
                  .addTools({makeTool<EchoInput>(
                      {"throws", "", {}}, decodeEcho,
                      [](SessionPtr, CallToolParams<EchoInput>) -> asio::awaitable<CallToolResult> {
                        throw 42;  // not a std::exception
                        // Never reached, but it makes the lambda a coroutine. Without it the throw
                        // would happen when the handler is called and not when its result is
                        // awaited.
                        co_return CallToolResult{};
                      })})
                  .ok());
  initialize();
  bool threw = false;
  std::vector<std::string> replies;
  // All three calls are queued on one session before the loop runs, so both echo calls stand
  // behind the one that throws.
  for (const char* name : {"throws", "echo", "echo"}) {
    auto v = json::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                         std::string(name) + R"("}})");
    ASSERT_TRUE(v.ok());
    asio::co_spawn(io, session->receive(*v),
                   [&](std::exception_ptr e, std::optional<std::string> reply) {
                     // The exception arrives here as the outcome of its own call, so it is noted
                     // and not rethrown; otherwise it would leave run_for and hide the replies
                     // behind it.
                     if (e) threw = true;
                     if (reply) replies.push_back(*reply);
                   });
  }
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(threw);
  EXPECT_EQ(replies.size(), 2u);
}

TEST_F(EngineTest, SessionsRunConcurrently) {
  initialize();
  auto other = server.connect(std::make_shared<Recorder>(), "s2");
  // Initialization belongs to a session, so the second one needs its own. It is spawned ahead of
  // that session's tool call, which would otherwise be refused.
  auto init = json::parse(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
  auto first = json::parse(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{"name":"long"}}})");
  auto second = json::parse(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{"name":"second"}}})");
  asio::co_spawn(io, other->receive(*init), asio::detached);
  asio::co_spawn(io, session->receive(*first), asio::detached);
  asio::co_spawn(io, other->receive(*second), asio::detached);
  // Longer than the 5 s after which "long" gives up, so a failing run still logs all its events
  // and the comparison shows the wrong order.
  io.run_for(std::chrono::seconds(10));
  // "long" ends once "second" has ended, which is possible because they belong to different
  // sessions. If the two shared a turn, "end long" would come before "start second".
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"start long", "start second", "end second", "end long"}));
}

TEST_F(EngineTest, RegistryChangesNotifyConnectedSessionsInConnectionOrder) {
  auto second = std::make_shared<Recorder>();
  auto s2 = server.connect(second, "s2");
  ASSERT_EQ(server.sessions().size(), 2u);
  EXPECT_EQ(server.sessions()[0]->id(), "s1");
  EXPECT_EQ(server.sessions()[1]->id(), "s2");

  // Neither session has been initialized, yet both are notified, once each.
  ASSERT_TRUE(server.addTools({makeTool<EchoInput>({"more", "", {}}, decodeEcho, echo)}).ok());
  const std::string notice = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  EXPECT_EQ(recorder->sent, std::vector<std::string>{notice});
  EXPECT_EQ(second->sent, std::vector<std::string>{notice});

  // A closed session leaves the list and gets no more notices, so its recorder stays at one
  // message below.
  s2->close();
  ASSERT_EQ(server.sessions().size(), 1u);
  server.removeTools({"absent"});  // nothing removed, nothing said
  server.removeTools({"more"});
  // One notice for adding "more" and one for removing it.
  EXPECT_EQ(recorder->sent.size(), 2u);
  EXPECT_EQ(second->sent.size(), 1u);
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");

  EXPECT_FALSE(server.addTools({makeTool<EchoInput>({"", "", {}}, decodeEcho, echo)}).ok());
  // A name used twice within one call is refused, unlike a name registered by an earlier call,
  // which is replaced. An empty name is refused too.
  EXPECT_FALSE(server
                   .addTools({makeTool<EchoInput>({"x", "", {}}, decodeEcho, echo),
                              makeTool<EchoInput>({"x", "", {}}, decodeEcho, echo)})
                   .ok());
}

}  // namespace
}  // namespace kmcp::mcp
