#pragma once
// A stand-in for the Corvelle service over HTTPS on loopback, built on kit::HttpServer.
//
// It keeps a small happy-path state: issued sessions (access and refresh tokens with configurable lifetimes),
// device-code sign-ins, jobs, Tarvels, asks, the library and build downloads; every endpoint the core calls
// answers from it. A test changes that state, or scripts the next replies of one route (a 401 once, a 500
// with an HTML body, a slow reply, a reset mid-body ...), and checks the request log afterwards.
//
//   kit::FakeService service;
//   auto cloud = make_cloud(service.base(), kit::FakeService::ca_pem(), store);
//   service.script("GET", "/v1/me/library", kit::FakeService::error(500, "oops"));   // next GET only
//   ... call ...
//   auto log = service.requests("GET", "/v1/me/library");
//
// Authorised routes accept only access tokens the fake issued and that have not expired or been revoked;
// others get 401 {"error":{"code":"unauthorized",...}}. Handlers run on the server's thread; every public
// member may be called from the test's thread at any time.
#include "cloud/client.hpp"
#include "cloud/records_session.hpp"
#include "kit/http_server.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::kit {

struct FakeServiceOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;               // 0: an ephemeral port (a desktop's api.corvelle.test uses 443)
  std::vector<std::string> cert_names;  // names in its certificate (none: the address and "localhost")
  std::int64_t access_ttl_ms = 15 * 60 * 1000;            // lifetime of each issued access token
  std::int64_t refresh_ttl_ms = 30LL * 24 * 3600 * 1000;  // lifetime of each issued refresh token
  bool rotate_refresh = true;  // a refresh issues a new refresh token and revokes the old one
  std::string user_id = "01HUSER0000000000000000000";
  std::int64_t device_expires_in = 600;  // seconds, as the device-code start answers
  std::int64_t device_interval = 0;      // seconds (the client waits at least 50 ms)
};

// What the device-code poll answers, one entry per poll request; when the queue is empty it approves.
// `hold` answers authorization_pending, and stays first in the queue, until the test releases the sign-in's
// user code (release_approval); then it approves.
enum class DeviceAnswer { pending, slow_down, denied, expired, approve, hold };

class FakeService {
 public:
  explicit FakeService(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "https://127.0.0.1:PORT/" (with the trailing "/" a configured base address may have).
  std::string base() const;
  // The CA that signed the service's certificate, for the client's extra trusted CAs.
  static std::string ca_pem();
  HttpServer& server() { return server_; }

  // ---- scripted replies ----

  // The next `times` requests of `method` to `path` (decoded, without query; a trailing "*" matches a prefix)
  // get `reply` instead of the fake's own answer. Scripts for one route are used in the order given.
  void script(std::string method, std::string path, Reply reply, std::size_t times = 1);
  // The same with a handler; `times` = 0 keeps it for good.
  void script(std::string method, std::string path, Handler handler, std::size_t times);
  // The next `times` requests of `method` to `path` get the fake's own answer, held back while `hold` is set
  // (the request has its effect at once; only the reply waits).
  void hold(std::string method, std::string path, std::shared_ptr<std::atomic<bool>> hold, std::size_t times = 1);
  // Scripted replies not used yet.
  std::size_t scripts_left() const;

  // {"error":{"code": code,"message": message}} with the status.
  static Reply error(unsigned status, std::string code, std::string message);
  // A non-JSON body (e.g. an HTML error page).
  static Reply html(unsigned status, std::string body);

  // ---- sessions ----

  // Issues a session as a sign-in would (the client normally gets it from a device-code poll).
  cloud::TokenPair issue_session(std::optional<std::string> user_id = std::nullopt);
  // Lifetimes of tokens issued from now on.
  void set_token_lifetimes(std::int64_t access_ttl_ms, std::int64_t refresh_ttl_ms);
  void revoke_access(std::string const& access_token);
  void revoke_refresh(std::string const& refresh_token);
  bool refresh_valid(std::string const& refresh_token) const;
  std::size_t sessions_issued() const;
  // Every access token, refresh token and device code handed out so far (none may reach a log).
  std::vector<std::string> secrets_issued() const;

  // ---- device-code sign-in ----

  // Answers for the next device-code start (and its polls). Without a plan a start's polls approve at once.
  void plan_device(std::vector<DeviceAnswer> answers);
  void set_device_timing(std::int64_t expires_in, std::int64_t interval);
  // User codes for the next starts, in order; afterwards "WDJB-MJHT".
  void set_user_codes(std::vector<std::string> codes);
  // Lets the held polls of the sign-in with this user code approve.
  void release_approval(std::string const& user_code);

  // ---- account data ----

  // Adds or replaces a job (an object with at least id, tarvelId, appId, status). `claim` holds the rest of
  // a claim reply: tarvelFingerprint, app, build and optionally installedCertificate.
  void put_job(boost::json::object job, boost::json::object claim = {});
  std::optional<boost::json::object> job(std::string const& id) const;
  // The library reply (default {"teams":[]}); `tarvel_id` set: the reply for ?tarvel= that id.
  void set_library(boost::json::value library, std::optional<std::string> tarvel_id = std::nullopt);
  // The ask list's items.
  void set_rings(boost::json::array rings);
  // The `tarvel` record answered to a sync of `fingerprint` (default: one made from the request), and `due`.
  void set_tarvel(std::string const& fingerprint, boost::json::object tarvel, boost::json::array due = {});
  // The bytes GET v1/builds/{id}/download answers with.
  void set_build(std::string const& build_id, std::string bytes);
  // The build's download as `size` bytes of kit::generated_bytes(), made as they are sent (any size, nothing
  // held); gives their SHA-256 in lower-case hexadecimal.
  std::string set_generated_build(std::string const& build_id, std::uint64_t size);
  // How many GETs of the build's download arrived.
  std::size_t downloads(std::string const& build_id) const;
  // Realtime authorisation signs as the Pusher protocol does ("{key}:" + hex HMAC-SHA256 with the secret of
  // "{socket_id}:{channel}") instead of answering a placeholder.
  void sign_realtime(std::string key, std::string secret);

  // ---- log ----

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Requests of `method` to `path` (decoded path; trailing "*" matches a prefix).
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_log() { server_.clear_log(); }
  // The bodies of the job reports (PATCH v1/desktop/tarvel-jobs/{id}) of one job, in arrival order.
  std::vector<std::string> patches(std::string const& job_id) const;

  struct State;

 private:
  HttpServer server_;
  std::shared_ptr<State> state_;
};

// A service client for the fake: its base address, the test CA, the given store.
std::shared_ptr<cloud::Cloud> make_cloud(runtime::Executor io, FakeService const& service,
                                         store::SecretStoreHandle secrets, cloud::CloudOptions options = {});
// The same with the HTTP client's connect and read time-outs shortened.
std::shared_ptr<cloud::Cloud> make_cloud(runtime::Executor io, FakeService const& service,
                                         store::SecretStoreHandle secrets, cloud::CloudOptions options,
                                         cloud::ClientTimeouts timeouts);

}  // namespace corvelle::kit
