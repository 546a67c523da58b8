// The bridge's bookkeeping driven by plain calls: no pipe, no loop, a clock moved by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/multiplexer.hpp"

// Test helpers.
#include "testing/log_capture.hpp"

using namespace kmcp::bridge;
using namespace std::chrono_literals;
using Flush = Multiplexer::Flush;
using Outcome = Multiplexer::CallOutcome;

namespace {

// A host that reads and answers as each test says; every outcome is kept as one text per call
// ("answered <result>", "unsent <why>", "timed out") or task ("completed <status>",
// "timed out").
class MultiplexerTest : public ::testing::Test {
 protected:
  using Batch = std::vector<Multiplexer::OutFrame>;

  Multiplexer mux_;
  Multiplexer::Clock::time_point now_ = Multiplexer::Clock::time_point{} + 1h;
  std::map<int64_t, std::vector<std::string>> calls_;
  std::map<uint64_t, std::vector<std::string>> tasks_;
  int64_t lastId_ = 0;
  kmcp::testing::LogCapture log_;

  // Starts a call and queues its frame (`bodySize` bytes, at least its id's).
  int64_t call(std::size_t bodySize = 0, Flush* flush = nullptr) {
    const int64_t expected = lastId_ + 1;
    const int64_t id = mux_.startCall([this, expected](Outcome o) {
      std::string text = o.kind == Outcome::Kind::Answered ? "answered " + resultOf(o)
                         : o.kind == Outcome::Kind::Unsent ? "unsent " + o.error
                                                           : "timed out";
      calls_[expected].push_back(text);
    });
    EXPECT_EQ(id, expected) << "ids run 1, 2, 3, ...";
    lastId_ = id;
    std::string body = R"({"id":)" + std::to_string(id) + "}";
    if (bodySize > body.size()) body.append(bodySize - body.size(), ' ');
    auto f = mux_.queue(id, std::move(body));
    EXPECT_TRUE(f.ok());
    if (flush && f.ok()) *flush = *f;
    return id;
  }

  static std::string resultOf(const Outcome& o) {
    return o.response.Result ? std::to_string(o.response.Result->as_int64()) : "-";
  }

  uint64_t task(std::string id) {
    const uint64_t key = mux_.startTask(id, [this, keyAhead = nextTaskKey_ + 1](auto c) {
      tasks_[keyAhead].push_back(c ? "completed " + c->Status : "timed out");
    });
    nextTaskKey_ = key;
    return key;
  }
  uint64_t nextTaskKey_ = 0;

  static std::vector<int64_t> ids(const Batch& batch) {
    std::vector<int64_t> out;
    for (const auto& f : batch) out.push_back(f.id);
    return out;
  }
  static std::size_t bytes(const Batch& batch) {
    std::size_t n = 0;
    for (const auto& f : batch) n += f.header.size() + f.body.size();
    return n;
  }
  // The host reads the next batch whole, now; the batch is handed back as the client does, so
  // later batches are made in its room.
  std::vector<int64_t> hostReadsAll() {
    Batch b = mux_.takeBatch();
    mux_.written(bytes(b), now_);
    std::vector<int64_t> read = ids(b);
    mux_.batchDone(std::move(b));
    return read;
  }

  void respond(int64_t id, int result = 1) {
    mux_.frameRead(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" +
                   std::to_string(result) + "}");
  }
  void complete(std::string_view task, std::string_view status = "done") {
    mux_.frameRead(R"({"jsonrpc":"2.0","method":"tasks.completed","params":{"id":")" +
                   std::string(task) + R"(","status":")" + std::string(status) + R"("}})");
  }
  void pass(Multiplexer::Clock::duration d) {
    now_ += d;
    mux_.timePassed(now_);
  }
  std::vector<std::string> ends(int64_t id) { return calls_[id]; }
  int count(std::string_view prefix) {
    int n = 0;
    for (const auto& l : log_.lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

using Ends = std::vector<std::string>;

}  // namespace

TEST_F(MultiplexerTest, FramesOfOneTurnLeaveTogetherInOrderAfterTheFirst) {
  Flush first, second, third;
  call(0, &first);
  EXPECT_EQ(first, Flush::NowAndAtTurnEnd);
  EXPECT_EQ(hostReadsAll(), (std::vector<int64_t>{1})) << "written at once";
  call(0, &second);
  call(0, &third);
  EXPECT_EQ(second, Flush::Later);
  EXPECT_EQ(third, Flush::Later);
  EXPECT_TRUE(mux_.turnEnded());
  EXPECT_EQ(hostReadsAll(), (std::vector<int64_t>{2, 3}));
  EXPECT_FALSE(mux_.turnEnded());

  // The next turn's first frame goes at once again.
  Flush next;
  call(0, &next);
  EXPECT_EQ(next, Flush::NowAndAtTurnEnd);
}

TEST_F(MultiplexerTest, FramesQueuedDuringAWriteFollowIt) {
  call();
  Batch b = mux_.takeBatch();
  mux_.written(3, now_);  // the socket took part of it; the rest waits for room
  EXPECT_TRUE(mux_.writing());
  EXPECT_FALSE(mux_.turnEnded()) << "the write under way sends what comes next";
  Flush f;
  call(0, &f);
  call();
  EXPECT_EQ(f, Flush::Later);
  EXPECT_TRUE(mux_.written(bytes(b) - 3, now_)) << "frames wait behind the batch";
  EXPECT_EQ(hostReadsAll(), (std::vector<int64_t>{2, 3}));
}

// The response deadline starts when the frame's last byte is written: a large frame read slowly,
// and the frames queued behind it, wait as long as the host takes to read them.
TEST_F(MultiplexerTest, ResponseDeadlineCountsFromTheEndOfTheSend) {
  const int64_t large = call(8 << 20);
  Batch b = mux_.takeBatch();
  mux_.written(1 << 20, now_);
  const int64_t small = call();
  pass(40s);  // the host is busy: nothing of the rest is read
  EXPECT_TRUE(ends(large).empty());
  EXPECT_TRUE(ends(small).empty());
  EXPECT_EQ(mux_.nextDeadline(), std::nullopt) << "no deadline runs while nothing was sent";

  EXPECT_TRUE(mux_.written(bytes(b) - (1 << 20), now_));
  pass(10s);
  EXPECT_EQ(hostReadsAll(), (std::vector<int64_t>{small}));
  pass(19s);
  EXPECT_TRUE(ends(large).empty());
  respond(large);
  EXPECT_EQ(ends(large), (Ends{"answered 1"}));
  pass(1s);
  EXPECT_TRUE(ends(small).empty()) << "29 s since its own send";
  pass(10s);
  EXPECT_EQ(ends(small), (Ends{"timed out"}));
  mux_.endCall(large);
  mux_.endCall(small);
  EXPECT_EQ(mux_.pendingCalls(), 0u);
}

// No frame leaves for a call that has already ended: its caller gave up, it was answered (by a
// host that guessed its id), or it failed.
TEST_F(MultiplexerTest, NoFrameLeavesForACallThatEnded) {
  const int64_t gaveUp = call();
  const int64_t answered = call();
  const int64_t kept = call();
  mux_.endCall(gaveUp);
  respond(answered);
  EXPECT_EQ(hostReadsAll(), (std::vector<int64_t>{kept}));
  EXPECT_EQ(ends(answered), (Ends{"answered 1"}));
  EXPECT_TRUE(ends(gaveUp).empty());
}

// A write that fails ends exactly the calls whose frames did not leave whole: the one cut short
// and those behind it, also those queued after the batch; a frame written whole keeps waiting.
TEST_F(MultiplexerTest, AFailedWriteEndsTheCallsWhoseFramesDidNotLeave) {
  call();
  call();
  call();
  mux_.turnEnded();
  Batch b = mux_.takeBatch();
  ASSERT_EQ(ids(b), (std::vector<int64_t>{1, 2, 3}));
  const std::size_t first = b[0].header.size() + b[0].body.size();
  mux_.written(first + 2, now_);
  const int64_t behind = call();
  mux_.writeFailed("Broken pipe");
  EXPECT_TRUE(ends(1).empty());
  EXPECT_EQ(ends(2), (Ends{"unsent Broken pipe"}));
  EXPECT_EQ(ends(3), (Ends{"unsent Broken pipe"}));
  EXPECT_EQ(ends(behind), (Ends{"unsent Broken pipe"}));
  EXPECT_FALSE(mux_.writing());
  pass(30s);
  EXPECT_EQ(ends(1), (Ends{"timed out"}));

  // The connection is still taken as up: the next frame is tried at once.
  Flush f;
  call(0, &f);
  EXPECT_EQ(f, Flush::NowAndAtTurnEnd);
}

// The connection lost: queued frames fail with the reason; calls whose requests reached the host
// keep waiting, for an answer on the next connection or their time-out; ids go on.
TEST_F(MultiplexerTest, ConnectionLostKeepsSentCallsAndIdsContinue) {
  const int64_t sent = call();
  hostReadsAll();
  const int64_t waitingSent = call();
  hostReadsAll();
  mux_.turnEnded();
  const int64_t queued = call();
  mux_.connectionLost("EOF");
  EXPECT_EQ(ends(queued), (Ends{"unsent EOF"}));

  Flush f;
  const int64_t next = call(0, &f);
  EXPECT_EQ(next, 4);
  EXPECT_EQ(f, Flush::NowAndAtTurnEnd);
  EXPECT_EQ(hostReadsAll(), (std::vector<int64_t>{next}));
  respond(sent);
  EXPECT_EQ(ends(sent), (Ends{"answered 1"}));
  pass(30s);
  EXPECT_EQ(ends(waitingSent), (Ends{"timed out"}));
}

// The loss can be seen before the write under way reports (a read fails first, as on Windows
// when the host closes right after reading): that write still decides its frames' fate. Frames
// queued behind it on the old connection fail; those queued for the next connection wait for it.
TEST_F(MultiplexerTest, AWriteUnderWayWhenTheConnectionIsLostStillReports) {
  for (const bool completes : {true, false}) {
    SCOPED_TRACE(completes ? "the write completes" : "the write is cut short");
    calls_.clear();
    const int64_t writing = call();
    Batch b = mux_.takeBatch();
    mux_.written(1, now_);
    const int64_t behind = call();
    mux_.connectionLost("EOF");
    EXPECT_EQ(ends(behind), (Ends{"unsent EOF"}));
    EXPECT_TRUE(mux_.writing());
    EXPECT_TRUE(ends(writing).empty()) << "not known yet";

    Flush f;
    const int64_t nextConnection = call(0, &f);
    EXPECT_EQ(f, Flush::Later) << "behind the write under way";
    if (completes) {
      EXPECT_TRUE(mux_.written(bytes(b) - 1, now_)) << "the next connection's frame waits";
    } else {
      mux_.writeFailed("Operation aborted");
      EXPECT_EQ(ends(writing), (Ends{"unsent EOF"})) << "the loss is why it did not leave";
    }
    EXPECT_FALSE(mux_.writing());
    EXPECT_EQ(mux_.queuedFrames(), 1u);
    EXPECT_EQ(hostReadsAll(), (std::vector<int64_t>{nextConnection}));
    respond(nextConnection);
    EXPECT_EQ(ends(nextConnection), (Ends{"answered 1"}));
    pass(30s);
    if (completes) {
      EXPECT_EQ(ends(writing), (Ends{"timed out"}));
    }
    mux_.endCall(writing);
    mux_.endCall(nextConnection);
    mux_.turnEnded();
  }
}

TEST_F(MultiplexerTest, ResponsesRoutedAndLogged) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // after call 1's frame was sent
    Ends ends;
    const char* logLine;  // the line the frames leave, or "" for none
  };
  const Case cases[] = {
      {"answer", {R"({"id":1,"result":7})"}, {"answered 7"}, ""},
      {"fractional id", {R"({"id":1.9,"result":8})"}, {"answered 8"}, ""},
      {"duplicate",
       {R"({"id":1,"result":7})", R"({"id":1,"result":9})"},
       {"answered 7"},
       "[UDS] Failed to deliver response for request: 1 (channel full or closed)"},
      {"unknown id", {R"({"id":99,"result":7})"}, {}, "[UDS] No pending request found for ID: 99"},
      {"null id", {R"({"id":null})"}, {}, "[UDS] Invalid response ID type: <nil>"},
      {"unreadable", {R"({"id":1,"error":{"code":1.5}})"}, {}, "[UDS] Failed to parse response: "},
      {"not json", {"nope"}, {}, "[UDS] Failed to parse message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Multiplexer mux;
    kmcp::testing::LogCapture log;
    Ends got;
    const int64_t id = mux.startCall([&got](Outcome o) {
      got.push_back("answered " + std::to_string(o.response.Result->as_int64()));
    });
    ASSERT_TRUE(mux.queue(id, "{}").ok());
    Batch b = mux.takeBatch();
    mux.written(bytes(b), now_);
    for (const auto& f : c.frames) mux.frameRead(f);
    EXPECT_EQ(got, c.ends);
    const auto lines = log.lines();
    if (*c.logLine) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.logLine, 0), 0u) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(MultiplexerTest, AnAnswerAfterItsTimeOutFindsNoRequest) {
  const int64_t id = call();
  hostReadsAll();
  pass(30s);
  EXPECT_EQ(ends(id), (Ends{"timed out"}));
  respond(id);
  EXPECT_EQ(ends(id), (Ends{"timed out"}));
  EXPECT_EQ(count("[UDS] No pending request found for ID: 1"), 1);
}

TEST_F(MultiplexerTest, ACompletionBeforeItsAcknowledgementIsKept) {
  const uint64_t t = task("early");
  const int64_t submit = call();
  hostReadsAll();
  complete("early");
  respond(submit);
  mux_.submitted(t, now_);
  EXPECT_EQ(tasks_[t], (Ends{"completed done"}));
  pass(300s);
  EXPECT_EQ(tasks_[t], (Ends{"completed done"})) << "no time-out after the completion";
  EXPECT_EQ(count("[UDS] Notification delivered for task: early"), 1);
}

TEST_F(MultiplexerTest, TaskCompletionsDuplicatesAndTimeOuts) {
  const uint64_t done = task("a");
  const uint64_t slow = task("b");
  mux_.submitted(done, now_);
  pass(100s);
  mux_.submitted(slow, now_);
  complete("a", "ok");
  complete("a", "again");
  EXPECT_EQ(tasks_[done], (Ends{"completed ok"}));
  EXPECT_EQ(count("[UDS] Failed to deliver notification for task: a (channel full or closed)"), 1);
  mux_.endTask(done);
  complete("a");
  EXPECT_EQ(count("[UDS] No pending task found for ID: a"), 1);

  pass(299s);
  EXPECT_TRUE(tasks_[slow].empty()) << "300 s run from its acknowledgement";
  pass(1s);
  EXPECT_EQ(tasks_[slow], (Ends{"timed out"}));
  complete("b");
  EXPECT_EQ(count("[UDS] No pending task found for ID: b"), 1);
  EXPECT_EQ(mux_.pendingTasks(), 0u);
}

// A second submission under a waiting task id takes the id over: the next completion wakes it,
// and the first ends by its own time-out.
TEST_F(MultiplexerTest, ASecondSubmissionTakesTheTaskIdOver) {
  const uint64_t first = task("same");
  mux_.submitted(first, now_);
  pass(10s);
  const uint64_t second = task("same");
  mux_.submitted(second, now_);
  complete("same");
  EXPECT_TRUE(tasks_[first].empty());
  EXPECT_EQ(tasks_[second], (Ends{"completed done"}));
  pass(290s);
  EXPECT_EQ(tasks_[first], (Ends{"timed out"}));
}

// Many calls that end before their deadlines leave no deadline behind them: the next one is
// always a live call's.
TEST_F(MultiplexerTest, EndedCallsLeaveNoDeadlines) {
  for (int i = 0; i < 100; ++i) {
    const int64_t id = call();
    hostReadsAll();
    mux_.turnEnded();
    respond(id);
    mux_.endCall(id);
    now_ += 1ms;
  }
  EXPECT_EQ(mux_.nextDeadline(), std::nullopt);
  const int64_t live = call();
  hostReadsAll();
  EXPECT_EQ(mux_.nextDeadline(), now_ + 30s);
  mux_.endCall(live);
  EXPECT_EQ(mux_.nextDeadline(), std::nullopt);
}
