/*
 * Looks for Tarvels through up to three sources at the same time: multicast DNS, a sweep of local
 * hosts and a list of given addresses. run notes which sources apply, and run_sources starts one
 * coroutine for each and waits for them all. Each source ends in api::probe, and a successful
 * probe goes to the sink through Reporter. The SeenSet behind the reporters is shared, so an
 * address is handed on once, whichever source finds it first. The final count is read from that
 * set after the sources have ended.
 */
#include "tarvel/discover.hpp"

#include "runtime/sync.hpp"
#include "tarvel/mdns/browser.hpp"
#include "tarvel/sweep_plan.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace corvelle::tarvel::discover {

namespace asio = boost::asio;
using runtime::Task;

namespace {

// Runs the tasks at the same time on the caller's strand and waits for all of them. Cancelling the caller
// cancels them all.
Task<void> join_all(std::vector<Task<void>> tasks) {
  if (tasks.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  // Deferred, so the tasks start only when the group does, which also lets the group pass a
  // cancellation on to each of them.
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // All tasks have ended by now. The first exception in list order goes on to the caller; later
  // ones are dropped.
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

using ProbeDone = std::function<void(TarvelAddress const&, ProbeResult)>;

// Probes the hosts in order with at most `limit` probes in flight; each result is handed on as it comes.
Task<void> probe_each(std::vector<TarvelAddress> hosts, std::size_t limit, std::chrono::milliseconds timeout,
                      DiscoverySource source, net::HttpClient client, ProbeDone done) {
  if (hosts.empty()) co_return;
  // Index of the next host to take, shared by the workers. With 5 hosts and a limit of 2, two
  // workers take hosts 0 and 1, and whichever finishes first takes host 2.
  auto next = std::make_shared<std::size_t>(0);
  // The lambda captures nothing, because captures live in the lambda object and not in the
  // coroutine frame. hosts and done are references into the frame of probe_each, which stays alive
  // until join_all returns.
  auto worker = [](std::shared_ptr<std::size_t> next, std::vector<TarvelAddress> const& hosts,
                   std::chrono::milliseconds timeout, DiscoverySource source, net::HttpClient client,
                   ProbeDone const& done) -> Task<void> {
    while (*next < hosts.size()) {
      // No co_await stands between the test and the increment, so on one strand two workers cannot
      // take the same host.
      TarvelAddress const& host = hosts[(*next)++];
      auto r = co_await api::probe(host, timeout, client, source);
      done(host, std::move(r));
    }
  };
  std::vector<Task<void>> workers;
  for (std::size_t i = 0; i < std::min(limit, hosts.size()); ++i) {
    workers.push_back(worker(next, hosts, timeout, source, client, done));
  }
  co_await join_all(std::move(workers));
}

// Everything a source needs to report a Tarvel.
struct Reporter {
  std::shared_ptr<SeenSet> seen;
  DiscoverySink sink;

  // Testing and marking the address is one locked step in SeenSet, and the lock is free again
  // before the sink runs. The key is the address, so a Tarvel reached under two different
  // addresses is reported twice.
  void operator()(TarvelProbe probe) const {
    if (seen->insert(probe.client.address)) sink(std::move(probe));
  }
};

// options is a reference into the frame of run_sources, which waits for this task. Failed probes
// are dropped without a report.
Task<void> listed_source(DiscoveryOptions const& options, net::HttpClient client, Reporter report) {
  ProbeDone done = [report](TarvelAddress const&, ProbeResult r) {
    if (r) report(std::move(*r));
  };
  co_await probe_each(options.addresses, listed_in_flight, options.probe_timeout, DiscoverySource::remembered,
                      client, std::move(done));
}

Task<void> sweep_source(bool loopback, net::HttpClient client, Reporter report) {
  // Reading the adapters and picking the route are system calls: they go to the blocking pool.
  auto plan_here = [loopback] { return plan_sweep_here(loopback); };
  auto plan = co_await runtime::run_blocking(std::move(plan_here));
  if (!plan || plan->hosts.empty()) co_return;

  // Holds how each probe of the first pass ended; shared with the callback that fills it.
  auto passes = std::make_shared<SweepPasses>();
  ProbeDone first = [report, passes](TarvelAddress const& host, ProbeResult r) {
    if (r) {
      passes->record(host, ProbeEnd::found);
      report(std::move(*r));
      return;
    }
    passes->record(host, is_silent(r.error()) ? ProbeEnd::silent : ProbeEnd::other);
  };
  // The sweep has its own time-out and in-flight limit; the probe time-out in the options does not
  // apply to it.
  co_await probe_each(std::move(plan->hosts), sweep_in_flight, sweep_probe_timeout, DiscoverySource::sweep, client,
                      std::move(first));

  // Asked for only after the first pass has ended, when the outcome of every host is on record.
  auto again = passes->second_pass();
  ProbeDone second = [report](TarvelAddress const&, ProbeResult r) {
    if (r) report(std::move(*r));
  };
  co_await probe_each(std::move(again), sweep_in_flight, sweep_probe_timeout, DiscoverySource::sweep, client,
                      std::move(second));
}

// Blocks while the system looks the name up, so it has to run on the blocking pool, as mdns_source
// arranges. A failed lookup gives an empty list, the same as a name without addresses.
std::vector<asio::ip::address> system_resolve(std::string const& name) {
  std::vector<asio::ip::address> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return out;
  for (auto* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto const* sin = reinterpret_cast<sockaddr_in const*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      // The address is stored in network byte order, which is also the order bytes_type expects,
      // so the bytes are copied as they are.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (a->ai_family == AF_INET6) {
      auto const* sin6 = reinterpret_cast<sockaddr_in6 const*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

// What the multicast DNS source shares with its probes, which may outlive the source's own frame when the run
// is cancelled: after that nothing more is reported.
struct MdnsState {
  Reporter report;
  std::vector<TarvelAddress> probed;
  // Together with browsing this decides who wakes the source. Neither has a lock: the source and
  // its probes run on the same executor.
  std::size_t in_flight = 0;
  bool browsing = true;
  bool closed = false;
  runtime::Signal idle;
};

Task<void> mdns_probe(std::shared_ptr<MdnsState> state, TarvelAddress address, std::chrono::milliseconds timeout,
                      net::HttpClient client) {
  auto r = co_await api::probe(address, timeout, client, DiscoverySource::mdns);
  // The source may have ended while the probe was waiting, so closed is tested after the co_await.
  if (r && !state->closed) state->report(std::move(*r));
  // While browsing goes on, a count of 0 means nothing, as more probes may follow. Only the last
  // probe after browsing has ended sets the signal.
  if (--state->in_flight == 0 && !state->browsing) state->idle.set();
}

Task<void> mdns_source(DiscoveryOptions const& options, net::HttpClient client, Reporter report) {
  auto browser = std::make_shared<mdns::Browser>();
  auto events = std::make_shared<runtime::Channel<mdns::ServiceInstance>>();
  mdns::BrowseOptions browse;
  browse.duration = options.mdns_window;
  browse.allow_loopback = options.loopback;
  // If browsing cannot start, this source ends without an error and the other sources carry on.
  if (!browser->start(service_type, browse, events)) {
    browser->stop();
    co_return;
  }

  auto state = std::make_shared<MdnsState>();
  state->report = std::move(report);
  // A destructor marks the state closed on every way out, including an exception or the frame
  // being destroyed.
  struct Close {
    std::shared_ptr<MdnsState> s;
    ~Close() { s->closed = true; }
  } close{state};

  auto ex = co_await asio::this_coro::executor;
  NameResolver resolve = options.resolve_name ? options.resolve_name : NameResolver(system_resolve);
  // A fixed end time: each wait below gets only what is left, so time spent resolving names counts
  // against the window instead of extending it.
  auto until = std::chrono::steady_clock::now() + options.mdns_window;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto got = co_await runtime::race(events->receive(), left);
    // The end of the window, or a receive that brings no service, stops the browsing.
    if (got.end != runtime::RaceEnd::done || !got.value || !*got.value) break;
    mdns::ServiceInstance service = std::move(**got.value);
    // The closure owns all it needs, since it runs on another thread. resolve is copied, not
    // moved, because later rounds use it again.
    auto pick = [ipv4 = std::move(service.ipv4), host = std::move(service.host), port = service.port,
                 loopback = options.loopback, resolve] { return mdns_target(ipv4, host, port, loopback, resolve); };
    auto target = co_await runtime::run_blocking(std::move(pick));
    // Skips just this service, whether the work gave no result or there was no usable address.
    if (!target || !*target) continue;
    auto const& address = **target;
    // A service may be announced again; its address is probed once per run, even if that probe
    // failed.
    if (std::find(state->probed.begin(), state->probed.end(), address) != state->probed.end()) continue;
    state->probed.push_back(address);
    // Counted before the probe starts, so that it cannot finish uncounted.
    ++state->in_flight;
    // Detached, so that browsing goes on while probes run. Cancelling the source does not reach
    // them, which is why they hold the state by shared pointer and test closed.
    asio::co_spawn(ex, mdns_probe(state, address, options.probe_timeout, client), asio::detached);
  }
  // stop() joins the browser's thread: not on a runtime worker.
  auto stop = [browser] { browser->stop(); };
  co_await runtime::run_blocking(std::move(stop));
  // Cleared before in_flight is read. Probes that ended earlier are already off the count, and the
  // last one still running will now see false and set idle; the other order of events would leave
  // the wait without a wake-up.
  state->browsing = false;
  if (state->in_flight > 0) co_await state->idle.wait();
}

}  // namespace

// Tells hosts that gave no usable sign of life from those that answered. A refusal or an oversized
// reply proves that something is there, so neither is silent.
bool is_silent(ProbeError const& e) {
  if (!e.error) return false;
  using K = TarvelError::Kind;
  return e.error->kind == K::Unreachable || e.error->kind == K::TimedOut ||
         (e.error->kind == K::Broken && !e.error->oversized);
}

bool SeenSet::insert(TarvelAddress const& address) {
  std::lock_guard lk(mu_);
  return seen_.insert(address).second;
}

std::size_t SeenSet::size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

DiscoveryOptions DiscoveryOptions::make(std::vector<TarvelAddress> addresses, bool sweep, std::optional<bool> mdns,
                                        bool loopback) {
  DiscoveryOptions o;
  o.addresses = std::move(addresses);
  o.sweep = sweep;
  // An unset choice counts as off.
  o.mdns = mdns.value_or(false);
  o.loopback = loopback;
  return o;
}

// These conditions must stay the same as those in run_sources, or the outcome would name sources
// that did not run.
std::vector<DiscoverySource> tried_sources(DiscoveryOptions const& options) {
  std::vector<DiscoverySource> tried;
  if (options.mdns) tried.push_back(DiscoverySource::mdns);
  if (options.sweep) tried.push_back(DiscoverySource::sweep);
  if (!options.addresses.empty()) tried.push_back(DiscoverySource::remembered);
  return tried;
}

Task<void> run_sources(DiscoveryOptions options, net::HttpClient client, std::shared_ptr<SeenSet> seen,
                       DiscoverySink sink) {
  // Every source gets its own copy. The copies share the set, but the sink is copied too, so a
  // sink with state should hold it by pointer, as match_fingerprint does.
  Reporter report{std::move(seen), std::move(sink)};
  std::vector<Task<void>> sources;
  if (options.mdns) sources.push_back(mdns_source(options, client, report));
  if (options.sweep) sources.push_back(sweep_source(options.loopback, client, report));
  if (!options.addresses.empty()) sources.push_back(listed_source(options, client, report));
  co_await join_all(std::move(sources));
}

Task<DiscoveryOutcome> run(net::HttpClient client, DiscoveryOptions options, DiscoverySink sink) {
  DiscoveryOutcome outcome;
  // Must come before options is moved away below.
  outcome.tried = tried_sources(options);
  auto seen = std::make_shared<SeenSet>();
  co_await run_sources(std::move(options), std::move(client), seen, std::move(sink));
  outcome.found = seen->size();
  co_return outcome;
}

// Empties the slot, so a second call gives none until another match is stored.
std::optional<TarvelProbe> ProbeSlot::take() {
  std::lock_guard lk(mu);
  return std::exchange(probe, std::nullopt);
}

DiscoverySink match_fingerprint(std::string wanted, std::shared_ptr<ProbeSlot> slot) {
  return [wanted = std::move(wanted), slot = std::move(slot)](TarvelProbe probe) {
    auto fp = probe.info.fingerprint();
    // A probe without a fingerprint never matches.
    if (!fp || *fp != wanted) return;
    std::lock_guard lk(slot->mu);
    // A later match replaces an earlier one that has not been taken.
    slot->probe = std::move(probe);
  };
}

// Picks the one address to probe for an announced service. Announced IPv4 addresses settle it: if
// there are any, the host name is not tried, even when none of them is local.
std::optional<TarvelAddress> mdns_target(std::vector<asio::ip::address_v4> const& ipv4, std::string const& host,
                                         std::uint16_t port, bool loopback, NameResolver const& resolve) {
  auto local_v4 = [&](std::vector<asio::ip::address_v4> list) -> std::optional<TarvelAddress> {
    std::sort(list.begin(), list.end());
    for (auto const& a : list) {
      TarvelAddress t(Ipv4Bytes(a.to_bytes()), port);
      if (t.is_local(loopback)) return t;
    }
    return std::nullopt;
  };
  if (port == 0) return std::nullopt;
  if (!ipv4.empty()) return local_v4(ipv4);

  std::string name = host;
  // Announced names may end in the root dot: "box.local." with port 8080 is parsed as
  // "box.local:8080".
  if (!name.empty() && name.back() == '.') name.pop_back();
  auto named = TarvelAddress::parse(name + ":" + std::to_string(port));
  // A host that parses as an IP literal is turned down; only real names go to the resolver.
  if (!named || !std::holds_alternative<HostName>(named->host())) return std::nullopt;
  // The name goes through the resolver once, here, and the probe goes to the address it gave: probing the
  // name would resolve it again, and the second answer need not be the one that was checked.
  auto found = resolve ? resolve(std::get<HostName>(named->host()).text) : std::vector<asio::ip::address>{};
  std::vector<asio::ip::address_v4> v4;
  std::vector<asio::ip::address_v6> v6;
  for (auto const& a : found) {
    if (a.is_v4()) v4.push_back(a.to_v4());
    else v6.push_back(a.to_v6());
  }
  // IPv6 is considered only when no resolved IPv4 address is local.
  if (auto t = local_v4(std::move(v4))) return t;
  std::sort(v6.begin(), v6.end());
  for (auto const& a : v6) {
    if (a.is_v4_mapped()) continue;
    TarvelAddress t(Ipv6Bytes(a.to_bytes()), port);
    if (t.is_local(loopback)) return t;
  }
  return std::nullopt;
}

}  // namespace corvelle::tarvel::discover
