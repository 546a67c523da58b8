// The HTTP transports' session core driven by plain calls: room for answers, history and replay,
// one reader per stream, completion, the bound on streams, closing, the engine hand-over, and
// the table's bound on idle sessions.
#include "mcp/session_core.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"

namespace kmcp::mcp {
namespace {

namespace asio = boost::asio;

constexpr StreamPolicy kAnswers{
    .history = 2, .dropsUnwritten = false, .answerLimit = 2, .endsWhenAnswered = true};
constexpr StreamPolicy kNotices{
    .history = 2, .dropsUnwritten = true, .answerLimit = 0, .endsWhenAnswered = false};

class SessionCoreTest : public ::testing::Test {
 protected:
  // Starts accept() on the stream; the result lands in the returned slot once it completes.
  std::shared_ptr<std::optional<bool>> accept(const std::shared_ptr<EventStream>& stream) {
    auto result = std::make_shared<std::optional<bool>>();
    asio::co_spawn(io, stream->accept(), [result](std::exception_ptr e, bool ok) {
      if (e) std::rethrow_exception(e);
      *result = ok;
    });
    settle();
    return result;
  }
  void settle() {
    io.restart();
    io.poll();
  }
  // Everything a reader writes now, as "index:data" items.
  static std::vector<std::string> drain(EventStream::Reader& reader) {
    std::vector<std::string> out;
    while (auto next = reader.unread()) {
      out.push_back(std::to_string(next->index) + ":" + *next->data);
      reader.written();
    }
    return out;
  }

  asio::io_context io;
};

TEST_F(SessionCoreTest, AnswersHoldRoomUntilWrittenOrOwingNothing) {
  auto stream = std::make_shared<EventStream>(io.get_executor(), 1, kAnswers, 3);
  EXPECT_EQ(*accept(stream), true);
  EXPECT_EQ(*accept(stream), true);
  auto third = accept(stream);
  EXPECT_FALSE(third->has_value()) << "the limit is 2";
  EXPECT_EQ(stream->unwritten(), 2u);

  stream->answered("a", true);  // queued: still holds its room
  settle();
  EXPECT_FALSE(third->has_value());
  auto reader = stream->attach();
  ASSERT_TRUE(reader);
  EXPECT_EQ(drain(*reader), std::vector<std::string>{"0:a"});
  settle();
  EXPECT_EQ(*third, true);  // written: its room went to the waiting request

  auto fourth = accept(stream);
  EXPECT_FALSE(fourth->has_value());
  stream->answered(std::nullopt, true);  // nothing owed: the room is free at once
  settle();
  EXPECT_EQ(*fourth, true);
  EXPECT_EQ(stream->owed(), 1u);

  auto fifth = accept(stream);
  stream->close();  // a waiter gives up; nothing is queued any more
  settle();
  EXPECT_EQ(*fifth, false);
  stream->answered("late", true);
  stream->post("late");
  EXPECT_TRUE(drain(*reader).empty());
}

TEST_F(SessionCoreTest, HistoryKeepsWrittenEventsForReplayAndUnwrittenAnswersForGood) {
  auto answers = std::make_shared<EventStream>(io.get_executor(), 1, kAnswers, 3);
  for (const char* a : {"a", "b", "c"}) answers->answered(a, false);
  EXPECT_EQ(answers->firstIndex(), 0);  // unwritten answers stay past the history
  {
    auto reader = answers->attach();
    EXPECT_EQ(drain(*reader), (std::vector<std::string>{"0:a", "1:b", "2:c"}));
  }
  EXPECT_EQ(answers->firstIndex(), 1);
  EXPECT_EQ(answers->nextUnwritten(), 3);
  // A resumption after event 0 replays what the history kept; one from the start skips what
  // went; a fresh reader has nothing to write.
  struct Case {
    std::optional<int64_t> from;
    std::vector<std::string> events;
  } cases[] = {{1, {"1:b", "2:c"}}, {0, {"1:b", "2:c"}}, {2, {"2:c"}}, {std::nullopt, {}}};
  for (const Case& c : cases) {
    auto reader = answers->attach(c.from);
    EXPECT_EQ(drain(*reader), c.events) << c.from.value_or(-1);
  }

  // Messages the server sends on its own go past the history even unread.
  auto notices = std::make_shared<EventStream>(io.get_executor(), 0, kNotices);
  for (const char* n : {"x", "y", "z"}) notices->post(n);
  EXPECT_EQ(notices->firstIndex(), 1);
  auto reader = notices->attach();
  EXPECT_EQ(drain(*reader), (std::vector<std::string>{"1:y", "2:z"}));
}

TEST_F(SessionCoreTest, AStreamHasOneReaderAtATimeAndTheSessionCountsThem) {
  auto session = SessionCore::create(io.get_executor(), "S", kNotices);
  EXPECT_FALSE(session->hasOpenStream());
  const auto created = session->lastActivity();
  auto post = session->openStream(kAnswers, 1, 10);
  {
    auto first = session->mainStream()->attach();
    ASSERT_TRUE(first);
    EXPECT_FALSE(session->mainStream()->attach()) << "a second reader is refused";
    auto other = post->attach();
    EXPECT_EQ(session->openStreams(), 2u);
    EXPECT_GE(session->lastActivity(), created);
  }
  EXPECT_FALSE(session->hasOpenStream());
  EXPECT_TRUE(session->mainStream()->attach()) << "free again once the reader is gone";
}

TEST_F(SessionCoreTest, AStreamIsCompleteOnceEveryOwedAnswerIsWritten) {
  auto stream = std::make_shared<EventStream>(io.get_executor(), 1, kAnswers, 2);
  auto reader = stream->attach();
  stream->answered("a", true);
  drain(*reader);
  EXPECT_FALSE(reader->complete()) << "one answer is still owed";
  stream->answered("b", true);
  EXPECT_FALSE(reader->complete()) << "queued but not written";
  drain(*reader);
  EXPECT_TRUE(reader->complete());

  auto notices = std::make_shared<EventStream>(io.get_executor(), 0, kNotices);
  EXPECT_FALSE(notices->attach()->complete()) << "the server's own stream never ends";
}

TEST_F(SessionCoreTest, PastTheStreamBoundTheOldestIdleStreamGoes) {
  auto session = SessionCore::create(io.get_executor(), "S", kNotices);
  auto owing = session->openStream(kAnswers, 1, 2);  // 1
  session->openStream(kAnswers, 0, 2);               // 2
  auto read = session->openStream(kAnswers, 0, 2);   // 3: over the bound, 2 goes
  EXPECT_EQ(session->stream(2), nullptr);
  EXPECT_EQ(session->stream(1), owing);
  auto reader = read->attach();
  session->openStream(kAnswers, 0, 2);  // 4: 1 owes, 3 is read: none can go
  EXPECT_EQ(session->streamCount(), 4u);
  EXPECT_EQ(session->nextStreamId(), 5);
  session->forget(3);
  session->forget(0);  // never the server's own stream
  EXPECT_EQ(session->stream(3), nullptr);
  EXPECT_EQ(session->stream(0), session->mainStream());
}

TEST_F(SessionCoreTest, TheEngineAnswersOnTheStreamAndClosingEndsEverything) {
  Server server({"t", "1"}, io.get_executor());
  auto session = SessionCore::create(io.get_executor(), "S", kNotices);
  session->connect(server);
  ASSERT_EQ(server.sessions().size(), 1u);
  EXPECT_EQ(server.sessions()[0]->id(), "S");

  auto stream = session->openStream(kAnswers, 1, 10);
  ASSERT_EQ(*accept(stream), true);
  auto ping = json::parse(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  auto note = json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  session->handOver(stream, classify(std::move(*ping)), true);
  session->handOver(stream, classify(std::move(*note)), false);
  settle();
  auto reader = stream->attach();
  EXPECT_EQ(drain(*reader), std::vector<std::string>{R"(0:{"jsonrpc":"2.0","id":7,"result":{}})"});
  EXPECT_TRUE(reader->complete());
  EXPECT_EQ(stream->unwritten(), 0u);

  // What the server sends on its own lands on stream 0.
  ASSERT_TRUE(server.addTools({makeTool<int>({"t", "", {}}, nullptr, nullptr)}).ok());
  auto main = session->mainStream()->attach();
  EXPECT_EQ(drain(*main),
            std::vector<std::string>{
                R"(0:{"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"});

  session->close();
  EXPECT_TRUE(session->closed());
  EXPECT_TRUE(server.sessions().empty());
  EXPECT_EQ(session->engine(), nullptr);
  EXPECT_TRUE(stream->closed());
  EXPECT_TRUE(session->mainStream()->closed());
  EXPECT_EQ(*accept(session->mainStream()), false);
}

TEST_F(SessionCoreTest, TheTableEndsSessionsItDropsAndAllAtItsEnd) {
  Server server({"t", "1"}, io.get_executor());
  auto a = SessionCore::create(io.get_executor(), "A", kNotices);
  auto b = SessionCore::create(io.get_executor(), "B", kNotices);
  {
    SessionTable table;
    for (const auto& s : {a, b}) {
      s->connect(server);
      table.add(s);
    }
    EXPECT_EQ(table.find("A"), a);
    EXPECT_EQ(table.find("C"), nullptr);
    table.end(a);
    EXPECT_TRUE(a->closed());
    EXPECT_EQ(table.find("A"), nullptr);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_FALSE(b->closed());
  }
  EXPECT_TRUE(b->closed());
  EXPECT_TRUE(server.sessions().empty());
}

// What a stream holds for its reader is bounded behind the event being written: one byte past
// the bound and the reader is cut off, and everything it held is kept for the next reader.
TEST_F(SessionCoreTest, AReaderThatLeavesTooMuchUnwrittenIsCutOff) {
  constexpr StreamPolicy kBounded{.history = 100,
                                  .dropsUnwritten = false,
                                  .answerLimit = 10,
                                  .endsWhenAnswered = false,
                                  .unsentLimit = 10};
  struct Case {
    const char* what;
    // Events of these sizes are queued in turn; 0 has the reader write the next one.
    std::vector<std::size_t> steps;
    std::optional<std::size_t> cutWith;  // the unwritten bytes the reader was cut off with
  } cases[] = {
      {"an event longer than the bound, alone", {25}, std::nullopt},
      {"the bound behind the event being written", {4, 5, 5}, std::nullopt},
      {"one byte past it", {4, 5, 6}, 15},
      {"what was written counts no more", {8, 0, 6, 5}, std::nullopt},
      {"what was written counts no more, past it", {8, 0, 6, 5, 6}, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = std::make_shared<EventStream>(io.get_executor(), 1, kBounded);
    std::optional<std::size_t> cutWith;
    auto reader = stream->attach();
    stream->whenCut([&](std::size_t unsent) { cutWith = unsent; });
    std::vector<std::string> queued;
    for (std::size_t step : c.steps) {
      if (step == 0) {
        ASSERT_TRUE(reader->unread());
        reader->written();
      } else {
        queued.push_back(std::to_string(stream->endIndex()) + ":" + std::string(step, 'x'));
        stream->post(std::string(step, 'x'));
      }
    }
    EXPECT_EQ(cutWith, c.cutWith);
    EXPECT_EQ(stream->cut(), c.cutWith.has_value());
    if (!c.cutWith) continue;
    EXPECT_EQ(stream->unsentBytes(), 0u) << "all of it is kept for resumption";
    stream->post("later");  // a reader cut off holds nothing more
    EXPECT_EQ(stream->unsentBytes(), 0u);
    reader.reset();
    EXPECT_FALSE(stream->cut()) << "a new reader starts afresh";
    queued.push_back(std::to_string(stream->endIndex() - 1) + ":later");
    auto next = stream->attach(0);
    std::vector<std::string> replayed = drain(*next);
    EXPECT_EQ(std::vector<std::string>(replayed.end() - static_cast<std::ptrdiff_t>(queued.size()),
                                       replayed.end()),
              queued);
  }
}

// A table over a clock the test moves by hand, with sessions joined to one engine.
class SessionTableTest : public SessionCoreTest {
 protected:
  std::shared_ptr<SessionCore> add(SessionTable& table, std::string id) {
    auto s = SessionCore::create(io.get_executor(), std::move(id), kNotices);
    s->connect(server);
    table.add(s);
    return s;
  }
  SessionLimits limits(std::size_t maxSessions) {
    return {.maxSessions = maxSessions, .idleTimeout = std::chrono::minutes(30), .clock = [this] {
              return now;
            }};
  }

  std::chrono::steady_clock::time_point now{};
  Server server{{"t", "1"}, io.get_executor()};
};

TEST_F(SessionTableTest, SessionsIdleForTheLimitEndAsIfDeleted) {
  SessionTable table(limits(10));
  auto a = add(table, "A");
  auto b = add(table, "B");
  auto c = add(table, "C");
  auto reader = b->mainStream()->attach();  // an open stream is never idle
  now += std::chrono::minutes(20);
  c->requestSeen();
  now += std::chrono::minutes(10);
  table.sweep();
  EXPECT_TRUE(a->closed());
  EXPECT_FALSE(b->closed());
  EXPECT_FALSE(c->closed()) << "its request restarted its idle time";
  EXPECT_EQ(table.find("A"), nullptr);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(server.sessions().size(), 2u);

  reader.reset();  // the stream's end starts b's idle time
  now += std::chrono::minutes(29);
  table.sweep();
  EXPECT_FALSE(b->closed());
  now += std::chrono::minutes(1);
  table.sweep();
  EXPECT_TRUE(b->closed());
  EXPECT_TRUE(c->closed());
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(server.sessions().empty());
}

// A session's life through each of its transitions, in order.
TEST_F(SessionTableTest, ASessionIsBusyWhileReadOrOwingThenIdleUntilClosed) {
  SessionTable table(limits(10));
  auto s = add(table, "S");
  std::optional<EventStream::Reader> reader;
  std::shared_ptr<EventStream> post;
  struct Step {
    const char* transition;
    std::function<void()> run;
    SessionState after;
  };
  const Step steps[] = {
      {"made", [] {}, SessionState::Idle},
      {"Idle -> Busy: a reader attaches", [&] { reader = s->mainStream()->attach(); },
       SessionState::Busy},
      {"Busy -> Idle: its last reader leaves", [&] { reader.reset(); }, SessionState::Idle},
      {"Idle -> Busy: a stream starts owing", [&] { post = s->openStream(kAnswers, 1, 10); },
       SessionState::Busy},
      {"Busy stays: the answer is queued, not yet written",
       [&] {
         ASSERT_EQ(*accept(post), true);
         post->answered("a", true);
       },
       SessionState::Busy},
      {"Busy -> Idle: its last owed answer is written",
       [&] {
         auto last = post->attach();
         EXPECT_EQ(drain(*last), std::vector<std::string>{"0:a"});
       },
       SessionState::Idle},
      {"Idle -> Closed: idle for the limit",
       [&] {
         now += std::chrono::minutes(30);
         table.sweep();
       },
       SessionState::Closed},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.transition);
    step.run();
    EXPECT_EQ(s->state(), step.after);
  }
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(SessionTableTest, TheTablesTimerEndsIdleSessions) {
  // The clock stands still: only the timer, armed for the earliest expiry, can end it.
  SessionTable table({.maxSessions = 10, .idleTimeout = {}, .clock = [this] { return now; }});
  auto a = add(table, "A");
  // A timer due now is ready at once on Linux; on Windows its completion comes from the
  // system's timer queue a moment later, so the loop waits for it (a bounded wait).
  for (int i = 0; i < 500 && !a->closed(); ++i) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(a->closed());
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(SessionTableTest, AtTheBoundTheLongestIdleGoesAndWithNoneIdleANewOneIsRefused) {
  SessionTable table(limits(3));
  auto a = add(table, "A");
  auto b = add(table, "B");
  auto c = add(table, "C");
  now += std::chrono::minutes(1);
  a->requestSeen();  // b is now the longest idle
  ASSERT_TRUE(table.admit());
  EXPECT_TRUE(b->closed());
  EXPECT_EQ(table.find("B"), nullptr);
  auto d = add(table, "D");
  EXPECT_EQ(table.size(), 3u);

  std::vector<EventStream::Reader> readers;
  for (const auto& s : {a, c, d}) readers.push_back(*s->mainStream()->attach());
  EXPECT_EQ(table.idleCount(), 0u);
  EXPECT_FALSE(table.admit());
  EXPECT_EQ(table.size(), 3u) << "a refusal ends nothing";
  EXPECT_FALSE(a->closed() || c->closed() || d->closed());

  readers.pop_back();  // d's stream ends: d may make room
  ASSERT_TRUE(table.admit());
  EXPECT_TRUE(d->closed());
  EXPECT_EQ(server.sessions().size(), 2u);
}

// A session whose client went away mid-call still owes the answer: neither the sweep nor the
// bound ends it until that answer has been written or dropped with its stream; its idle time
// starts then.
TEST_F(SessionTableTest, ASessionThatOwesAnswersIsNeverIdle) {
  using std::chrono::minutes;
  struct Case {
    const char* how;
    // Ends what the stream owes.
    std::function<void(SessionCore&, const std::shared_ptr<EventStream>&)> settle;
  };
  const Case cases[] = {
      {"its answer is written by a reader that resumes",
       [&](SessionCore&, const std::shared_ptr<EventStream>& stream) {
         auto reader = stream->attach(0);
         EXPECT_EQ(drain(*reader), std::vector<std::string>{"0:late"});
       }},
      {"its answer is dropped with its stream at the stream bound",
       [](SessionCore& s, const std::shared_ptr<EventStream>& stream) {
         s.openStream(kAnswers, 0, 1);
         EXPECT_EQ(s.stream(stream->id()), nullptr);
       }},
      {"its stream closes",
       [](SessionCore&, const std::shared_ptr<EventStream>& stream) { stream->close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    SessionTable table(limits(2));
    auto owing = add(table, "O");
    auto stream = owing->openStream(kAnswers, 1, 10);
    ASSERT_EQ(*accept(stream), true);
    stream->attach().reset();  // the POST's client goes away: the call is still in flight
    EXPECT_FALSE(owing->idle());
    EXPECT_EQ(owing->owingStreams(), 1u);
    auto idle = add(table, "I");

    ASSERT_TRUE(table.admit()) << "an idle session makes room";
    EXPECT_TRUE(idle->closed());
    EXPECT_FALSE(owing->closed()) << "added first, yet it owes an answer";
    auto listening = add(table, "L");
    auto reader = listening->mainStream()->attach();
    EXPECT_EQ(table.idleCount(), 0u);
    EXPECT_FALSE(table.admit()) << "every session is busy";

    now += minutes(31);
    table.sweep();
    stream->answered("late", true);  // the answer comes, and nobody reads it yet
    now += minutes(31);
    table.sweep();
    EXPECT_FALSE(owing->closed());
    EXPECT_FALSE(table.admit());

    c.settle(*owing, stream);
    EXPECT_TRUE(owing->idle());
    EXPECT_EQ(owing->owingStreams(), 0u);
    EXPECT_EQ(table.idleCount(), 1u);
    now += minutes(29);
    table.sweep();
    EXPECT_FALSE(owing->closed()) << "its idle time starts when it owes nothing more";
    now += minutes(1);
    table.sweep();
    EXPECT_TRUE(owing->closed());
    EXPECT_FALSE(listening->closed());
  }
}

// The engine may owe no answer after all (a notification taking room on the legacy stream):
// the room freed ends what the session owes.
TEST_F(SessionTableTest, AnAnswerNotOwedAfterAllLeavesTheSessionIdle) {
  SessionTable table(limits(1));
  auto s = add(table, "S");
  auto stream = s->openStream(kAnswers, 1, 10);
  ASSERT_EQ(*accept(stream), true);
  EXPECT_FALSE(table.admit());
  stream->answered(std::nullopt, true);
  EXPECT_TRUE(s->idle());
  ASSERT_TRUE(table.admit());
  EXPECT_TRUE(s->closed());
}

}  // namespace
}  // namespace kmcp::mcp

namespace kmcp::mcp {
namespace {

// Kept events (written, or queued with nobody reading) are bounded per session and over the
// table, in bytes; the events that became kept first go first, and a dropped answer is owed no
// more.
TEST_F(SessionTableTest, KeptEventsAreBoundedPerSessionAndOverAllOldestFirst) {
  constexpr StreamPolicy kKept{.history = 100,
                               .dropsUnwritten = false,
                               .answerLimit = 10,
                               .endsWhenAnswered = false,
                               .unsentLimit = 100};
  struct Streams {
    std::shared_ptr<EventStream> a, b, c;  // one stream in each of the sessions A, B, C
  };
  struct Case {
    const char* what;
    std::function<void(Streams&)> run;
    // The sizes of the events each stream holds afterwards.
    std::vector<std::size_t> a, b, c;
  };
  const auto post = [](const std::shared_ptr<EventStream>& s, std::size_t n) {
    s->post(std::string(n, 'x'));
  };
  const Case cases[] = {
      {"within both bounds", [&](Streams& s) { post(s.a, 10), post(s.b, 6); }, {10}, {6}, {}},
      {"past the session's bound its oldest go",
       [&](Streams& s) { post(s.a, 4), post(s.a, 4), post(s.b, 4), post(s.a, 4); },
       {4, 4},
       {4},
       {}},
      {"an event past the session's bound alone goes at once",
       [&](Streams& s) { post(s.a, 11); },
       {},
       {},
       {}},
      {"past the bound over all the oldest of any session go",
       [&](Streams& s) { post(s.a, 6), post(s.b, 6), post(s.c, 6); },
       {},
       {6},
       {6}},
      {"events held for a reader are not kept until it leaves, then they are the newest",
       [&](Streams& s) {
         auto reader = s.a->attach();
         post(s.a, 9);
         post(s.b, 9);
         EXPECT_EQ(s.a->unsentBytes(), 9u);
       },
       {9},
       {},
       {}},
      {"written events are kept from their writing on, so after those kept before",
       [&](Streams& s) {
         auto reader = s.a->attach();
         post(s.a, 9);
         post(s.b, 5);
         reader->unread();
         reader->written();
         post(s.c, 5);
       },
       {9},
       {},
       {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionLimits bounds = limits(10);
    bounds.sessionHistoryBytes = 10;
    bounds.historyBytes = 16;
    bounds.keptEventCost = 0;
    SessionTable table(bounds);
    Streams s{add(table, "A")->openStream(kKept, 0, 10), add(table, "B")->openStream(kKept, 0, 10),
              add(table, "C")->openStream(kKept, 0, 10)};
    c.run(s);
    const auto sizes = [](const std::shared_ptr<EventStream>& stream) {
      std::vector<std::size_t> out;
      auto reader = stream->attach(0);
      while (auto next = reader->unread()) {
        out.push_back(next->data->size());
        reader->written();
      }
      return out;
    };
    EXPECT_EQ(sizes(s.a), c.a);
    EXPECT_EQ(sizes(s.b), c.b);
    EXPECT_EQ(sizes(s.c), c.c);
    std::size_t held = 0;  // with no cost per event, the texts only
    for (const auto& n : {c.a, c.b, c.c}) {
      for (std::size_t size : n) held += size;
    }
    EXPECT_EQ(table.keptBytes(), held);
  }

  // An answer nobody wrote is owed no more once it goes: its room is free, its session idle. Each
  // event counts 2 bytes more than its text here.
  SessionLimits bounds = limits(10);
  bounds.sessionHistoryBytes = 19;
  bounds.keptEventCost = 2;
  SessionTable table(bounds);
  auto session = add(table, "S");
  auto stream = session->openStream(kKept, 1, 10);
  ASSERT_EQ(*accept(stream), true);
  stream->answered(std::string(8, 'a'), true);
  EXPECT_FALSE(session->idle()) << "the answer waits for a reader";
  stream->post(std::string(8, 'n'));
  EXPECT_EQ(stream->firstIndex(), 1);
  EXPECT_EQ(stream->unwritten(), 0u);
  EXPECT_TRUE(session->idle());
  EXPECT_EQ(session->keptBytes(), 10u);
  // A session that ends gives back what it kept.
  session->close();
  EXPECT_EQ(table.keptBytes(), 0u);
}

}  // namespace
}  // namespace kmcp::mcp
