#pragma once
// The one waiting mechanism under every primitive of sync.hpp: a counting gate with a permit limit, FIFO
// waiters, per-wait cancellation, and an "open" state that lets every waiter through for good.
// (Asio 1.81's channels are not used for this: cancelling a waiting receive leaves a buffered channel
// refusing every later send.)
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace corvelle::runtime::detail {

class Gate {
 public:
  Gate(std::size_t permits, std::size_t max_permits) : permits_(permits), max_(max_permits) {}
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Takes a permit if one is stored (or the gate is open).
  bool try_acquire();
  // Hands a permit to the oldest waiter, or stores it when nobody waits (up to the limit).
  void release();
  // Opens the gate for good: every waiter now and later passes.
  void open();
  bool is_open() const;
  // Permits stored at this moment.
  std::size_t stored() const;

  // Completes with success once a permit is taken, or with operation_aborted when cancelled.
  template <class Token>
  auto async_acquire(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { this->start(std::move(handler)); }, token);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(boost::system::error_code ec) = 0;
    // The context whose threads run the waiting task.
    boost::asio::execution_context* context = nullptr;
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h)
        : handler(std::move(h)), work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
    // The completion runs on the handler's own executor, where a cancellation is also emitted: clearing the
    // slot there cannot race with (or destroy) a cancellation handler that is running.
    void complete(boost::system::error_code ec) override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, [h = std::move(handler), ec]() mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
      work.reset();
    }
    Handler handler;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
  };

  template <class Handler>
  void start(Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (try_acquire()) {
      boost::asio::post(boost::asio::append(std::move(handler), boost::system::error_code{}));
      return;
    }
    auto& context = boost::asio::query(boost::asio::get_associated_executor(handler), boost::asio::execution::context);
    watch(context);
    std::unique_lock lk(mu_);
    if (take_locked()) {
      lk.unlock();
      boost::asio::post(boost::asio::append(std::move(handler), boost::system::error_code{}));
      return;
    }
    auto w = std::make_shared<WaiterFor<Handler>>(std::move(handler));
    w->context = &context;
    waiters_.push_back(w);
    if (slot.is_connected()) {
      std::weak_ptr<Waiter> weak = w;
      slot.assign([this, weak](boost::asio::cancellation_type_t) { cancel(weak); });
    }
  }

  // A task parked here holds its whole coroutine stack, and often (through it) the object that holds this gate:
  // when its context shuts down it would never run again, and nothing would ever free it. The gate is listed
  // where that context's shutdown finds it and destroys, without running them, the waiters that belong there.
  friend class ParkedTasks;
  void watch(boost::asio::execution_context& context);
  std::deque<std::shared_ptr<Waiter>> take_waiters_of(boost::asio::execution_context const& context);

  bool take_locked();
  void cancel(std::weak_ptr<Waiter> const& weak);

  mutable std::mutex mu_;
  std::size_t permits_;
  std::size_t max_;
  bool open_ = false;
  std::atomic<bool> listed_{false};  // in the list of gates that have had waiters (set under the list's lock)
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace corvelle::runtime::detail
