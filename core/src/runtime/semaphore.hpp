#pragma once
// A counting semaphore for tasks: a fixed number of permits shared by every task that uses it, taken by
// waiting (cancellable, without blocking a thread) or by trying, and given back when the permit is dropped.
// Waiters are served in arrival order.
#include "runtime/gate.hpp"
#include "runtime/runtime.hpp"

#include <cstddef>
#include <optional>
#include <utility>

namespace corvelle::runtime {

class Semaphore {
 public:
  // One taken permit; destroying it (or release()) gives it back. Move-only.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    Permit(Permit const&) = delete;
    Permit& operator=(Permit const&) = delete;
    ~Permit() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->give_back();
    }
    bool held() const { return s_ != nullptr; }
    explicit operator bool() const { return held(); }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* s) : s_(s) {}
    Semaphore* s_ = nullptr;
  };

  explicit Semaphore(std::size_t permits) : gate_(permits, permits), permits_(permits) {}
  Semaphore(Semaphore const&) = delete;
  Semaphore& operator=(Semaphore const&) = delete;

  // Waits for a permit. Nothing when the waiting task was cancelled first; a cancelled wait takes no permit.
  // The semaphore must outlive every wait and permit, and the runtime of a waiting task must not be torn
  // down while it waits.
  Task<std::optional<Permit>> acquire();
  // A permit when one is free now, without waiting.
  std::optional<Permit> try_acquire();

  std::size_t permits() const { return permits_; }
  // Permits free at this moment (only a hint while other tasks take and give back).
  std::size_t available() const { return gate_.stored(); }

 private:
  void give_back() { gate_.release(); }
  detail::Gate gate_;
  std::size_t permits_;
};

}  // namespace corvelle::runtime
