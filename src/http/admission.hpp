// What the requests a server is still reading hold together: the heads not yet complete, and
// the bodies being read, each bounded whatever the number of connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kmcp::http {

// What a connection costs while it waits for a head or reads a body, besides the bytes it holds
// (its socket, its coroutine, its parser): counted so that a crowd of connections holding
// nothing is bounded as well.
inline constexpr std::size_t kConnectionCost = 6u << 10;

// The heads not yet complete: connections that wait for a head to begin (a kept-alive one
// between requests), and heads begun but not yet whole. When together they hold more than the
// limit, connections are dropped to make room: the head begun longest ago first, then the
// connection idle longest. A client that sends its head at once is never among the first, and
// an idle connection goes only when idle connections alone fill the budget.
//
// Thread Safety: every call on the server's one thread.
class HeadBudget {
 public:
  explicit HeadBudget(std::size_t limit) : limit_(limit) {}
  HeadBudget(const HeadBudget&) = delete;
  HeadBudget& operator=(const HeadBudget&) = delete;

  std::size_t held() const { return held_; }

  // One connection waiting for, or reading, a head; it joins as the newest.
  class Holder {
   public:
    // drop closes the connection and lets go of what it holds; it is called at most once, by
    // another holder's hold(), while this one's connection waits for bytes.
    Holder(HeadBudget& budget, std::function<void()> drop);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // The head now holds `bytes`. Heads are dropped, oldest first, until the total fits again;
    // false when this one is among them (its caller closes it; drop is not called).
    bool hold(std::size_t bytes);
    // The head's first byte came: it is now the newest head begun.
    void begin();
    bool dropped() const { return dropped_; }

   private:
    friend class HeadBudget;
    HeadBudget& budget_;
    std::function<void()> drop_;
    Holder* older_ = nullptr;
    Holder* newer_ = nullptr;
    std::size_t bytes_ = 0;
    bool begun_ = false;
    bool dropped_ = false;
  };

 private:
  struct Queue {
    Holder* oldest = nullptr;
    Holder* newest = nullptr;
  };
  void link(Holder* h);
  void unlink(Holder* h);

  std::size_t limit_;
  std::size_t held_ = 0;
  Queue idle_;   // waiting for a head to begin
  Queue begun_;  // heads begun, not yet whole
};

// The bodies being read. A body takes its share before it is read (its announced length) or as
// it grows (a chunked one); a share that does not fit beside the others is refused at once, and
// the request is answered 503, rather than left waiting while it holds its connection.
//
// Thread Safety: every call on the server's one thread.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::uint64_t held() const { return held_; }

  // One body's share, handed back when it is destroyed.
  class Share {
   public:
    explicit Share(BodyBudget& budget) : budget_(budget) {}
    ~Share() { budget_.held_ -= bytes_; }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Takes `more` bytes besides those already taken; false (and nothing taken) when they do
    // not fit.
    bool grow(std::uint64_t more);
    std::uint64_t bytes() const { return bytes_; }

   private:
    BodyBudget& budget_;
    std::uint64_t bytes_ = 0;
  };

 private:
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
};

}  // namespace kmcp::http
