#pragma once
// One managed state of the application: set once, in setup's order, and never replaced. Readers on any thread
// see either nothing (before setup set it: they answer their defaults) or the one value, which lives until the
// process ends.
#include <atomic>
#include <memory>
#include <mutex>

namespace corvelle::lib {

template <class T>
class Managed {
 public:
  // Keeps the first value; a second one is dropped. Returns whether this value was kept.
  bool set(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ || !value) return false;
    owner_ = std::move(value);
    ptr_.store(owner_.get(), std::memory_order_release);
    return true;
  }
  T* get() const { return ptr_.load(std::memory_order_acquire); }
  std::shared_ptr<T> shared() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return owner_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> owner_;
  std::atomic<T*> ptr_{nullptr};
};

}  // namespace corvelle::lib
