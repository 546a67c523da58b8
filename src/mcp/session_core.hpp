// The I/O-free core of a session of the HTTP transports: its event streams, the room for
// answers not yet written, and the session's life, as named states and transitions.
//
// An answer's life on a stream
// ----------------------------
//   free --accept()--> accepted --handOver()--> with the engine --answered(reply)--> queued
//   queued --Reader::written()--> free (the event stays in the history for replay)
//   with the engine --answered(nullopt)--> free (nothing is owed: a notification, a closed
//   session)
//
// A stream holds room for at most `answerLimit` answers at once, so a client that does not read
// its answers holds back its own requests (accept() waits) instead of making the server buffer
// answers without end. Events are numbered from 0 per stream; a stream keeps `history` events
// after they were written so that a reader that lost them can resume.
//
// A stream owes answers while it is open and holds room for one (with the engine, or queued and
// not yet written) or still awaits one from the engine: unwritten() > 0 or owed() > 0. It stops
// owing when its last answer has been written, when the engine owes none after all, or when it
// closes (nothing more is queued or written then).
//
// A stream has at most one reader: attach() gives a Reader (or nothing while another one reads),
// whose cursor walks the events in order; it detaches when it is destroyed. The session counts
// its readers ("has an open stream") and the streams it keeps that owe answers, and notes its
// last activity (a request, a reader coming or going, a stream starting or ceasing to owe), so
// a bound on sessions can tell which are idle.
//
// Bytes held
// ----------
// An event is held either for the reader (unsent: its reader has not written it yet) or for
// resumption (kept: written, or queued while nobody reads the stream). Both are bounded in bytes,
// so that a client that does not read, or does not come back, cannot make the server buffer
// without end:
//   unsent: behind the event being written a stream holds at most `unsentLimit` for its reader;
//           past that the reader is cut off as if its client had gone (whenCut() ends its
//           exchange), and what it held is kept for resumption from then on;
//   kept:   a session keeps at most SessionLimits::sessionHistoryBytes, and its table at most
//           SessionLimits::historyBytes over all its sessions; past either, the events that
//           became kept first go first, unwritten answers among them (their room is freed: they
//           are owed no more).
// An event becomes kept when its reader writes it, when it is queued with no reader, or when its
// reader leaves or is cut off, always in the order of the stream: a stream's kept events are its
// oldest.
//
// close() ends the session: the engine session leaves the server, every wait on its streams
// ends, nothing is accepted or queued afterwards, and its table lets go of it.
//
// The table of a transport's sessions is bounded. A session is in one of the states of
// SessionState:
//   Busy --its last reader leaves, or its last owed answer is written or dropped--> Idle
//   Idle --a reader attaches, or a stream starts owing--> Busy
//   Busy, Idle --close() (deleted, ended by the table, its table's end)--> Closed
// An idle session's idle time runs from its last activity, so from the moment it went idle: its
// last reader left, or its last owed answer was written or dropped with its stream
// (openStream()'s bound, forget()).
// Only an idle session is ever ended for the bound: the table's deadlines (one list for the whole
// table) end the sessions idle for `idleTimeout`, as if deleted; at `maxSessions` a new session
// first ends the longest-idle one, and is refused when every session is busy. The table keeps its
// idle sessions in the order they went idle (a session touched moves to the back), so both find
// their session at the front.
//
// Concurrency contract: everything runs on the one thread of the executor the core was made
// with; nothing here does I/O, and the waits are async::Event waits (cancellable, so they compose
// with awaitable operators).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "support/async.hpp"

namespace kmcp::mcp {

class EventStream;
class SessionCore;
class SessionTable;

// What a stream keeps and how much room it has.
struct StreamPolicy {
  // Events kept once written, for a reader that resumes.
  std::size_t history = 0;
  // Past the history the oldest events go even unwritten (messages the server sends on its own,
  // which nobody may be reading); otherwise an event stays until a reader has written it.
  bool dropsUnwritten = false;
  // Answers the stream holds room for at once (accepted and not yet written).
  std::size_t answerLimit = 0;
  // The stream is complete once every answer it owes has been written (one POST's answers).
  bool endsWhenAnswered = false;
  // Bytes its reader may leave unwritten behind the event being written (see "Bytes held").
  std::size_t unsentLimit = SIZE_MAX;
};

// The bytes of events kept for resumption within a bound, and in the order they became kept,
// so that the oldest go first. Each event counts its text and `eventCost` more (what keeping it
// costs besides: its entry, its records here), so that many small events are bounded as well.
// Records of events that went otherwise are dropped lazily.
class HistoryBudget {
 public:
  explicit HistoryBudget(std::size_t limit = SIZE_MAX, std::size_t eventCost = 0)
      : limit_(limit), eventCost_(eventCost) {}
  void setLimit(std::size_t limit, std::size_t eventCost) {
    limit_ = limit;
    eventCost_ = eventCost;
  }
  // The cost of the kept events: their text and eventCost each.
  std::size_t bytes() const { return bytes_ + events_ * eventCost_; }
  // Event `index` of `stream` (`bytes` long) is kept from now on.
  void add(const std::shared_ptr<EventStream>& stream, int64_t index, std::size_t bytes);
  // Kept events that went otherwise (written out of the history, their stream let go).
  void remove(std::size_t bytes, std::size_t events);
  // Drops the oldest kept events while over the bound.
  void trim();

 private:
  struct Record {
    std::weak_ptr<EventStream> stream;
    int64_t index = 0;
  };
  bool held(const Record& r) const;
  std::size_t limit_;
  std::size_t eventCost_;
  std::size_t bytes_ = 0;
  std::size_t events_ = 0;
  std::deque<Record> records_;
};

// One numbered sequence of events of a session.
class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  // `answersOwed`: answers that will come (the requests of one POST); `session` (may be empty)
  // is told when a reader attaches or detaches.
  EventStream(boost::asio::any_io_executor executor, int64_t id, StreamPolicy policy,
              std::size_t answersOwed = 0, std::weak_ptr<SessionCore> session = {});
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  int64_t id() const { return id_; }
  bool closed() const { return closed_; }
  bool attached() const { return attached_; }
  // Answers holding room: accepted and not yet written (nor released without a reply).
  std::size_t unwritten() const { return unwritten_; }
  // Answers still to come from the engine.
  std::size_t owed() const { return owed_; }
  // The stream owes answers: open, with an answer in flight, or queued and not yet written.
  bool owes() const { return !closed_ && (owed_ > 0 || unwritten_ > 0); }
  // The events held are numbered [firstIndex, endIndex).
  int64_t firstIndex() const { return firstIndex_; }
  int64_t endIndex() const { return firstIndex_ + static_cast<int64_t>(events_.size()); }
  // Where a reader that names no event starts: the first event never written.
  int64_t nextUnwritten() const { return nextUnwritten_; }
  // Bytes held for the reader, and kept for resumption (see "Bytes held").
  std::size_t unsentBytes() const { return unsentBytes_; }
  std::size_t keptBytes() const { return keptBytes_; }
  // The reader was cut off for leaving too much unwritten; a new reader starts afresh.
  bool cut() const { return cut_; }

  // ---- producer transitions

  // accepted: waits until the stream has room for one more answer and takes it. False when the
  // stream closed first (the room is not taken then).
  boost::asio::awaitable<bool> accept();
  // answered: the engine's reply to a message handed over with room (`holdsRoom`, after
  // accept()) or without; nullopt when it owes none. A reply is queued as the next event unless
  // the stream is closed; room that no event takes is freed.
  void answered(std::optional<std::string> reply, bool holdsRoom);
  // posted: a message the server sends on its own; it holds no room.
  void post(std::string message);
  // closed: wakes every waiter; nothing is accepted or queued from now on.
  void close();

  // Completes at the next change: an event queued, an answer in, room freed, the stream closed.
  // Like a condition variable: the caller checks again afterwards.
  boost::asio::awaitable<void> changed() { return changed_.wait(); }
  // Ends the waits of changed() without a change (the reader's client went away).
  void wakeReader() { changed_.notifyAll(); }
  // Calls `cut` (once) with the bytes the reader left unwritten when it is cut off; nullptr stops
  // that. The reader's writer ends its exchange there.
  void whenCut(std::function<void(std::size_t unsent)> cut) { onCut_ = std::move(cut); }

  // ---- the reader

  struct Unread {
    int64_t index = 0;
    const std::string* data = nullptr;  // valid until the stream changes
  };

  // The one reader of a stream; detaches when destroyed.
  class Reader {
   public:
    Reader(Reader&& other) noexcept : stream_(std::move(other.stream_)), cursor_(other.cursor_) {}
    Reader& operator=(Reader&& other) noexcept;
    ~Reader();

    const std::shared_ptr<EventStream>& stream() const { return stream_; }
    int64_t cursor() const { return cursor_; }
    // The next event to write; nullopt when the reader has written all there is. Events that
    // went past the history are skipped.
    std::optional<Unread> unread();
    // written: the event unread() gave went out. The first time an event is written its room
    // is freed and the history trimmed.
    void written();
    // The stream owes nothing more and this reader has written everything.
    bool complete() const;
    // The event unread() gives is the stream's last: once it is written, the reader is complete.
    bool lastEvent() const;

   private:
    friend class EventStream;
    Reader(std::shared_ptr<EventStream> stream, int64_t cursor)
        : stream_(std::move(stream)), cursor_(cursor) {}
    std::shared_ptr<EventStream> stream_;
    int64_t cursor_;
  };

  // streamAttached: a reader from event `from` on (else from nextUnwritten()); nullopt while
  // another reader is attached.
  std::optional<Reader> attach(std::optional<int64_t> from = std::nullopt);

 private:
  friend class SessionCore;
  friend class SessionTable;
  friend class HistoryBudget;
  struct Entry {
    std::string data;
    bool holdsRoom = false;
  };
  void push(std::string data, bool holdsRoom);
  void release();
  void trim();
  void detach();
  // A reader attached and not cut off: events queued are held for it.
  bool reading() const { return attached_ && !cut_; }
  // Events [keptEnd_, end) are kept for resumption from now on.
  void keep(int64_t end);
  // Takes the oldest event out, whatever holds it.
  void popFront();
  // The budget drops kept events up to `index`.
  void dropKept(int64_t index);
  // Cuts the reader off when it leaves too much unwritten.
  void checkUnsent();
  // The stream leaves its session's budgets (let go, or the session closed).
  void leaveHistory();
  // Tells the session when the stream starts or stops owing (after every change of owes()).
  void noteOwing();

  const int64_t id_;
  const StreamPolicy policy_;
  std::weak_ptr<SessionCore> session_;
  std::deque<Entry> events_;
  int64_t firstIndex_ = 0;
  int64_t nextUnwritten_ = 0;
  std::size_t owed_ = 0;
  std::size_t unwritten_ = 0;
  // Events below keptEnd_ are kept for resumption; the rest are held for the reader.
  int64_t keptEnd_ = 0;
  std::size_t unsentBytes_ = 0;
  std::size_t keptBytes_ = 0;
  bool inHistory_ = true;
  bool attached_ = false;
  bool cut_ = false;
  bool closed_ = false;
  std::function<void(std::size_t)> onCut_;
  // Counted among the session's owing streams; a stream the session dropped no longer counts.
  bool owing_ = false;
  bool dropped_ = false;
  async::Event changed_;
  async::Event room_;
};

// Where a session is in its life (see the states and transitions above).
enum class SessionState {
  Busy,    // an open stream, or a stream it keeps owes answers
  Idle,    // neither: its idle time runs, and its table may end it
  Closed,  // ended: its engine session left, its streams closed, its table let go of it
};

// A session of an HTTP transport: stream 0 carries what the server sends on its own, streams
// 1, 2, ... are opened per POST. Made with create(); joined to an engine with connect().
class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  // `logTag` starts the session's log lines.
  static std::shared_ptr<SessionCore> create(boost::asio::any_io_executor executor, std::string id,
                                             StreamPolicy mainPolicy, std::string logTag = {});
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  const std::string& id() const { return id_; }
  SessionState state() const { return state_; }
  bool closed() const { return state_ == SessionState::Closed; }
  // The engine's session; empty once closed.
  const SessionPtr& engine() const { return engine_; }

  // Joins the server: its notifications are posted on stream 0.
  void connect(Server& server);
  // What the events its streams keep for resumption cost (see "Bytes held", HistoryBudget).
  std::size_t keptBytes() const { return history_.bytes(); }

  const std::shared_ptr<EventStream>& mainStream() const { return main_; }
  // A stream still kept (0 is the main one); nullptr otherwise.
  std::shared_ptr<EventStream> stream(int64_t id) const;
  // The number the next opened stream gets: streams below it were opened.
  int64_t nextStreamId() const { return nextStreamId_; }
  std::size_t streamCount() const { return streams_.size(); }

  // Opens the next numbered stream, owing `answersOwed` answers. When more than `maxStreams`
  // are kept, the oldest one that nobody reads and that owes nothing is dropped first.
  std::shared_ptr<EventStream> openStream(StreamPolicy policy, std::size_t answersOwed,
                                          std::size_t maxStreams);
  // A complete, fully written stream: nothing is left to resume.
  void forget(int64_t streamId);
  // Streams kept that owe answers (see EventStream::owes()).
  std::size_t owingStreams() const { return owingStreams_; }

  // handedToEngine: the engine takes `message` in its turn (in the order handed over) and its
  // reply goes to `stream` (nullptr: no stream waits for it) as answered(reply, holdsRoom).
  void handOver(std::shared_ptr<EventStream> stream, Message message, bool holdsRoom);

  // A request reached the session.
  void requestSeen() { touch(); }
  // Readers attached to its streams now.
  std::size_t openStreams() const { return readers_; }
  bool hasOpenStream() const { return readers_ > 0; }
  // No open stream and no answer owed: the table may end the session (see the states above).
  bool idle() const { return state_ == SessionState::Idle; }
  // The last request, reader attached or detached, or stream that started or stopped owing (by
  // its table's clock once in a table).
  std::chrono::steady_clock::time_point lastActivity() const { return lastActivity_; }

  // closed: the engine session leaves the server, every stream closes and the table lets go.
  void close();

 private:
  friend class EventStream;
  friend class SessionTable;
  SessionCore(boost::asio::any_io_executor executor, std::string id, std::string logTag);
  void streamAttached();
  void streamDetached();
  void streamOwing(bool owing);
  // Lets go of a kept stream: what it still owes is dropped with it.
  void dropStream(std::map<int64_t, std::shared_ptr<EventStream>>::iterator it);
  // Notes an activity, and the state it leaves the session in.
  void touch();
  // Kept events came or went, in the session's budget and its table's.
  void kept(const std::shared_ptr<EventStream>& stream, int64_t index, std::size_t bytes);
  void unkept(std::size_t bytes, std::size_t events);
  void trimHistory();
  // A message of `bytes` came or went: large ones arm the release of freed memory.
  void noteMessage(std::size_t bytes);

  boost::asio::any_io_executor executor_;
  std::string id_;
  std::string logTag_;
  std::shared_ptr<const std::string> deliveryFailed_;  // the line of a delivery that fails
  HistoryBudget history_;
  SessionPtr engine_;
  std::shared_ptr<EventStream> main_;
  std::map<int64_t, std::shared_ptr<EventStream>> streams_;
  int64_t nextStreamId_ = 1;
  std::size_t readers_ = 0;
  std::size_t owingStreams_ = 0;
  std::chrono::steady_clock::time_point lastActivity_;
  SessionState state_ = SessionState::Idle;
  // The table holding the session, and while it is idle its place among the table's idle
  // sessions and the deadline of its idle time.
  SessionTable* table_ = nullptr;
  std::optional<std::list<SessionCore*>::iterator> idlePlace_;
  std::list<SessionCore*> idleNode_;  // its node of the idle list while it is busy
  std::optional<async::DeadlineList::Entry> idleDeadline_;
};

// Bounds on the sessions of one transport. The product uses these values; tests shrink them.
struct SessionLimits {
  // Sessions at once.
  std::size_t maxSessions = 10000;
  // A session idle this long (no request, no open stream, no answer owed) is ended.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::minutes(30);
  // Bytes of events kept for resumption by one session, and by all the sessions together; each
  // event counts keptEventCost bytes besides its text (its entry and records: about that much).
  std::size_t sessionHistoryBytes = 16u << 20;
  std::size_t historyBytes = 256u << 20;
  std::size_t keptEventCost = 128;
  // The clock idle time is read from; empty: the steady clock (tests move their own by hand).
  std::function<std::chrono::steady_clock::time_point()> clock = {};
};

// The live sessions of one transport, by id, within its limits.
class SessionTable {
 public:
  explicit SessionTable(SessionLimits limits = {});
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;
  // Ends every session: nothing keeps an ended transport's sessions alive.
  ~SessionTable();

  std::shared_ptr<SessionCore> find(std::string_view id) const;
  // Makes room for one more session: at the bound it ends the longest-idle session. False when
  // every session is busy (an open stream or answers owed): the new one must be refused.
  bool admit();
  // Takes a new session (after admit()); the table ends it when it idles too long.
  void add(std::shared_ptr<SessionCore> session);
  // Removes the session and closes it.
  void end(std::shared_ptr<SessionCore> session);
  // Removes and closes every session.
  void endAll();
  // Ends every session idle for the limit by now. An idle session's deadline calls it when the
  // session has been idle for the limit; tests that move their clock by hand call it themselves.
  void sweep();
  std::size_t size() const { return sessions_.size(); }
  // Idle sessions: no open stream, no answer owed.
  std::size_t idleCount() const { return idle_.size(); }
  // What the events kept for resumption cost over all sessions (see HistoryBudget).
  std::size_t keptBytes() const { return history_.bytes(); }

 private:
  friend class SessionCore;
  std::chrono::steady_clock::time_point now() const;
  // The session's activity: stamps it and moves it to the back of the idle sessions, or out
  // of them while it is busy.
  void noteActivity(SessionCore& session);
  void unlist(SessionCore& session);
  // The session closed: it leaves the table.
  void drop(SessionCore& session);

  SessionLimits limits_;
  HistoryBudget history_;
  std::map<std::string, std::shared_ptr<SessionCore>, std::less<>> sessions_;
  // Idle sessions, longest idle first.
  std::list<SessionCore*> idle_;
  // The idle sessions' deadlines, made with the first session's executor; none expires after
  // the table is gone.
  std::optional<async::DeadlineList> idleDeadlines_;
};

}  // namespace kmcp::mcp
