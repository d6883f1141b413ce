#pragma once
// A stand-in Tarvel for tests: its HTTP API on its own loopback address 127.0.0.N, port 8843 (a Tarvel's
// port is fixed, so each fake takes an address of its own and tests can run side by side).
//
//   kit::FakeTarvel tarvel;                       // 127.0.0.N:8843, name/model/os from FakeTarvelOptions
//   tarvel.add_app(R"({"id":"a1","packageName":"com.example.a","name":"A"})");
//   ... TarvelClient for tarvel.address(), token tarvel.token() ...
//   tarvel.answer("GET", "/v1/apps", kit::Reply::json(409, R"({"error":"busy"})"));  // scripted refusal
//
// It serves tarvel/info (no token), v1/apps (list, multipart upload, launch, stop, delete; bearer token),
// v1/pair/request (approve, refuse, hold open, not pairing), v1/pair (code) and, on the same address and port,
// the log stream v1/logs (a WebSocket; the token goes in its query):
//
//   kit::LogScript script;
//   script.lines = {"one", "two"};
//   tarvel.script_logs(script);                   // the next log connections get these lines, then a close
//
// Every request is logged, log upgrades included.
#include "kit/http_server.hpp"
#include "kit/multipart_digest.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::kit {

// The port every fake Tarvel listens on.
inline constexpr std::uint16_t fake_tarvel_port = 8843;

// Calls `bind` with 127.0.0.N for N = 2, 3, ... (starting at an offset of this process) until it returns
// true; for servers on a fixed port, so that fakes of parallel tests do not collide.
std::string bind_own_loopback(const std::function<bool(const std::string& address)>& bind);

struct FakeTarvelOptions {
  std::string name = "Living room";
  std::string model = "Tarvel One";
  std::string os = "TarvelOS 3.1";
  std::string token = "tok-3f9a";  // the bearer token the Tarvel accepts (and hands out when pairing)
  std::uint16_t port = fake_tarvel_port;
  // Listen on exactly this address (e.g. one of a kit::FarSubnet) instead of an own 127.0.0.N.
  std::optional<std::string> host;
};

// How the fake answers a pairing request.
enum class PairMode {
  approve,      // 200 {"token","id"}
  refuse,       // 403 {"error":"declined","message":"The owner declined."}
  hold,         // keeps the request open without answering (for time-outs)
  not_pairing,  // 409 {"error":"not_pairing","message":"Pairing is switched off."}
};

// How the fake log stream behaves for the next connections.
struct LogScript {
  // silent: reads nothing, answers nothing; close_then_hold: a close frame, then the TCP connection kept open
  // (whatever the client sends is read and ignored) until the client ends it.
  enum class End { close, drop, hold, oversized, silent, close_then_hold };
  std::optional<unsigned> refuse_status;  // answer the upgrade with this status and refuse_body (JSON)
  std::string refuse_body;
  std::vector<std::string> lines;         // text frames
  std::vector<std::string> binary_lines;  // binary frames, after the text ones
  End end = End::close;
  std::uint16_t close_code = 1000;        // 0: a close frame without payload
  std::string close_reason;
  std::chrono::milliseconds line_delay{0};  // a wait after the upgrade, before the lines
};

class FakeTarvel {
 public:
  explicit FakeTarvel(FakeTarvelOptions options = {});
  ~FakeTarvel();

  const std::string& host() const;  // "127.0.0.N"
  std::uint16_t port() const;
  std::string address() const;      // "127.0.0.N:8843"
  std::string token() const;

  // tarvel/info: the JSON built from the options, or this body exactly.
  void set_info_body(std::string body);
  // v1/apps: the elements (JSON texts) listed under "apps", or this body exactly.
  void add_app(std::string element_json);
  void set_apps_body(std::string body);
  void set_token(std::string token);
  void set_pair_mode(PairMode mode);
  void set_pair_code(std::string code);  // the code v1/pair accepts (default "246810")

  // Answers every `method` request for `path` with this reply from now on (scripted refusals, resets,
  // redirects, huge bodies, delays). Later scripts win.
  void answer(std::string method, std::string path, Reply reply);

  // v1/logs: how the log stream behaves from now on (default: no lines, then a close 1000).
  void script_logs(LogScript script);
  // The close frame the client sent on the last log connection that ended with End::hold, once it did.
  std::optional<net::WsClose> log_client_close() const;
  // Sends a text frame on every open log connection once it holds (End::hold): at once when it does already.
  void push_log_line(std::string line);
  // Log connections open now, and the most that were open at once.
  int open_logs() const;
  int max_open_logs() const;
  // Blocks until `n` log connections are open at once (or the time runs out).
  bool wait_open_logs(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Upload bodies received on POST v1/apps, in order (none are kept while streaming).
  std::vector<std::string> uploads() const;
  // The files of the accepted uploads, in order: part name, file name, type, length and SHA-256.
  std::vector<UploadedFile> uploaded_files() const;
  // Uploads are read as they stream in, keeping only the file's length and digest (for builds larger than
  // the server would hold).
  void set_streaming_uploads(bool on);
  // After an accepted upload, the app list holds this element: at once (0), after that many further reads
  // of the list, or never (none, the default).
  void list_after_upload(std::string element_json, std::optional<std::size_t> after_reads = 0);
  // The next uploads are read (and recorded) as usual, then answered with these replies in order instead of
  // 200 {"ok":true}. A reply outside 2xx adds nothing to the list.
  void script_upload(Reply reply);

  std::vector<RecordedRequest> requests() const;
  HttpServer& http();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace corvelle::kit
