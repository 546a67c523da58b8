// The bridge's bookkeeping with no I/O: request ids, the calls and tasks that wait, the outbox of
// frames to the host and when it leaves, the deadlines, and what fails when a write fails or the
// connection is lost.
//
// The connection loop (uds_client) drives it with plain calls: a frame queued, bytes written, a
// write failed, a frame read, time passed, the connection lost. Each returns what the loop must
// do next (begin a write, end the loop turn), and the outcome of a call or a task reaches its
// waiter through the sink it registered.
//
// A call's life
// -------------
//   startCall() --queue()--> queued --takeBatch()--> writing --written()--> sent
//   sent --frameRead(its response)--> answered (the entry stays until endCall(), so a second
//        response is reported as a duplicate)
//   sent --response limit after the frame's last byte was written--> timed out
//   queued --writeFailed() / connectionLost()--> unsent
//   writing --writeFailed()--> unsent (its frame did not leave whole)
//   any --endCall()--> gone: a frame that has not begun to leave never does
//
// The response deadline starts when the frame's last byte is written, not when it is queued: a
// large frame, or one behind it, waits for a slow host as long as the host takes to read it.
// Ids run 1, 2, 3, ... for the life of the multiplexer, across connections.
//
// A task's life: startTask() registers its id before the submission is sent (a completion that
// overtakes the acknowledgement is kept); submitted() starts its deadline; the first completion
// for its id is delivered, later ones are reported; endTask() removes the id's entry (whichever
// submission it holds, as a second submission under the same id replaced the first).
//
// Concurrency contract: not thread-safe; one thread (the loop's) makes every call. Sinks run
// inside the call that ended the wait and must not call back into the multiplexer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/frame.hpp"
#include "bridge/types.hpp"
#include "support/result.hpp"

namespace kmcp::bridge {

class Multiplexer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    Clock::duration response = std::chrono::seconds(30);  // from the end of the frame's send
    Clock::duration task = std::chrono::seconds(300);     // from the acknowledgement
  };

  // How a call's wait ended.
  struct CallOutcome {
    enum class Kind { Answered, Unsent, TimedOut };
    Kind kind = Kind::Answered;
    JSONRPCResponse response;  // Answered
    std::string error;         // Unsent: why its frame did not leave
  };
  using CallSink = std::function<void(CallOutcome)>;
  // A task's completion, or nullopt when its time ran out.
  using TaskSink = std::function<void(std::optional<ScriptTaskResponse>)>;

  // A request's frame on its way to the host.
  struct OutFrame {
    FrameHeader header;
    std::string body;
    int64_t id = 0;
  };

  // What the loop does after queue().
  enum class Flush {
    Later,            // a write is under way or the turn's end will write it
    NowAndAtTurnEnd,  // write takeBatch() now, and call turnEnded() at the end of this loop turn
  };

  Multiplexer();
  explicit Multiplexer(Limits limits);
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  // ---- calls

  // Takes the next request id and registers the call's sink.
  int64_t startCall(CallSink sink);
  // Queues the call's request body. The first frame of a loop turn is written at once; frames
  // queued later in the turn leave together at its end, so a burst of calls wakes the host
  // once. Fails for a body the frame header cannot hold (nothing is queued then).
  Result<Flush> queue(int64_t id, std::string body);
  // The caller is done with the call.
  void endCall(int64_t id);

  // ---- tasks

  // Registers a submission under `taskId`, replacing an entry with the same id; returns its key.
  uint64_t startTask(std::string taskId, TaskSink sink);
  // The submission was acknowledged: its completion deadline starts at `now`.
  void submitted(uint64_t task, Clock::time_point now);
  void endTask(uint64_t task);

  // ---- the writer

  // The loop turn that queued a frame has ended: true when the outbox must be written now.
  bool turnEnded();
  // The frames to write now, in order, leaving out those whose calls have ended. Until
  // written() completes them or the write fails, later frames wait behind them.
  std::vector<OutFrame> takeBatch();
  // A batch written whole, handed back so that the next one reuses its room.
  void batchDone(std::vector<OutFrame> batch);
  // `n` more bytes of the batch reached the host at `now`; frames complete by then start their
  // response deadlines. True when the batch is done and more frames wait to be written.
  bool written(std::size_t n, Clock::time_point now);
  // The write failed: every call whose frame has not left whole, in the batch or queued behind
  // it, ends unsent with `why`. After connectionLost(), only the batch's calls end, with the
  // loss's reason; frames queued since wait for the next connection.
  void writeFailed(const std::string& why);
  bool writing() const { return writing_; }

  // ---- the reader

  // One frame's body from the host: a response, a task completion, or something logged and
  // skipped.
  void frameRead(std::string_view body);
  // The connection can no longer be read. Calls and tasks whose requests reached the host keep
  // waiting (an answer may still come on the next connection); calls whose frames wait in the
  // outbox end unsent with `why`. A write under way still ends with written() or writeFailed()
  // (the connection's closing cuts it short): the host may have read its frames before the loss
  // was seen. Frames queued meanwhile wait behind it, for the next connection.
  void connectionLost(const std::string& why);

  // ---- time

  // The earliest deadline still to come (calls sent, tasks acknowledged), if any.
  std::optional<Clock::time_point> nextDeadline() const;
  // Ends every wait whose deadline is at or before `now`. Time never goes back between calls.
  void timePassed(Clock::time_point now);

  // ---- state, for the loop and tests

  std::size_t pendingCalls() const { return calls_.size(); }
  std::size_t pendingTasks() const { return tasks_.size(); }
  std::size_t queuedFrames() const { return outbox_.size(); }

 private:
  enum class CallState { Registered, Queued, Writing, Sent, Answered };
  struct Call {
    CallSink sink;
    CallState state = CallState::Registered;
    Clock::time_point deadline{};
  };
  struct TaskWait {
    std::string taskId;
    TaskSink sink;
    bool delivered = false;
    std::optional<Clock::time_point> deadline{};
  };
  struct Deadline {
    Clock::time_point when;
    uint64_t key;  // a request id, or a task key
  };
  // A frame of the batch being written: its call and its length.
  struct InFlight {
    int64_t id;
    std::size_t size;
  };

  void handleResponse(JSONRPCResponse response);
  void handleTaskCompleted(boost::json::object message);
  void endUnsent(int64_t id, const std::string& why);
  void eraseTask(uint64_t task);
  bool callDue(const Deadline& d) const;
  bool taskDue(const Deadline& d) const;
  // Drops deadlines at the front whose waits have ended.
  void prune();

  Limits limits_;
  int64_t requestID_ = 0;
  std::unordered_map<int64_t, Call> calls_;
  uint64_t nextTask_ = 0;
  std::unordered_map<uint64_t, TaskWait> taskWaits_;
  // Task id -> its current submission. A key is the text of that submission's TaskWait: an
  // entry goes before the wait whose id it holds.
  std::unordered_map<std::string_view, uint64_t> tasks_;
  // Deadlines of one length each, so each list is in expiry order.
  std::deque<Deadline> callDeadlines_;
  std::deque<Deadline> taskDeadlines_;
  std::vector<OutFrame> outbox_;
  std::vector<OutFrame> spareBatch_;  // empty; its room serves the next batch
  std::vector<InFlight> inFlight_;
  std::size_t inFlightDone_ = 0;  // frames of the batch written whole
  std::size_t partWritten_ = 0;   // bytes written of the frame after them
  bool writing_ = false;
  std::optional<std::string> lostUnderWrite_;  // why the connection of the write went
  bool turnOpen_ = false;                      // the turn that queued the first frame has not ended
};

}  // namespace kmcp::bridge
