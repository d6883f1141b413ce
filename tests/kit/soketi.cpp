/*
 * Runs a soketi server as a child process and sends it events over HTTP. The constructor prepares
 * a temporary directory with the certificate files, start() picks ports, builds the environment
 * and spawns the program, then polls until a TCP connection succeeds. pid_ is the state that
 * start(), running(), stop() and kill() share: it is positive while a child is still to be reaped
 * and -1 otherwise. trigger() needs a started server, as it uses the port that start() chose.
 */
#include "kit/soketi.hpp"

#include "kit/pusher_sign.hpp"
#include "kit/test_ca.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace corvelle::kit {

namespace fs = std::filesystem;

namespace {

fs::path program() { return fs::path(CORVELLE_TEST_DATA_DIR) / ".." / "realtime-peer" / "node_modules" / ".bin" / "soketi"; }

// Binds to port 0 so that the kernel picks a port, reads the choice back and closes the socket
// again. Returns 0 when a step fails.
std::uint16_t free_port(std::string const& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Tests with a real connect, which is closed at once, so the server sees a short connection
// without data for the successful poll.
bool listening(std::string const& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Soketi::Soketi(SoketiOptions options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/corvelle-soketi.XXXXXX";
  if (char* d = ::mkdtemp(tmpl)) dir_ = d;
  if (options_.tls && !dir_.empty()) {
    std::vector<std::string> names{options_.address, "localhost"};
    if (!options_.name.empty()) names.insert(names.begin(), options_.name);
    auto ck = TestCa::instance().issue(names);
    std::ofstream(dir_ + "/cert.pem") << ck.cert_pem;
    std::ofstream(dir_ + "/key.pem") << ck.key_pem;
  }
}

Soketi::~Soketi() {
  // The child must be gone before its directory is removed, since it writes its log there.
  kill();
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::optional<std::string> Soketi::missing() {
  std::error_code ec;
  if (!fs::exists(program(), ec))
    return "soketi is not installed (" + program().lexically_normal().string() + "; scripts/deps installs it)";
  return std::nullopt;
}

std::optional<std::string> Soketi::start(std::chrono::milliseconds limit) {
  if (auto why = missing()) return why;
  if (running()) return std::nullopt;
  // Ports are chosen on the first start only, so a restarted server is found again at the URL its
  // clients already hold.
  if (port_ == 0) {
    port_ = free_port(options_.address);
    metrics_port_ = free_port("127.0.0.1");
    cluster_port_ = free_port("127.0.0.1");
  }
  std::vector<std::string> env;
  // Inherited SOKETI_ variables are dropped, so the caller's shell cannot change the server's
  // settings and no name appears twice.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("SOKETI_", 0) != 0) env.emplace_back(*e);
  auto set = [&](std::string name, std::string value) { env.push_back(name + "=" + value); };
  set("SOKETI_PORT", std::to_string(port_));
  set("SOKETI_HOST", options_.address);
  set("SOKETI_DEFAULT_APP_ID", options_.app_id);
  set("SOKETI_DEFAULT_APP_KEY", options_.key);
  set("SOKETI_DEFAULT_APP_SECRET", options_.secret);
  set("SOKETI_METRICS_HOST", "127.0.0.1");
  set("SOKETI_METRICS_SERVER_PORT", std::to_string(metrics_port_));
  // Cluster discovery broadcasts unless it is held to loopback.
  set("SOKETI_CLUSTER_HOST", "127.0.0.1");
  set("SOKETI_CLUSTER_UNICAST_ADDRESSES", "127.0.0.1");
  set("SOKETI_CLUSTER_PORT", std::to_string(cluster_port_));
  set("SOKETI_SHUTDOWN_GRACE_PERIOD", "1000");
  if (options_.tls) {
    set("SOKETI_SSL_CERT", dir_ + "/cert.pem");
    set("SOKETI_SSL_KEY", dir_ + "/key.pem");
  }
  std::vector<char*> envp;
  // These pointers refer into the strings of env, so env must not change from here until the
  // spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string prog = program().string();
  std::string log = dir_ + "/soketi.log";
  std::vector<std::string> args{prog, "start"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The log is opened as descriptor 1 before 2 is made a copy of it, so both streams end up in one
  // file. O_APPEND keeps the output of earlier starts.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return "soketi could not be started (" + std::string(std::strerror(rc)) + ")";
  pid_ = pid;

  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Checked before each connection attempt, so a child that exits early is reported at once and
    // not after the whole limit.
    if (!running()) return "soketi ended before it listened; see " + log;
    if (listening(options_.address, port_)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill();
  return "soketi did not listen within " + std::to_string(limit.count()) + " ms; see " + log;
}

bool Soketi::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, 0 means the child still runs and its own pid means it has ended and was reaped
  // by this call. The pid is then forgotten, because the system may give it to another process
  // that must not be signalled.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return r == 0;
}

void Soketi::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Does nothing when the loop above has already seen the child end, as running() has then set
  // pid_ to -1.
  kill();
}

void Soketi::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waits without a limit, which is short after SIGKILL, so no zombie stays behind and a later
  // start() begins with no child.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Soketi::ws_url() const {
  std::string host = options_.name.empty() ? options_.address : options_.name;
  return std::string(options_.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port_);
}

bool Soketi::trigger(std::string const& channel, std::string const& event, std::string const& data) {
  std::string body = boost::json::serialize(
      boost::json::object{{"name", event}, {"channels", boost::json::array{channel}}, {"data", data}});
  std::string path = "/apps/" + options_.app_id + "/events";
  // The parameters stand in alphabetical order, as the Pusher HTTP API expects in the signed text.
  // body_md5 ties the signature to the body, so the very string hashed here must be the one sent.
  std::string query = "auth_key=" + options_.key + "&auth_timestamp=" + std::to_string(std::time(nullptr)) +
                      "&auth_version=1.0&body_md5=" + md5_hex(body);
  std::string signature = hmac_sha256_hex(options_.secret, "POST\n" + path + "\n" + query);
  // Uses the address even when a name is set, so the name need not resolve; the certificate lists
  // the address too. The signature comes last because it cannot cover itself.
  std::string url = std::string(options_.tls ? "https://" : "http://") + options_.address + ":" + std::to_string(port_) + path +
                    "?" + query + "&auth_signature=" + signature;

  // A runtime of its own lets a test call this from ordinary blocking code. Declared before the
  // client, it is destroyed after it.
  runtime::Runtime rt(1);
  net::ClientOptions co;
  co.extra_ca_pem = TestCa::instance().ca_pem();
  co.connect_timeout = std::chrono::seconds(5);
  auto client = net::HttpClient::make(rt.executor(), co);
  if (!client) return false;
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = std::chrono::seconds(10);
  auto res = runtime::block_on(rt, client->send(std::move(req)));
  return res && res->status == 200;
}

}  // namespace corvelle::kit
