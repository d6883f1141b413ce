#pragma once
// soketi, a real Pusher-protocol server (the npm package in tests/realtime-peer, installed by scripts/deps),
// run by a test on loopback with a free port and the test's app id, key and secret:
//
//   kit::Soketi soketi;                       // options: app id, key, secret, TLS with a kit::TestCa certificate
//   if (auto why = soketi.start()) { ...skip or fail with *why... }
//   ... connect to soketi.ws_url() with soketi.key() ...
//   soketi.trigger("private-user-1", "job.updated", "{}");   // through its HTTP API, signed with the secret
//   soketi.stop();                            // SIGTERM: it tells its clients (4200) and exits
//
// A test peer only: nothing of it is shipped. Its output goes to a file named in start()'s failure text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvelle::kit {

struct SoketiOptions {
  std::string app_id = "corvelle-test";
  std::string key = "corvelle-key";
  std::string secret = "corvelle-secret";
  bool tls = false;  // wss (and https for the HTTP API) with a certificate of kit::TestCa for its address and name
  std::string address = "127.0.0.1";  // where it listens (a loopback address)
  std::string name;                    // the host name ws_url() gives (empty: the address)
};

class Soketi {
 public:
  explicit Soketi(SoketiOptions options = {});
  ~Soketi();  // kills it when it still runs
  Soketi(const Soketi&) = delete;
  Soketi& operator=(const Soketi&) = delete;

  // Where the program is, or why it cannot be run (not installed).
  static std::optional<std::string> missing();

  // Starts it (again, on the same port after a stop or kill) and waits until it listens, at most `limit`.
  // Nothing on success, else why it did not start.
  std::optional<std::string> start(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGTERM, then waits for it to end (at most 15 s, then SIGKILL).
  void stop();
  // SIGKILL at once.
  void kill();
  bool running() const;

  std::string ws_url() const;  // "ws://{name or address}:{port}" ("wss://" with TLS)
  std::uint16_t port() const { return port_; }
  const SoketiOptions& options() const { return options_; }

  // Triggers an event on a channel through the HTTP API (POST /apps/{id}/events), signed with the secret.
  // True when soketi answered 200.
  bool trigger(std::string const& channel, std::string const& event, std::string const& data);

 private:
  SoketiOptions options_;
  std::uint16_t port_ = 0;
  std::uint16_t metrics_port_ = 0;
  std::uint16_t cluster_port_ = 0;
  mutable int pid_ = -1;  // cleared once the process was reaped
  std::string dir_;  // certificate files and the output log
};

}  // namespace corvelle::kit
