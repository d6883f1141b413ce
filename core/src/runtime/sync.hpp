#pragma once
// Waiting primitives for tasks: an async mutex that can be held across awaits, a wake-up notification that
// stores one permit, a one-time signal (used for cancellation), one-shot and unbounded channels, and racing
// an operation against a time-out and a signal. Every wait is cancellable through Asio's cancellation slots.
#include "runtime/gate.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace corvelle::runtime {

// A mutex for tasks. lock() waits without blocking a thread; the guard releases on destruction.
// Waiters are served in arrival order.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() : gate_(1, 1) {}
  // Throws boost::system::system_error(operation_aborted) when the waiting task is cancelled.
  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void release();
  detail::Gate gate_;
};

// A wake-up notification. notify() stores one permit when nobody waits; the next wait consumes it at once.
// Several notifies before a wait still leave one permit, so no wake-up is lost and none is doubled.
class Notify {
 public:
  Notify() : gate_(0, 1) {}
  void notify();
  // Returns false when the wait was cancelled.
  Task<bool> wait();
  bool try_take();  // consumes a stored permit without waiting

 private:
  detail::Gate gate_;
};

// A one-time signal: once set it stays set and every present and future waiter is released.
class Signal {
 public:
  void set();
  bool is_set() const;
  // Returns true when the signal was set, false when the wait was cancelled.
  Task<bool> wait();

 private:
  detail::Gate gate_{0, 0};
};

// One value from one sender to one receiver. A sender destroyed without sending closes the channel.
template <class T>
class OneShot {
  struct State {
    std::mutex mu;
    std::optional<T> value;
    detail::Gate ready{0, 0};
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
      if (s_) s_->ready.open();
    }
    // Returns false when a value was sent already.
    bool send(T value) {
      if (!s_) return false;
      {
        std::lock_guard lk(s_->mu);
        s_->value.emplace(std::move(value));
      }
      std::exchange(s_, nullptr)->ready.open();
      return true;
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // The value, or nothing when the sender went away without sending or the wait was cancelled.
    Task<std::optional<T>> receive() {
      boost::system::error_code ec;
      co_await s_->ready.async_acquire(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return std::nullopt;
      std::lock_guard lk(s_->mu);
      co_return std::exchange(s_->value, std::nullopt);
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// An unbounded multi-producer channel. send() never waits; receive() waits for a value or for close().
template <class T>
class Channel {
 public:
  Channel() = default;

  // Returns false when the channel is closed.
  bool send(T value) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    ready_.notify();
    return true;
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    ready_.notify();
  }

  // The next value; nothing once the channel is closed and drained, or when the wait is cancelled.
  Task<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          bool more = !items_.empty() || closed_;
          if (more) ready_.notify();  // pass the wake-up on to the next receiver
          co_return std::optional<T>(std::move(v));
        }
        if (closed_) {
          ready_.notify();
          co_return std::nullopt;
        }
      }
      if (!co_await ready_.wait()) co_return std::nullopt;
    }
  }

 private:
  std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  Notify ready_;
};

// How a raced operation ended.
enum class RaceEnd { done, timed_out, cancelled };

template <class T>
struct Raced {
  RaceEnd end;
  std::optional<T> value;  // set when end == done
};

// The operation's result as an optional that is always set. Asio's operator|| flattens an operand's
// std::variant into its own result, which would scatter a variant value over the alternatives: an operand
// wrapped by this comes back whole.
template <class T>
Task<std::optional<T>> kept_whole(Task<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// Runs op until it completes, the time-out runs out or the signal is set, whichever is first; the losers
// are cancelled. A missing time-out or signal never wins. Any T comes back whole, a std::variant too.
template <class T>
Task<Raced<T>> race(Task<T> op, std::optional<std::chrono::steady_clock::duration> timeout,
                    Signal* cancel = nullptr) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto forever = []() -> Task<bool> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                boost::asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return false;
  };
  auto timer = [&]() -> Task<bool> {
    if (timeout) return sleep(*timeout);
    return forever();
  };
  auto signalled = [&]() -> Task<bool> {
    if (cancel) return cancel->wait();
    return forever();
  };
  auto work = kept_whole(std::move(op));
  auto r = co_await (std::move(work) || timer() || signalled());
  static_assert(std::variant_size_v<decltype(r)> == 3);
  switch (r.index()) {
    case 0: co_return Raced<T>{RaceEnd::done, std::move(std::get<0>(r))};
    case 1: co_return Raced<T>{RaceEnd::timed_out, std::nullopt};
    default: co_return Raced<T>{RaceEnd::cancelled, std::nullopt};
  }
}

}  // namespace corvelle::runtime
