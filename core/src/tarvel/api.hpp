#pragma once
// What this computer asks of a Tarvel: who are you (tarvel/info, which also decides whether whatever answered
// is a Tarvel at all, and gives the fingerprint under which it is remembered), which games do you have
// (v1/apps, read leniently: Tarvels name every key in several ways), and launch, stop or remove this game.
#include "error/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "store/secret_store.hpp"
#include "tarvel/address.hpp"
#include "tarvel/client.hpp"
#include "tarvel/known.hpp"
#include "tarvel/tokens.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/json/fwd.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::core {
struct Core;
}

namespace corvelle::tarvel {

// How an address came to be probed, in this order.
enum class DiscoverySource { mdns, sweep, remembered, typed };

// "mdns", "sweep", "remembered", "typed".
std::string_view source_text(DiscoverySource source);

// The lower-case hexadecimal SHA-256 of the present texts joined by "|"; none when no text is present.
// The Tarvel's fingerprint is that of (model, name).
std::optional<std::string> fingerprint(std::span<const std::optional<std::string>> parts);

// A Tarvel's answer to tarvel/info.
struct TarvelInfo {
  std::vector<std::string> capabilities;  // the text elements of `capabilities`
  std::optional<std::string> model;       // present when a JSON text, also an empty one
  std::optional<std::string> name;
  std::optional<std::string> os;

  // Never fails: a body that is no JSON object gives an empty record.
  static TarvelInfo parse(std::string_view body);

  // A Tarvel's answer has a capability, a model or a name (an os alone is not enough).
  bool is_tarvel() const;

  // SHA-256 of model|name (whichever is present); none when neither is.
  std::optional<std::string> fingerprint() const;

  bool operator==(TarvelInfo const&) const = default;
};

// A successful probe.
struct TarvelProbe {
  TarvelInfo info;
  TarvelClient client;  // reached the Tarvel; carries its address and time-outs
  DiscoverySource source = DiscoverySource::typed;

  std::optional<std::string> fingerprint() const { return info.fingerprint(); }
  // What the known-Tarvel list records of it.
  known::ProbeFacts facts() const;
};

// A failed probe: something answered 2xx but is not a Tarvel (no `error`), or the call failed.
struct ProbeError {
  std::optional<TarvelError> error;

  bool not_a_tarvel() const { return !error; }
};

[[noreturn]] void throw_exception_from_error(ProbeError const& e, boost::source_location const& loc);

// One game installed on a Tarvel. Texts are untrimmed, as the Tarvel sent them.
struct TarvelApp {
  std::optional<std::string> package_name;  // packageName | package | package_name
  std::string id;                           // id | appId | app_id, else packageName
  std::string name;                         // name | label | title, else packageName, else id
  std::optional<std::string> package_id;    // packageId | package_id
  std::optional<std::string> kind;          // kind | type
  std::optional<std::string> version_name;  // versionName | version | version_name
  std::optional<std::int64_t> version_code; // versionCode | version_code: integers, or whole numbers up to 2^53
  std::optional<bool> running;              // running | isRunning
  std::string raw;                          // the element as compact JSON

  // A native package: `kind` absent or exactly "apk"; anything else is a packaged web game.
  bool is_native() const;
  // packageName (else packageId) for a native package; packageId for a web game.
  std::optional<std::string> package_key() const;
  // The package key and the name, each trimmed and lower-cased, are equal.
  bool matches_package(std::string_view package) const;

  bool operator==(TarvelApp const&) const = default;
};

// The app list; `recognised` is false when the body held no list at all. `status` is the reply's, which a
// caller names when it refuses a list it cannot read.
struct AppList {
  std::vector<TarvelApp> apps;
  bool recognised = false;
  unsigned status = 0;
};

namespace api {

inline constexpr std::string_view app_id_missing = "The Tarvel app id is missing.";

// Probe sockets open at once in this process, over every discovery run and probe together, so that concurrent
// runs share the descriptors instead of exhausting them (a desktop session's usual limit is 1024 open files).
inline constexpr std::size_t probe_socket_limit = 512;
runtime::Semaphore& probe_sockets();

// How long a probe keeps trying when its socket cannot be made (EMFILE, ENFILE, ENOBUFS) before it reports the
// failure as it is.
inline constexpr std::chrono::seconds no_socket_patience{30};

// Counts over the process's life, for measurements: socket attempts tried again for want of descriptors, and
// probes that ran out of no_socket_patience and so reported a host they never asked.
struct ProbeSocketCounts {
  std::uint64_t retried = 0;
  std::uint64_t lost = 0;
};
ProbeSocketCounts probe_socket_counts();

// GET tarvel/info (no token) with its own TarvelClient for the address (the given probe time-out, the
// standard others). A body over 1 MiB, like any 2xx that is not a Tarvel's answer, is not a Tarvel.
// The probe first waits for one of the probe_sockets() permits; its time-out starts once it has one. A socket
// that cannot be made is tried again after a pause (the host is not silent: it was never asked).
runtime::Task<boost::system::result<TarvelProbe, ProbeError>> probe(TarvelAddress address,
                                                                    std::chrono::milliseconds probe_timeout,
                                                                    net::HttpClient client, DiscoverySource source);

// not_a_tarvel "Something answered at {}, and it was not a Tarvel." (a refusal keeps its words and status),
// or tarvel_unreachable "Nothing answered at {}."
core::CoreError probe_error(ProbeError e, TarvelAddress const& address);

// Reads an app list body; never fails.
AppList parse_apps(std::string_view body);
// One element: none when it is not an object or has neither an id nor a package name.
std::optional<TarvelApp> parse_app(boost::json::value const& element);

// GET v1/apps with the token and the request time-out (the body may be up to 16 MiB).
runtime::Task<TarvelResult<AppList>> list_apps(TarvelClient client, std::string token);

// `method` v1/apps/{id}[/{action}] with the token and the request time-out; a blank id is Invalid
// (app_id_missing) and nothing is sent. A POST goes with Content-Length 0.
runtime::Task<TarvelResult<Reply>> app_action(TarvelClient client, std::string token, std::string method,
                                              std::string app_id, std::optional<std::string> action);
runtime::Task<TarvelResult<Reply>> launch(TarvelClient client, std::string token, std::string app_id);
runtime::Task<TarvelResult<Reply>> stop(TarvelClient client, std::string token, std::string app_id);
runtime::Task<TarvelResult<Reply>> remove_app(TarvelClient client, std::string token, std::string app_id);

// Whether the Tarvel accepts the token: its app list answered (Accepted), 401 (Rejected), else Unsure.
runtime::Task<tokens::TokenCheck> check_token(TarvelClient client, std::string token);

}  // namespace api
}  // namespace corvelle::tarvel

namespace corvelle::core {

// A token this computer can use with the Tarvel: the stored one, else the first token of earlier tools that
// the Tarvel (at the client's address) accepts, which is then stored. Kept in the Core's secret store.
runtime::Task<boost::system::result<std::optional<std::string>, CoreError>> usable_tarvel_token(
    Core const& core, std::string fingerprint, tarvel::TarvelClient client);
// The same with another secret store in place of the Core's.
runtime::Task<boost::system::result<std::optional<std::string>, CoreError>> usable_tarvel_token(
    Core const& core, store::SecretStoreHandle store, std::string fingerprint, tarvel::TarvelClient client);

}  // namespace corvelle::core
