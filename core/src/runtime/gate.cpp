#include "runtime/gate.hpp"

#include <set>
#include <vector>

namespace corvelle::runtime::detail {

namespace {
// Every gate that has had a waiter, until it is destroyed. Locked before any gate's own lock.
std::mutex listed_gates_mutex;
// Never destroyed: gates of other static objects, and of tasks on the process's blocking pool, go after the
// exit handlers have run.
std::set<Gate*>& listed_gates() {
  static auto* gates = new std::set<Gate*>;
  return *gates;
}
}  // namespace

// One per execution context that has had a task parked in a gate. A context shuts its services down first
// thing when it is destroyed (after its threads are gone), this one among them.
class ParkedTasks : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedTasks;
  static inline boost::asio::execution_context::id id;
  explicit ParkedTasks(boost::asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {
    std::vector<std::deque<std::shared_ptr<Gate::Waiter>>> parked;
    {
      std::lock_guard lk(listed_gates_mutex);
      for (Gate* gate : listed_gates()) parked.push_back(gate->take_waiters_of(context()));
    }
    // Destroyed outside every lock: a task's end may destroy gates (and list or unlist others).
    parked.clear();
  }
};

Gate::~Gate() {
  if (!listed_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(listed_gates_mutex);
  listed_gates().erase(this);
}

void Gate::watch(boost::asio::execution_context& context) {
  boost::asio::use_service<ParkedTasks>(context);
  if (listed_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(listed_gates_mutex);
  if (!listed_.load(std::memory_order_relaxed)) {
    listed_gates().insert(this);
    listed_.store(true, std::memory_order_release);
  }
}

std::deque<std::shared_ptr<Gate::Waiter>> Gate::take_waiters_of(boost::asio::execution_context const& context) {
  std::deque<std::shared_ptr<Waiter>> taken;
  std::lock_guard lk(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if ((*it)->context == &context) {
      taken.push_back(std::move(*it));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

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
