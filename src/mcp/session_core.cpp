// The session core of the HTTP transports: streams, room for answers, the session's life.
#include "mcp/session_core.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "support/log.hpp"
#include "support/memory.hpp"
#include "support/spawn.hpp"

namespace kmcp::mcp {

namespace asio = boost::asio;

namespace {

// The engine's way to stream 0; holds the session weakly (the session holds the engine's).
class MainStreamOutlet final : public Outlet {
 public:
  explicit MainStreamOutlet(std::weak_ptr<SessionCore> s) : session_(std::move(s)) {}
  // A message sent after the session is gone or closed is dropped silently; the sender gets no
  // error.
  void send(std::string message) override {
    std::shared_ptr<SessionCore> s = session_.lock();
    if (!s || s->closed()) return;
    s->mainStream()->post(std::move(message));
  }

 private:
  std::weak_ptr<SessionCore> session_;
};

// The parameters are taken by value so that the coroutine's frame owns them: session and stream
// stay alive until the engine's turn ends, even if the session drops the stream meanwhile.
asio::awaitable<void> deliver(std::shared_ptr<SessionCore> session,
                              std::shared_ptr<EventStream> stream, Message message,
                              bool holdsRoom) {
  // However the engine's turn ends (a handler that throws included), the stream gets its answer
  // or is told none will come: it must not wait for one that never does.
  std::optional<std::string> reply;
  // The guard is declared after `reply`, so it is destroyed first and still finds the reply to
  // move from.
  async::ScopeGuard answer([&] {
    if (stream) stream->answered(std::move(reply), holdsRoom);
  });
  // A local copy, because close() resets the session's own pointer while receive() may be
  // suspended. A session closed before its turn has no engine: the reply stays empty and the
  // stream hears nullopt.
  SessionPtr engine = session->engine();
  if (engine) reply = co_await engine->receive(std::move(message));
}

}  // namespace

// ---- HistoryBudget ----

void HistoryBudget::add(const std::shared_ptr<EventStream>& stream, int64_t index,
                        std::size_t bytes) {
  bytes_ += bytes;
  ++events_;
  // The purge below runs only when many records are stale: with 10 kept events it waits for more
  // than 84 records, so its full scan is spread over many additions.
  records_.push_back({stream, index});
  // Records of events that went otherwise (written out of a stream's history, let go with their
  // stream) pile up behind an old one that stays: they go once they outnumber the kept events.
  if (records_.size() > 2 * events_ + 64) {
    std::erase_if(records_, [this](const Record& r) { return !held(r); });
  }
}

// Only the totals change here; the matching records stay in the queue until add() purges them or
// trim() meets them. The clamping keeps the unsigned totals from wrapping below zero.
void HistoryBudget::remove(std::size_t bytes, std::size_t events) {
  bytes_ -= std::min(bytes, bytes_);
  events_ -= std::min(events, events_);
}

bool HistoryBudget::held(const Record& r) const {
  const std::shared_ptr<EventStream> s = r.stream.lock();
  return s && s->inHistory_ && r.index >= s->firstIndex_;
}

// The total falls indirectly: dropKept() pops events, and popFront() reports them through the
// session to remove(). A stale record is discarded without lowering it. With a limit of 1000, a
// cost of 128 and three events of 300 bytes, the total is 1284; dropping one leaves 856 and ends
// the loop.
void HistoryBudget::trim() {
  while (bytes() > limit_ && !records_.empty()) {
    const Record r = std::move(records_.front());
    records_.pop_front();
    if (const std::shared_ptr<EventStream> s = r.stream.lock(); s && s->inHistory_) {
      s->dropKept(r.index);
    }
  }
}

// ---- EventStream ----

EventStream::EventStream(asio::any_io_executor executor, int64_t id, StreamPolicy policy,
                         std::size_t answersOwed, std::weak_ptr<SessionCore> session)
    : id_(id),
      policy_(policy),
      session_(std::move(session)),
      owed_(answersOwed),
      changed_(executor),
      room_(executor) {
  // A stream made with answers owed makes its session Busy at once, before any of them is
  // accepted.
  noteOwing();
}

// Waiters check again in a loop because one release() wakes them all: with a limit of 2, two
// callers may wake for a single free place, and the second must go on waiting.
asio::awaitable<bool> EventStream::accept() {
  // The stream may be dropped by its session while this waits; the wait keeps it alive.
  auto self = shared_from_this();
  while (!closed_ && unwritten_ >= policy_.answerLimit) co_await room_.wait();
  if (closed_) co_return false;
  ++unwritten_;
  noteOwing();
  co_return true;
}

// `owed_` falls before the reply is queued, so a reader woken by push() already sees the right
// result from complete() and lastEvent(). The room taken by accept() stays taken while the reply
// is queued, which keeps the stream owing.
void EventStream::answered(std::optional<std::string> reply, bool holdsRoom) {
  if (holdsRoom && owed_ > 0) --owed_;
  if (reply && !closed_) {
    push(std::move(*reply), holdsRoom);  // owed until a reader has written it
  } else {
    if (holdsRoom) release();
    changed_.notifyAll();  // one answer fewer owed: the stream may be complete
  }
  noteOwing();
}

void EventStream::post(std::string message) {
  if (!closed_) push(std::move(message), false);
}

// The flag is set before the waiters are woken, since they test it on waking. The counts of owed
// and unwritten answers are left as they are; owes() turns false through the flag alone.
void EventStream::close() {
  if (closed_) return;
  closed_ = true;
  noteOwing();
  changed_.notifyAll();
  room_.notifyAll();
}

// The event is first counted as unsent; without a reader, keep() moves it to the kept bytes
// immediately. The budgets may then drop even this new event if it alone exceeds them.
void EventStream::push(std::string data, bool holdsRoom) {
  const std::size_t bytes = data.size();
  events_.push_back({std::move(data), holdsRoom});
  unsentBytes_ += bytes;
  if (std::shared_ptr<SessionCore> s = session_.lock()) s->noteMessage(bytes);
  if (!reading()) keep(endIndex());  // nobody to send it to: kept for resumption at once
  // A stream that may drop unwritten events sheds its excess first, so checkUnsent() measures only
  // what is still held.
  trim();
  checkUnsent();
  changed_.notifyAll();
}

// Moves the boundary between kept and unsent events forward, never back; an `end` already passed
// changes nothing. With firstIndex_ 5, keptEnd_ 7 and `end` 9, the entries at positions 2 and 3
// change sides.
void EventStream::keep(int64_t end) {
  std::shared_ptr<SessionCore> s = inHistory_ ? session_.lock() : nullptr;
  std::shared_ptr<EventStream> self = s ? shared_from_this() : nullptr;
  bool added = false;
  for (; keptEnd_ < end; ++keptEnd_) {
    const std::size_t bytes = events_[static_cast<std::size_t>(keptEnd_ - firstIndex_)].data.size();
    unsentBytes_ -= bytes;
    keptBytes_ += bytes;
    if (s) s->kept(self, keptEnd_, bytes);
    added = true;
  }
  // Trimming waits until the loop is done, because it can pop events of this very stream and shift
  // the positions the loop computes.
  if (s && added) s->trimHistory();
}

// Requires at least one event. If the front is unsent, keptEnd_ equals firstIndex_ and both
// advance together, so keptEnd_ never falls behind firstIndex_.
void EventStream::popFront() {
  const std::size_t bytes = events_.front().data.size();
  if (firstIndex_ < keptEnd_) {
    keptBytes_ -= bytes;
    if (inHistory_) {
      if (std::shared_ptr<SessionCore> s = session_.lock()) s->unkept(bytes, 1);
    }
  } else {
    unsentBytes_ -= bytes;
    ++keptEnd_;  // it goes unsent: the kept events stay the oldest
  }
  events_.pop_front();
  ++firstIndex_;
  if (std::shared_ptr<SessionCore> s = session_.lock()) s->noteMessage(bytes);
}

// Stops at keptEnd_, so events still held for a reader are out of the budget's reach. Whether the
// event holds room must be read before popFront() destroys the entry.
void EventStream::dropKept(int64_t index) {
  bool dropped = false;
  while (firstIndex_ <= index && firstIndex_ < keptEnd_) {
    // An answer not written yet is owed no more: its room goes with it.
    const bool heldRoom = events_.front().holdsRoom && firstIndex_ >= nextUnwritten_;
    popFront();
    if (heldRoom) release();
    dropped = true;
  }
  // A reader waiting at a dropped event has to look again: it may now have nothing left to write.
  if (dropped) changed_.notifyAll();
}

// The first unsent event counts as the one being written and is exempt, so one large event alone
// never cuts a reader off. With a limit of 100 and unsent events of 500, 60 and 50 bytes, 110
// bytes lie behind the first: the reader is cut and the callback gets 610.
void EventStream::checkUnsent() {
  if (!reading() || keptEnd_ >= endIndex()) return;
  const std::size_t writing = events_[static_cast<std::size_t>(keptEnd_ - firstIndex_)].data.size();
  if (unsentBytes_ - writing <= policy_.unsentLimit) return;
  // Saved now, because keep() brings unsentBytes_ down to zero.
  const std::size_t unsent = unsentBytes_;
  cut_ = true;
  keep(endIndex());
  changed_.notifyAll();
  // The callback is taken out of the member before it runs, so it fires once and survives a
  // detach() made from inside it, which clears the member.
  if (onCut_) std::exchange(onCut_, nullptr)(unsent);
}

// The flag goes first and makes a second call harmless: close() and drop() both come here.
// Afterwards keep() and popFront() no longer report to the budgets, so nothing is subtracted
// twice.
void EventStream::leaveHistory() {
  if (!inHistory_) return;
  inHistory_ = false;
  if (std::shared_ptr<SessionCore> s = session_.lock()) {
    s->unkept(keptBytes_, static_cast<std::size_t>(keptEnd_ - firstIndex_));
    s->noteMessage(keptBytes_ + unsentBytes_);  // freed once the last holder lets go
  }
}

void EventStream::release() {
  if (unwritten_ > 0) --unwritten_;
  noteOwing();
  room_.notifyAll();
}

// Reports changes only, so the session counts each owing stream once however often this is called.
// A dropped stream reports false even with an answer still in flight.
void EventStream::noteOwing() {
  const bool owing = owes() && !dropped_;
  if (owing == owing_) return;
  owing_ = owing;
  if (std::shared_ptr<SessionCore> s = session_.lock()) s->streamOwing(owing);
}

// Unless unwritten events may go, the history bound yields to them: with history 2, events 0 to 4
// and nextUnwritten_ 2, events 0 and 1 go and three stay.
void EventStream::trim() {
  while (events_.size() > policy_.history &&
         (policy_.dropsUnwritten || firstIndex_ < nextUnwritten_)) {
    popFront();
  }
}

// Events kept before the reader came stay kept, so a backlog it has to replay does not count
// against its unsent limit. A `from` older than the first event held is corrected by unread().
std::optional<EventStream::Reader> EventStream::attach(std::optional<int64_t> from) {
  if (attached_) return std::nullopt;
  attached_ = true;
  if (std::shared_ptr<SessionCore> s = session_.lock()) s->streamAttached();
  return Reader(shared_from_this(), from.value_or(nextUnwritten_));
}

void EventStream::detach() {
  attached_ = false;
  cut_ = false;
  onCut_ = nullptr;
  keep(endIndex());  // what the reader left is kept for the next one
  if (std::shared_ptr<SessionCore> s = session_.lock()) s->streamDetached();
}

// The stream read so far is detached before the new one is taken. The moved-from reader is left
// with no stream, so its destructor detaches nothing.
EventStream::Reader& EventStream::Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    if (stream_) stream_->detach();
    stream_ = std::move(other.stream_);
    cursor_ = other.cursor_;
  }
  return *this;
}

EventStream::Reader::~Reader() {
  if (stream_) stream_->detach();
}

// Does not advance the cursor: the same event is returned until written() is called, unless it is
// dropped meanwhile.
std::optional<EventStream::Unread> EventStream::Reader::unread() {
  EventStream& s = *stream_;
  if (cursor_ < s.firstIndex_) cursor_ = s.firstIndex_;  // older events are gone
  if (cursor_ >= s.endIndex()) return std::nullopt;
  return Unread{cursor_, &s.events_[static_cast<std::size_t>(cursor_ - s.firstIndex_)].data};
}

// The event may have been dropped while it was being written; then dropKept() has already freed
// its room and there is no entry to look at. A replay only moves the cursor: from 3 to 4 while
// nextUnwritten_ is 6, nothing else changes.
void EventStream::Reader::written() {
  EventStream& s = *stream_;
  const int64_t index = cursor_++;
  if (cursor_ <= s.nextUnwritten_) return;  // a replay: written before
  const Entry* entry = index >= s.firstIndex_
                           ? &s.events_[static_cast<std::size_t>(index - s.firstIndex_)]
                           : nullptr;
  const bool heldRoom = entry != nullptr && entry->holdsRoom;
  if (entry != nullptr) {
    if (std::shared_ptr<SessionCore> session = s.session_.lock())
      session->noteMessage(entry->data.size());
  }
  // This must precede keep(): the budgets may drop this very event there, and dropKept() would
  // free its room a second time if it still looked unwritten.
  s.nextUnwritten_ = cursor_;
  if (heldRoom) s.release();
  s.keep(s.nextUnwritten_);  // written: kept for resumption from now on
  s.trim();
}

bool EventStream::Reader::complete() const {
  const EventStream& s = *stream_;
  return s.policy_.endsWhenAnswered && s.owed_ == 0 && cursor_ >= s.endIndex();
}

bool EventStream::Reader::lastEvent() const {
  const EventStream& s = *stream_;
  return s.policy_.endsWhenAnswered && s.owed_ == 0 && cursor_ + 1 == s.endIndex();
}

// ---- SessionCore ----

SessionCore::SessionCore(asio::any_io_executor executor, std::string id, std::string logTag)
    : executor_(std::move(executor)),
      id_(std::move(id)),
      logTag_(std::move(logTag)),
      deliveryFailed_(
          std::make_shared<const std::string>(log::tagged(logTag_, "Session delivery failed"))),
      lastActivity_(std::chrono::steady_clock::now()) {}

// The main stream is made after the session because it needs a weak pointer to it, which does not
// exist yet inside the constructor.
std::shared_ptr<SessionCore> SessionCore::create(asio::any_io_executor executor, std::string id,
                                                 StreamPolicy mainPolicy, std::string logTag) {
  std::shared_ptr<SessionCore> s(new SessionCore(executor, std::move(id), std::move(logTag)));
  s->main_ = std::make_shared<EventStream>(std::move(executor), 0, mainPolicy, 0, s);
  s->streams_[0] = s->main_;
  return s;
}

void SessionCore::connect(Server& server) {
  engine_ = server.connect(std::make_shared<MainStreamOutlet>(weak_from_this()), id_);
}

std::shared_ptr<EventStream> SessionCore::stream(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// In a closed session the new stream is returned closed, so accept() on it gives false.
std::shared_ptr<EventStream> SessionCore::openStream(StreamPolicy policy, std::size_t answersOwed,
                                                     std::size_t maxStreams) {
  auto stream = std::make_shared<EventStream>(executor_, nextStreamId_++, policy, answersOwed,
                                              weak_from_this());
  if (closed()) {
    stream->close();
    stream->leaveHistory();  // a closed session keeps nothing
  }
  // The count includes stream 0 and is taken before the new stream joins: with a maximum of 4,
  // streams 0 to 4 make five, one is dropped and the new one restores five. If none qualifies, the
  // map grows. Ids ascend in the map, so the first match is the oldest.
  if (streams_.size() > maxStreams) {
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      if (it->first != 0 && !it->second->attached() && it->second->owed() == 0) {
        dropStream(it);
        // dropStream() erased the entry, so the iterator must not be advanced.
        break;
      }
    }
  }
  streams_[stream->id()] = stream;
  return stream;
}

void SessionCore::forget(int64_t streamId) {
  if (streamId == 0) return;
  if (auto it = streams_.find(streamId); it != streams_.end()) dropStream(it);
}

// The local pointer keeps the stream alive past the erase. `dropped_` is set before noteOwing(),
// which then withdraws the stream from the session's count; a reader or a delivery may go on
// holding the stream.
void SessionCore::dropStream(std::map<int64_t, std::shared_ptr<EventStream>>::iterator it) {
  const std::shared_ptr<EventStream> stream = std::move(it->second);
  streams_.erase(it);
  stream->dropped_ = true;
  stream->leaveHistory();
  stream->noteOwing();
}

void SessionCore::handOver(std::shared_ptr<EventStream> stream, Message message, bool holdsRoom) {
  std::shared_ptr<SessionCore> self = shared_from_this();
  async::spawn(executor_,
               deliver(std::move(self), std::move(stream), std::move(message), holdsRoom),
               deliveryFailed_);
}

void SessionCore::streamAttached() {
  ++readers_;
  touch();
}

void SessionCore::streamDetached() {
  if (readers_ > 0) --readers_;
  touch();
}

void SessionCore::streamOwing(bool owing) {
  if (owing) {
    ++owingStreams_;
  } else if (owingStreams_ > 0) {
    --owingStreams_;
  }
  touch();
}

void SessionCore::kept(const std::shared_ptr<EventStream>& stream, int64_t index,
                       std::size_t bytes) {
  history_.add(stream, index, bytes);
  if (table_ != nullptr) table_->history_.add(stream, index, bytes);
}

void SessionCore::unkept(std::size_t bytes, std::size_t events) {
  history_.remove(bytes, events);
  if (table_ != nullptr) table_->history_.remove(bytes, events);
}

// The session's own bound goes first: what it drops also leaves the table's total, which may spare
// the events of other sessions.
void SessionCore::trimHistory() {
  history_.trim();
  if (table_ != nullptr) table_->history_.trim();
}

void SessionCore::noteMessage(std::size_t bytes) { memory::noteSent(executor_, bytes); }

// The state is settled before the table is told, because noteActivity() reads idle() to list or
// unlist the session. Closed is final: late calls from streams cannot revive it.
void SessionCore::touch() {
  if (state_ != SessionState::Closed) {
    state_ = readers_ == 0 && owingStreams_ == 0 ? SessionState::Idle : SessionState::Busy;
  }
  if (table_ != nullptr) {
    table_->noteActivity(*this);
  } else {
    lastActivity_ = std::chrono::steady_clock::now();
  }
}

void SessionCore::close() {
  if (state_ == SessionState::Closed) return;
  // The table may hold the last reference: the session outlives its own close.
  auto self = shared_from_this();
  // Set before anything else, so a nested close() returns at once.
  state_ = SessionState::Closed;
  // The kept bytes are given back while `table_` is still set; drop() clears it, and the table's
  // budget could not be reached afterwards.
  for (auto& [id, s] : streams_) s->leaveHistory();
  if (table_ != nullptr) table_->drop(*this);
  if (engine_) engine_->close();
  engine_.reset();
  for (auto& [id, s] : streams_) s->close();
}

// ---- SessionTable ----

SessionTable::SessionTable(SessionLimits limits)
    : limits_(std::move(limits)), history_(limits_.historyBytes, limits_.keptEventCost) {}

// Sessions hold a plain pointer to the table, and one held elsewhere may outlive it; endAll()
// clears that pointer in each.
SessionTable::~SessionTable() { endAll(); }

std::chrono::steady_clock::time_point SessionTable::now() const {
  return limits_.clock ? limits_.clock() : std::chrono::steady_clock::now();
}

// Starts from the beginning each time, since drop() erases the entry. The local reference keeps
// the session alive for close(), which finds no table and does not drop it again.
void SessionTable::endAll() {
  while (!sessions_.empty()) {
    std::shared_ptr<SessionCore> s = sessions_.begin()->second;
    drop(*s);
    s->close();
  }
}

std::shared_ptr<SessionCore> SessionTable::find(std::string_view id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Closing the idle session removes it from both the map and the idle list through drop(). No place
// is reserved for the newcomer; the count rises only in add().
bool SessionTable::admit() {
  if (sessions_.size() < limits_.maxSessions) return true;
  if (idle_.empty()) return false;
  std::shared_ptr<SessionCore> longestIdle = idle_.front()->shared_from_this();
  longestIdle->close();
  return true;
}

// A session already closed or in a table is ignored. The deadline list must exist before
// noteActivity() uses it. A new session starts Idle, so one that is never used also runs into its
// timeout.
void SessionTable::add(std::shared_ptr<SessionCore> session) {
  if (session->closed() || session->table_ != nullptr) return;
  if (!idleDeadlines_) idleDeadlines_.emplace(session->executor_, limits_.idleTimeout);
  session->table_ = this;
  session->history_.setLimit(limits_.sessionHistoryBytes, limits_.keptEventCost);
  SessionCore& s = *session;
  std::string id = session->id();
  sessions_[std::move(id)] = std::move(session);
  noteActivity(s);
}

void SessionTable::end(std::shared_ptr<SessionCore> session) { session->close(); }

// Splicing moves list nodes without invalidating iterators, so `idlePlace_` stays usable. The
// three cases are a session already listed, one returning with its spare node, and one idle for
// the first time.
void SessionTable::noteActivity(SessionCore& s) {
  s.lastActivity_ = now();
  if (!s.idle()) {
    unlist(s);
    return;
  }
  if (s.idlePlace_) {
    idle_.splice(idle_.end(), idle_, *s.idlePlace_);
  } else if (!s.idleNode_.empty()) {
    idle_.splice(idle_.end(), s.idleNode_, s.idleNode_.begin());
    s.idlePlace_ = std::prev(idle_.end());
  } else {
    s.idlePlace_ = idle_.insert(idle_.end(), &s);
  }
  // Its idle time starts again. Every session due by then ends (the clock may be the test's).
  s.idleDeadline_.reset();
  s.idleDeadline_.emplace(*idleDeadlines_, [this] { sweep(); });
}

void SessionTable::unlist(SessionCore& s) {
  if (!s.idlePlace_) return;
  // The node waits with the session for its next idle time, rather than being made anew.
  s.idleNode_.splice(s.idleNode_.end(), idle_, *s.idlePlace_);
  s.idlePlace_.reset();
  s.idleDeadline_.reset();
}

// The caller must hold a reference, as the erase may release the table's last one. Unlisting comes
// earlier so that the idle list never points to a destroyed session.
void SessionTable::drop(SessionCore& s) {
  for (auto& [id, stream] : s.streams_) stream->leaveHistory();
  unlist(s);
  s.table_ = nullptr;
  sessions_.erase(s.id());
}

// Idle sessions are ordered by last activity, so the first one not yet due ends the search. With a
// timeout of 30 minutes and idle times of 40, 30 and 25, the first two end and the third stays.
// Each close() takes its session off the front, which moves the loop on.
void SessionTable::sweep() {
  const auto at = now();
  while (!idle_.empty() && at - idle_.front()->lastActivity_ >= limits_.idleTimeout) {
    std::shared_ptr<SessionCore> expired = idle_.front()->shared_from_this();
    expired->close();
  }
}

}  // namespace kmcp::mcp
