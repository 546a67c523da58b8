// The wait queue's loop-wide parts: the list of pending waits that the loop's shutdown ends,
// and the batch of wakes open on a thread.
#include "support/async.hpp"

#include <exception>

namespace kmcp::async {

namespace {

// The wakes of the batch open on this thread, in the order they were made.
struct OpenBatch {
  bool open = false;
  detail::Waiter* head = nullptr;
  detail::Waiter* tail = nullptr;

  detail::Waiter* pop() {
    detail::Waiter* w = head;
    if (w == nullptr) return nullptr;
    head = w->nextWoken;
    if (head == nullptr) tail = nullptr;
    w->nextWoken = nullptr;
    return w;
  }
};

thread_local OpenBatch batch;

}  // namespace

WakeBatch::WakeBatch() : outermost_(!batch.open), uncaught_(std::uncaught_exceptions()) {
  batch.open = true;
}

WakeBatch::~WakeBatch() noexcept(false) {
  if (!outermost_) return;
  // However this ends (a completion that throws, or an exception on its way through), what is
  // left is posted, as it would have been without the batch.
  struct Close {
    ~Close() {
      batch.open = false;
      while (detail::Waiter* w = batch.pop()) w->finish(w, w->result, true, false);
    }
  } close;
  if (std::uncaught_exceptions() > uncaught_) return;
  while (detail::Waiter* w = batch.pop()) w->finish(w, w->result, true, true);
}

bool WakeBatch::take(detail::Waiter* w) {
  if (!batch.open) return false;
  (batch.tail ? batch.tail->nextWoken : batch.head) = w;
  batch.tail = w;
  return true;
}

namespace detail {

void WaitService::shutdown() {
  // Destroying a handler ends its coroutine, which may end other waits (its own primitives'):
  // the list is read afresh each time.
  while (Waiter* w = pending_.head) {
    w->queue->unlink(w);
    if (w->slot.is_connected()) w->slot.clear();
    w->finish(w, {}, false, false);
  }
}

void WaitQueue::wake(Waiter* w, boost::system::error_code ec) {
  unlink(w);
  // A cancellation from now on finds no wait to end.
  if (w->slot.is_connected()) w->slot.clear();
  w->result = ec;
  if (WakeBatch::take(w)) return;
  w->finish(w, ec, true, false);
}

}  // namespace detail
}  // namespace kmcp::async
