// The head and body budgets of a server.
#include "http/admission.hpp"

#include <utility>

namespace kmcp::http {

HeadBudget::Holder::Holder(HeadBudget& budget, std::function<void()> drop)
    : budget_(budget), drop_(std::move(drop)) {
  budget_.link(this);
}

HeadBudget::Holder::~Holder() {
  if (!dropped_) budget_.unlink(this);
}

bool HeadBudget::Holder::hold(std::size_t bytes) {
  if (dropped_) return false;
  // bytes is the new total of this head, not an increment: with 100 held, 30 of them here,
  // hold(50) gives 120.
  budget_.held_ = budget_.held_ - bytes_ + bytes;
  bytes_ = bytes;
  while (budget_.held_ > budget_.limit_) {
    Holder* victim = budget_.begun_.oldest ? budget_.begun_.oldest : budget_.idle_.oldest;
    if (victim == nullptr) break;
    budget_.unlink(victim);
    victim->dropped_ = true;
    // The callback is moved out before it runs and dropped_ is already set, so the victim may be
    // destroyed inside the call without being unlinked twice.
    if (victim != this) std::exchange(victim->drop_, nullptr)();
  }
  return !dropped_;
}

void HeadBudget::Holder::begin() {
  if (begun_ || dropped_) return;
  // unlink picks the queue by begun_ and zeroes bytes_, so it must run before the flag changes,
  // and the count is saved and added back.
  const std::size_t bytes = bytes_;
  budget_.unlink(this);
  begun_ = true;
  budget_.link(this);
  budget_.held_ += bytes;
  bytes_ = bytes;
}

void HeadBudget::link(Holder* h) {
  Queue& q = h->begun_ ? begun_ : idle_;
  h->older_ = q.newest;
  (h->older_ ? h->older_->newer_ : q.oldest) = h;
  q.newest = h;
}

void HeadBudget::unlink(Holder* h) {
  Queue& q = h->begun_ ? begun_ : idle_;
  (h->older_ ? h->older_->newer_ : q.oldest) = h->newer_;
  (h->newer_ ? h->newer_->older_ : q.newest) = h->older_;
  h->older_ = h->newer_ = nullptr;
  held_ -= h->bytes_;
  h->bytes_ = 0;
}

bool BodyBudget::Share::grow(std::uint64_t more) {
  // Subtracting avoids the overflow that held_ + more could have; held_ stays within limit_, since
  // it rises only after this check.
  if (more > budget_.limit_ - budget_.held_) return false;
  budget_.held_ += more;
  bytes_ += more;
  return true;
}

}  // namespace kmcp::http
