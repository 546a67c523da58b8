// The bridge's bookkeeping: ids, waiting calls and tasks, the outbox and the deadlines.
#include "bridge/multiplexer.hpp"

#include <utility>
#include <variant>

#include "bridge/dispatch.hpp"
#include "support/log.hpp"

namespace kmcp::bridge {

Multiplexer::Multiplexer() : Multiplexer(Limits{}) {}

Multiplexer::Multiplexer(Limits limits) : limits_(limits) {}

// The id is incremented before use, so no two calls share one. No deadline runs yet: written()
// starts it once the call's whole frame has gone out.
int64_t Multiplexer::startCall(CallSink sink) {
  const int64_t id = ++requestID_;
  calls_.emplace(id, Call{std::move(sink), CallState::Registered, {}});
  return id;
}

// The result tells the caller when to flush. The first frame queued while no write is under way
// opens a turn and is flushed at once; later ones get Later and go out together, when turnEnded()
// or written() returns true. A body too long for a frame returns before anything changes, so its
// call stays Registered until endCall().
Result<Multiplexer::Flush> Multiplexer::queue(int64_t id, std::string body) {
  auto header = encodeFrameHeader(body.size());
  if (!header) return header.error();
  if (auto it = calls_.find(id); it != calls_.end()) it->second.state = CallState::Queued;
  outbox_.push_back({*header, std::move(body), id});
  if (writing_ || turnOpen_) return Flush::Later;
  turnOpen_ = true;
  return Flush::NowAndAtTurnEnd;
}

// Only the table entry goes. A frame still in the outbox is skipped by takeBatch(), and one being
// written goes out whole, with written() passing over its missing call.
void Multiplexer::endCall(int64_t id) {
  calls_.erase(id);
  prune();
}

// Each submission has its own key, while `tasks_` leads from a task id to the newest one. If "a"
// is submitted as key 1 and again as key 2, a completion for "a" reaches key 2; key 1 stays until
// it times out or is ended.
uint64_t Multiplexer::startTask(std::string taskId, TaskSink sink) {
  const uint64_t key = ++nextTask_;
  tasks_.erase(taskId);  // its key may be the text of the submission it replaces
  // The wait is stored first, because the `tasks_` entry is made from the text in its final place.
  const TaskWait& wait =
      taskWaits_.emplace(key, TaskWait{std::move(taskId), std::move(sink), false, std::nullopt})
          .first->second;
  tasks_.emplace(wait.taskId, key);
  return key;
}

// The time limit counts from here, not from startTask(). A second call for the same task moves the
// deadline, and taskDue() then rejects the older queue entry because its time differs.
void Multiplexer::submitted(uint64_t task, Clock::time_point now) {
  auto it = taskWaits_.find(task);
  if (it == taskWaits_.end()) return;
  it->second.deadline = now + limits_.task;
  taskDeadlines_.push_back({*it->second.deadline, task});
}

void Multiplexer::endTask(uint64_t task) {
  eraseTask(task);
  prune();
}

void Multiplexer::eraseTask(uint64_t task) {
  auto it = taskWaits_.find(task);
  if (it == taskWaits_.end()) return;
  // The id's entry goes, whichever submission it holds now (before the text its key may be).
  tasks_.erase(it->second.taskId);
  taskWaits_.erase(it);
}

// True asks the caller to take another batch for frames queued during the turn. While a write is
// under way the answer is false, since written() reports those frames when it finishes.
bool Multiplexer::turnEnded() {
  turnOpen_ = false;
  return !writing_ && !outbox_.empty();
}

// `inFlight_` lists the batch's frames in the same order, so that written() can turn byte counts
// back into calls. If no frame is still wanted, the batch is empty and `writing_` stays false:
// there is no write to report.
std::vector<Multiplexer::OutFrame> Multiplexer::takeBatch() {
  std::vector<OutFrame> batch = std::exchange(spareBatch_, {});
  batch.reserve(outbox_.size());
  inFlight_.clear();
  inFlightDone_ = 0;
  partWritten_ = 0;
  for (OutFrame& f : outbox_) {
    auto it = calls_.find(f.id);
    // A call that ended (its caller gave up) or was answered early sends nothing.
    if (it == calls_.end() || it->second.state != CallState::Queued) continue;
    it->second.state = CallState::Writing;
    inFlight_.push_back({f.id, f.header.size() + f.body.size()});
    batch.push_back(std::move(f));
  }
  outbox_.clear();
  writing_ = !batch.empty();
  return batch;
}

void Multiplexer::batchDone(std::vector<OutFrame> batch) {
  batch.clear();  // the bodies go now
  // A few frames' room is kept; the rare long batch gives its room back.
  if (batch.capacity() <= 16) spareBatch_ = std::move(batch);
}

// `n` counts the bytes since the last report and may end anywhere in a frame. With frames of 104
// and 54 bytes, written(120) completes the first and keeps 16 in `partWritten_`; written(38) then
// completes the second. True means the batch is done and more frames wait.
bool Multiplexer::written(std::size_t n, Clock::time_point now) {
  if (!writing_) return false;
  partWritten_ += n;
  while (inFlightDone_ < inFlight_.size() && partWritten_ >= inFlight_[inFlightDone_].size) {
    const InFlight& f = inFlight_[inFlightDone_++];
    partWritten_ -= f.size;
    auto it = calls_.find(f.id);
    // A call answered or ended during the write gets no deadline.
    if (it == calls_.end() || it->second.state != CallState::Writing) continue;
    it->second.state = CallState::Sent;
    it->second.deadline = now + limits_.response;
    // Entries share one limit and are added as time passes, so the front is the earliest;
    // nextDeadline() and timePassed() rely on that order.
    callDeadlines_.push_back({it->second.deadline, static_cast<uint64_t>(f.id)});
  }
  if (inFlightDone_ < inFlight_.size()) return false;
  writing_ = false;
  lostUnderWrite_.reset();
  inFlight_.clear();
  return !outbox_.empty();
}

// Frames already written whole are left to their answer or deadline. The rest end as Unsent, with
// the reason connectionLost() noted if the loss was seen first.
void Multiplexer::writeFailed(const std::string& why) {
  for (std::size_t i = inFlightDone_; i < inFlight_.size(); ++i)
    endUnsent(inFlight_[i].id, lostUnderWrite_ ? *lostUnderWrite_ : why);
  // Frames queued since the connection was lost are the next connection's.
  if (!lostUnderWrite_) {
    for (const OutFrame& f : outbox_) endUnsent(f.id, why);
    outbox_.clear();
  }
  inFlight_.clear();
  writing_ = false;
  lostUnderWrite_.reset();
}

// `writing_` stays set, so frames queued for the next connection wait until written() or
// writeFailed() closes the old write.
void Multiplexer::connectionLost(const std::string& why) {
  for (const OutFrame& f : outbox_) endUnsent(f.id, why);
  outbox_.clear();
  turnOpen_ = false;
  // The write under way may have reached the host before the loss was seen: it still reports.
  if (writing_) lostUnderWrite_ = why;
}

// Calls already answered or fully sent are left alone. The entry is erased before the sink runs,
// so the sink finds the call gone.
void Multiplexer::endUnsent(int64_t id, const std::string& why) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  if (it->second.state != CallState::Queued && it->second.state != CallState::Writing) return;
  CallSink sink = std::move(it->second.sink);
  calls_.erase(it);
  sink(CallOutcome{CallOutcome::Kind::Unsent, {}, why});
}

void Multiplexer::frameRead(std::string_view body) {
  Routed r = sortMessage(body);
  switch (r.kind) {
    case Routed::Kind::Ignored:
      return;
    case Routed::Kind::Unparsable:
      log::line("[UDS] Failed to parse message: " + r.error);
      return;
    case Routed::Kind::UnparsableResponse:
      log::line("[UDS] Failed to parse response: " + r.error);
      return;
    case Routed::Kind::TaskCompleted:
      handleTaskCompleted(std::move(r.message));
      return;
    case Routed::Kind::Response:
      handleResponse(std::move(r.response));
      return;
  }
}

// An answered call stays in the table until endCall(), which is how a second response is told
// apart from one with an unknown id.
void Multiplexer::handleResponse(JSONRPCResponse response) {
  const auto id = requestIDOf(response.ID);
  if (const auto* type = std::get_if<std::string>(&id)) {
    log::line("[UDS] Invalid response ID type: " + *type);
    return;
  }
  const int64_t requestId = std::get<int64_t>(id);
  const auto it = calls_.find(requestId);
  if (it == calls_.end()) {
    log::line("[UDS] No pending request found for ID: " + std::to_string(requestId));
    return;
  }
  if (it->second.state == CallState::Answered) {
    log::line("[UDS] Failed to deliver response for request: " + std::to_string(requestId) +
              " (channel full or closed)");
    return;
  }
  // Answered before its frame left (a host that guessed the id): the frame stays unsent.
  it->second.state = CallState::Answered;
  it->second.sink(CallOutcome{CallOutcome::Kind::Answered, std::move(response), {}});
}

void Multiplexer::handleTaskCompleted(boost::json::object message) {
  auto completion = readCompletion(std::move(message));
  if (!completion) {
    log::line(completion.error().message);
    return;
  }
  const std::string id = completion->ID;  // a copy: the completion is handed on below
  log::line(
      {"[UDS] Received completion notification for task: ", id, ", status: ", completion->Status});
  const auto entry = tasks_.find(id);
  if (entry == tasks_.end()) {
    log::line("[UDS] No pending task found for ID: " + id);
    return;
  }
  // The lookup cannot miss: eraseTask() removes the id's entry together with the wait.
  TaskWait& wait = taskWaits_.at(entry->second);
  if (wait.delivered) {
    log::line("[UDS] Failed to deliver notification for task: " + id + " (channel full or closed)");
    return;
  }
  // From here taskDue() is false for this task, so its deadline no longer fires and a second
  // completion is refused.
  wait.delivered = true;
  wait.sink(std::move(*completion));
  log::line({"[UDS] Notification delivered for task: ", id});
}

// Queue entries are not removed when a call ends or is answered. Comparing state and time here is
// what tells a live entry from a stale one.
bool Multiplexer::callDue(const Deadline& d) const {
  auto it = calls_.find(static_cast<int64_t>(d.key));
  return it != calls_.end() && it->second.state == CallState::Sent && it->second.deadline == d.when;
}

bool Multiplexer::taskDue(const Deadline& d) const {
  auto it = taskWaits_.find(d.key);
  return it != taskWaits_.end() && !it->second.delivered && it->second.deadline == d.when;
}

// Only the fronts are cleared; a stale entry behind a live one waits until it gets there.
void Multiplexer::prune() {
  while (!callDeadlines_.empty() && !callDue(callDeadlines_.front())) callDeadlines_.pop_front();
  while (!taskDeadlines_.empty() && !taskDue(taskDeadlines_.front())) taskDeadlines_.pop_front();
}

// A front gone stale since the last prune() can make this earlier than needed; timePassed() then
// just drops it.
std::optional<Multiplexer::Clock::time_point> Multiplexer::nextDeadline() const {
  std::optional<Clock::time_point> next;
  if (!callDeadlines_.empty()) next = callDeadlines_.front().when;
  if (!taskDeadlines_.empty() && (!next || taskDeadlines_.front().when < *next))
    next = taskDeadlines_.front().when;
  return next;
}

void Multiplexer::timePassed(Clock::time_point now) {
  prune();
  while (!callDeadlines_.empty() && callDeadlines_.front().when <= now) {
    const Deadline d = callDeadlines_.front();
    callDeadlines_.pop_front();
    // prune() vouched only for the front, so entries behind it are checked as they come up.
    if (!callDue(d)) continue;
    // Gone from the table at once: a response after the time-out finds no request.
    auto it = calls_.find(static_cast<int64_t>(d.key));
    CallSink sink = std::move(it->second.sink);
    calls_.erase(it);
    sink(CallOutcome{CallOutcome::Kind::TimedOut, {}, {}});
  }
  while (!taskDeadlines_.empty() && taskDeadlines_.front().when <= now) {
    const Deadline d = taskDeadlines_.front();
    taskDeadlines_.pop_front();
    if (!taskDue(d)) continue;
    // The sink is moved out first because eraseTask() destroys the wait that holds it. It is then
    // called with no completion, which stands for the time-out.
    TaskSink sink = std::move(taskWaits_.at(d.key).sink);
    eraseTask(d.key);
    sink(std::nullopt);
  }
  prune();
}

}  // namespace kmcp::bridge
