#include "runtime/gate.hpp"

namespace corvelle::runtime::detail {

bool Gate::take_locked() {
  if (open_) return true;
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

bool Gate::try_acquire() {
  std::lock_guard lk(mu_);
  return take_locked();
}

void Gate::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      if (permits_ < max_) ++permits_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->complete({});
}

void Gate::open() {
  std::deque<std::shared_ptr<Waiter>> all;
  {
    std::lock_guard lk(mu_);
    open_ = true;
    all.swap(waiters_);
  }
  for (auto& w : all) w->complete({});
}

bool Gate::is_open() const {
  std::lock_guard lk(mu_);
  return open_;
}

std::size_t Gate::stored() const {
  std::lock_guard lk(mu_);
  return permits_;
}

void Gate::cancel(std::weak_ptr<Waiter> const& weak) {
  auto w = weak.lock();
  if (!w) return;
  {
    std::lock_guard lk(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it == waiters_.end()) return;  // already completed
    waiters_.erase(it);
  }
  w->complete(boost::asio::error::operation_aborted);
}

}  // namespace corvelle::runtime::detail
