/*
 * Maps the mutex, the notification and the signal onto a Gate each: releasing hands over or stores
 * a permit, while setting a signal opens its gate for good.
 */
#include "runtime/sync.hpp"

namespace corvelle::runtime {

namespace {
Task<bool> acquire(detail::Gate& gate) {
  boost::system::error_code ec;
  co_await gate.async_acquire(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return !ec;
}
}  // namespace

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  // Cancellation throws here, so a Guard is built only once the permit is taken.
  co_await gate_.async_acquire(boost::asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!gate_.try_acquire()) return std::nullopt;
  return Guard(this);
}

void AsyncMutex::release() { gate_.release(); }

void Notify::notify() { gate_.release(); }
Task<bool> Notify::wait() { return acquire(gate_); }
bool Notify::try_take() { return gate_.try_acquire(); }

void Signal::set() { gate_.open(); }
bool Signal::is_set() const { return gate_.is_open(); }
Task<bool> Signal::wait() { return acquire(gate_); }

}  // namespace corvelle::runtime
