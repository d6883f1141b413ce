#include "net/proxy_lookup.hpp"

#include "runtime/sync.hpp"

#include <boost/asio/post.hpp>

#include <memory>

namespace corvelle::net {

runtime::Task<Result<Route>> find_route(ProxyResolver resolver, std::string url,
                                        std::optional<std::chrono::steady_clock::duration> limit) {
  if (!resolver) co_return Route{};
  using Answer = std::optional<std::vector<std::string>>;
  auto channel = runtime::OneShot<Answer>::make();
  auto sender = std::make_shared<runtime::OneShot<Answer>::Sender>(std::move(channel.first));
  // Not run_blocking: a resolver that hangs must not hold the connection past its time-out, so the wait is on
  // a channel that the time-out can abandon.
  auto ask = [sender, resolver = std::move(resolver), lookup = proxy_lookup_url(url)]() mutable {
    Answer answer;
    try {
      answer = resolver(lookup);
    } catch (...) {
      answer.reset();
    }
    sender->send(std::move(answer));
  };
  boost::asio::post(runtime::blocking_pool(), std::move(ask));
  auto receive = channel.second.receive();
  auto raced = co_await runtime::race(std::move(receive), limit);
  if (raced.end == runtime::RaceEnd::timed_out)
    co_return Error{ErrorKind::timeout, "the system's proxy settings were not read in time"};
  if (raced.end != runtime::RaceEnd::done || !*raced.value || !**raced.value)
    co_return Error{ErrorKind::connect, std::string(proxy_settings_unreadable_text)};
  co_return choose_route(***raced.value);
}

}  // namespace corvelle::net
