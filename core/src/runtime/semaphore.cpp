/*
 * Turns each permit taken from the gate into a Permit that gives it back.
 */
#include "runtime/semaphore.hpp"

#include <boost/asio/redirect_error.hpp>

namespace corvelle::runtime {

Task<std::optional<Semaphore::Permit>> Semaphore::acquire() {
  boost::system::error_code ec;
  co_await gate_.async_acquire(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // A cancelled wait took no permit, so a Permit here would give back one too many.
  if (ec) co_return std::nullopt;
  co_return std::optional<Permit>(Permit(this));
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  if (!gate_.try_acquire()) return std::nullopt;
  return std::optional<Permit>(Permit(this));
}

}  // namespace corvelle::runtime
