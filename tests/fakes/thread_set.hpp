// Threads of a fake that end on their own (one per connection or request): each is joined, as
// later ones start and at the end, and none is detached. With the MinGW thread library a thread
// started while a detached one ends may never run (under Wine one in several thousand did not): a
// host whose reader of a new connection never ran left the client's calls unanswered.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

// Not thread-safe: one thread starts them all.
class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() {
    for (auto& t : threads_) t.thread.join();
  }

  // Runs fn on a thread of its own, after joining those that have ended.
  template <class Fn>
  void start(Fn fn) {
    std::erase_if(threads_, [](Entry& t) {
      if (!*t.done) return false;
      t.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), done]() mutable {
                          fn();
                          *done = true;
                        }),
                        done});
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Entry> threads_;
};

}  // namespace fakes
