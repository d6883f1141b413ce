/*
 * Carries out the calls to a Tarvel as coroutines. A probe waits for a permit from a process-wide
 * semaphore, asks tarvel/info, and on success hands back the client that reached the Tarvel for
 * use in later calls. Launch, stop and remove are thin layers over app_action(), and check_token()
 * judges a token by the outcome of list_apps(). usable_tarvel_token() passes that check, bound to
 * one client, to the token search. The semaphore and two counters are the state that probes share.
 */
#include "tarvel/api.hpp"

#include "shared/core.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace corvelle::tarvel {

known::ProbeFacts TarvelProbe::facts() const { return known::ProbeFacts{client.address, info.name, info.model, info.os}; }

// Boost.System calls this when value() is asked of a result that holds a ProbeError; an absent
// error means that something answered but was no Tarvel.
void throw_exception_from_error(ProbeError const& e, boost::source_location const&) {
  throw std::runtime_error(e.error ? e.error->display() : std::string("not a Tarvel"));
}

namespace api {

namespace {
std::atomic<std::uint64_t> sockets_retried{0};
std::atomic<std::uint64_t> probes_lost{0};
}  // namespace

// The two counters are loaded one after the other, so under running probes the pair need not
// belong to a single instant.
ProbeSocketCounts probe_socket_counts() { return {sockets_retried.load(), probes_lost.load()}; }

runtime::Semaphore& probe_sockets() {
  // Never destroyed: a probe of a runtime that stopped while it waited for a permit stays queued in it, holding
  // that runtime's executor, and destroying it at exit would reach into the runtime's freed context.
  static runtime::Semaphore& sockets = *new runtime::Semaphore(probe_socket_limit);
  return sockets;
}

runtime::Task<boost::system::result<TarvelProbe, ProbeError>> probe(TarvelAddress address,
                                                                    std::chrono::milliseconds probe_timeout,
                                                                    net::HttpClient client, DiscoverySource source) {
  core::Timings standard;
  TarvelClient tc(std::move(address), probe_timeout, standard.request_timeout, standard.pair_timeout,
                  standard.install_timeout, std::move(client));
  // The permit stays in this local until the probe returns, so the pauses between attempts are
  // spent holding it too.
  auto permit = co_await probe_sockets().acquire();
  if (!permit) {
    // Cancelled while waiting: nothing was asked; whoever cancelled does not read this.
    ProbeError cancelled;
    cancelled.error = TarvelError::timed_out();
    co_return cancelled;
  }
  // The patience is counted from here, after the wait for a permit, so a long queue does not use
  // it up.
  auto give_up = std::chrono::steady_clock::now() + no_socket_patience;
  auto pause = std::chrono::milliseconds(20);
  TarvelResult<Reply> reply = TarvelError::timed_out();
  for (;;) {
    reply = co_await tc.send(tc.request("GET", "tarvel/info"), probe_timeout, small_reply_cap);
    // Only a failure marked no_socket is tried again; an answer or any other error, a time-out
    // included, is final.
    if (reply || !reply.error().no_socket) break;
    // Tested after an attempt, so at least one is made however late the probe got its permit.
    if (std::chrono::steady_clock::now() >= give_up) {
      ++probes_lost;
      break;
    }
    // Counted before the pause. If the sleep is cut short, the loop ends with the last no_socket
    // error in reply, and probes_lost is not raised.
    ++sockets_retried;
    // Out of descriptors for a moment (other runs, other work): wait for some to be closed.
    if (!co_await runtime::sleep(pause)) break;
    // The pauses run 20, 40, 80, 160 and then 250 ms each.
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
  if (!reply) {
    ProbeError e;
    // An oversized body did come from something that answered, so error is left empty, which reads
    // as "not a Tarvel" rather than as a failed call.
    if (!reply.error().oversized) e.error = reply.error();
    co_return e;
  }
  auto info = TarvelInfo::parse(reply->body);
  if (!info.is_tarvel()) {
    ProbeError not_a_tarvel;
    co_return not_a_tarvel;
  }
  TarvelProbe p{std::move(info), std::move(tc), source};
  co_return p;
}

core::CoreError probe_error(ProbeError e, TarvelAddress const& address) {
  std::string at = address.display();
  // No error and Refused both mean that something answered; the remaining kinds, a time-out among
  // them, are reported as unreachable.
  if (!e.error || e.error->kind == TarvelError::Kind::Refused) {
    std::string message = "Something answered at " + at + ", and it was not a Tarvel.";
    if (!e.error) return core::CoreError::make(core::codes::not_a_tarvel, std::move(message));
    return core::CoreError::from_tarvel(core::codes::not_a_tarvel, std::move(message), std::move(e.error->message),
                                        e.error->status);
  }
  return core::CoreError::make(core::codes::tarvel_unreachable, "Nothing answered at " + at + ".");
}

runtime::Task<TarvelResult<AppList>> list_apps(TarvelClient client, std::string token) {
  auto request = client.request("GET", "v1/apps");
  bearer(request, token);
  auto reply = co_await client.send(std::move(request), client.request_timeout, large_reply_cap);
  if (!reply) co_return reply.error();
  auto list = parse_apps(reply->body);
  // parse_apps() sees only the body, so the status is added here. A body without a list is still a
  // success, with recognised false, and the caller has to look at that flag.
  list.status = reply->status;
  co_return list;
}

runtime::Task<TarvelResult<Reply>> app_action(TarvelClient client, std::string token, std::string method,
                                              std::string app_id, std::optional<std::string> action) {
  std::optional<std::string_view> act;
  // act is a view into action, a parameter kept in the coroutine frame, so it stays valid while
  // the path is built.
  if (action) act = *action;
  auto path = encode_path_segment(app_id, act);
  if (!path) co_return TarvelError::invalid(std::string(app_id_missing));
  // Must be read before method is moved into the request on the next line.
  bool post = method == "POST";
  auto request = client.request(std::move(method), *path);
  bearer(request, token);
  if (post) request.body = std::string();  // an empty body goes out with Content-Length: 0
  co_return co_await client.send(std::move(request), client.request_timeout, small_reply_cap);
}

runtime::Task<TarvelResult<Reply>> launch(TarvelClient client, std::string token, std::string app_id) {
  std::optional<std::string> action("launch");
  co_return co_await app_action(std::move(client), std::move(token), "POST", std::move(app_id), std::move(action));
}

runtime::Task<TarvelResult<Reply>> stop(TarvelClient client, std::string token, std::string app_id) {
  std::optional<std::string> action("stop");
  co_return co_await app_action(std::move(client), std::move(token), "POST", std::move(app_id), std::move(action));
}

runtime::Task<TarvelResult<Reply>> remove_app(TarvelClient client, std::string token, std::string app_id) {
  std::optional<std::string> none;
  co_return co_await app_action(std::move(client), std::move(token), "DELETE", std::move(app_id), std::move(none));
}

runtime::Task<tokens::TokenCheck> check_token(TarvelClient client, std::string token) {
  auto r = co_await list_apps(std::move(client), std::move(token));
  // Any successful reply counts, even one whose body held no list, since the token is judged by
  // the status alone.
  if (r) co_return tokens::TokenCheck::Accepted;
  // Only a 401 speaks against the token. Another refusal or a failed connection says nothing
  // certain about it and gives Unsure.
  if (r.error().kind == TarvelError::Kind::Refused && r.error().status == 401) co_return tokens::TokenCheck::Rejected;
  co_return tokens::TokenCheck::Unsure;
}

}  // namespace api
}  // namespace corvelle::tarvel

namespace corvelle::core {

runtime::Task<boost::system::result<std::optional<std::string>, CoreError>> usable_tarvel_token(
    Core const& core, store::SecretStoreHandle store, std::string fingerprint, tarvel::TarvelClient client) {
  tarvel::tokens::LegacyDirs dirs{core.legacy_roaming_dir, core.legacy_config_dir};
  std::string address = client.address.display();
  // The lambda keeps its own client and gives each call a copy, so it can test several tokens in
  // turn. It is a plain function returning check_token()'s task, so that task does not depend on
  // the lambda's captures.
  tarvel::tokens::TokenChecker check = [client](std::string token) -> runtime::Task<tarvel::tokens::TokenCheck> {
    return tarvel::api::check_token(client, std::move(token));
  };
  co_return co_await tarvel::tokens::usable_token(std::move(store), std::move(dirs), std::move(fingerprint),
                                                  std::move(address), std::move(check));
}

runtime::Task<boost::system::result<std::optional<std::string>, CoreError>> usable_tarvel_token(
    Core const& core, std::string fingerprint, tarvel::TarvelClient client) {
  // A copy of the shared handle, so the store lives on for the inner call. core itself is passed
  // on by reference and must still exist when that call reads its legacy directories.
  store::SecretStoreHandle secrets = core.secrets;
  co_return co_await usable_tarvel_token(core, std::move(secrets), std::move(fingerprint), std::move(client));
}

}  // namespace corvelle::core
