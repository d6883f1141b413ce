/*
 * Runs tinyproxy and microsocks as child processes for tests and builds the proxy URLs that
 * clients use. start() checks that the program is installed, settles the port, launches the
 * process and waits until the address accepts a connection. It returns nothing on success and a
 * readable reason otherwise. stop() drops the process but keeps the port, so a later start()
 * listens at the same URL.
 */
#include "kit/proxies.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace corvelle::kit {

namespace fs = std::filesystem;

namespace {

constexpr char tinyproxy_program[] = "/usr/bin/tinyproxy";
constexpr char microsocks_program[] = "/usr/bin/microsocks";

std::optional<std::string> missing_program(char const* path, char const* package) {
  if (::access(path, X_OK) == 0) return std::nullopt;
  return std::string(package) + " is not installed (" + path + "; scripts/deps installs it)";
}

// Takes dotted IPv4 text only; inet_pton() does not resolve host names, so "localhost" gives
// false.
bool socket_address(std::string const& address, std::uint16_t port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return ::inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

}  // namespace

// Tries at least once, even with a limit of zero, then about every 20 ms. An address that does not
// parse gives false at once.
bool wait_listening(std::string const& address, std::uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_in a{};
  if (!socket_address(address, port, a)) return false;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each attempt gets a new socket, because one whose connect() failed cannot be relied on for
    // another try.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Binding to port 0 makes the kernel choose a port, which getsockname() reads back. The socket is
// closed so that the proxy can bind there, so the number is not reserved. 0 means failure.
std::uint16_t free_port(std::string const& address) {
  sockaddr_in a{};
  if (!socket_address(address, 0, a)) return 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// ---- tinyproxy

Tinyproxy::Tinyproxy(TinyproxyOptions options) : options_(std::move(options)) {
  // mkdtemp() writes the final name into this array, so it cannot be a string literal. On failure
  // dir_ stays empty and start() reports it.
  char tmpl[] = "/tmp/corvelle-tinyproxy.XXXXXX";
  if (char* d = ::mkdtemp(tmpl)) dir_ = d;
}

Tinyproxy::~Tinyproxy() {
  // The process goes first, since its log and configuration are in the folder removed next.
  stop();
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::optional<std::string> Tinyproxy::missing() { return missing_program(tinyproxy_program, "tinyproxy"); }

std::optional<std::string> Tinyproxy::start(std::chrono::milliseconds limit) {
  if (auto why = missing()) return why;
  if (dir_.empty()) return std::string("no folder for tinyproxy's files");
  // A second start() while the process is held counts as success and changes nothing.
  if (process_) return std::nullopt;
  // A port from an earlier start is used again; otherwise the option wins, and 0 there asks for a
  // free one.
  if (port_ == 0) port_ = options_.port ? options_.port : free_port(options_.address);
  if (port_ == 0) return "no free port at " + options_.address;
  std::ostringstream conf;
  conf << "Port " << port_ << "\n"
       << "Listen " << options_.address << "\n"
       << "Timeout 60\n"
       << "MaxClients 64\n"
       << "LogLevel Connect\n"
       << "LogFile \"" << log_file().string() << "\"\n";
  // No ConnectPort lines: the test servers listen on ephemeral ports.
  for (auto const& a : options_.allow) conf << "Allow " << a << "\n";
  if (auto const& a = options_.basic_auth) conf << "BasicAuth " << a->user << " " << a->password << "\n";
  auto conf_path = dir_ / "tinyproxy.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // tinyproxy reads it.
  std::ofstream(conf_path) << conf.str();
  // -d keeps tinyproxy in the foreground, so the child started here is the proxy itself and not a
  // parent that exits at once.
  std::vector<std::string> args{"-d", "-c", conf_path.string()};
  process_ = std::make_unique<ChildProcess>(tinyproxy_program, std::move(args));
  if (wait_listening(options_.address, port_, limit)) return std::nullopt;
  // Clearing process_ lets a later start() try again. The log stays in dir_ and goes into the
  // message.
  process_.reset();
  std::ifstream log(log_file());
  std::ostringstream text;
  text << log.rdbuf();
  return "tinyproxy did not listen at " + options_.address + ":" + std::to_string(port_) + ": " + text.str();
}

void Tinyproxy::stop() { process_.reset(); }

std::string Tinyproxy::url(std::optional<Credentials> const& as) const {
  std::string out = "http://";
  if (as) out += as->user + ":" + as->password + "@";
  return out + options_.address + ":" + std::to_string(port_);
}

std::vector<std::string> Tinyproxy::connects() const {
  // "CONNECT   Dec 18 07:33:19.239 [13865]: Request (file descriptor 4): CONNECT host:port HTTP/1.1"
  std::vector<std::string> out;
  std::ifstream log(log_file());
  static constexpr std::string_view mark = "): CONNECT ";
  for (std::string line; std::getline(log, line);) {
    auto at = line.find(mark);
    // Both marks must be present, which passes over other log lines that mention CONNECT.
    if (at == std::string::npos || line.find("Request (") == std::string::npos) continue;
    std::string rest = line.substr(at + mark.size());
    // From "host:443 HTTP/1.1" this keeps "host:443". Entries stay in log order, with repeats.
    out.push_back(rest.substr(0, rest.find(' ')));
  }
  return out;
}

// ---- microsocks

Microsocks::Microsocks(MicrosocksOptions options) : options_(std::move(options)) {}

Microsocks::~Microsocks() { stop(); }

std::optional<std::string> Microsocks::missing() { return missing_program(microsocks_program, "microsocks"); }

// Follows the same steps as Tinyproxy::start(), but passes the settings as arguments and needs no
// folder.
std::optional<std::string> Microsocks::start(std::chrono::milliseconds limit) {
  if (auto why = missing()) return why;
  if (process_) return std::nullopt;
  if (port_ == 0) port_ = options_.port ? options_.port : free_port(options_.address);
  if (port_ == 0) return "no free port at " + options_.address;
  std::vector<std::string> args{"-i", options_.address, "-p", std::to_string(port_)};
  // Without a login no -u or -P is passed, and microsocks then asks for no authentication.
  if (options_.login) {
    args.insert(args.end(), {"-u", options_.login->user, "-P", options_.login->password});
  }
  // It reports every connection on stderr: kept with its output instead of the test's.
  args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" 2>&1", microsocks_program});
  // In the shell, $0 is the microsocks path and $@ its flags. exec replaces the shell, so the
  // child held here is microsocks and not a shell around it.
  process_ = std::make_unique<ChildProcess>("/bin/sh", std::move(args));
  if (wait_listening(options_.address, port_, limit)) return std::nullopt;
  process_.reset();
  return "microsocks did not listen at " + options_.address + ":" + std::to_string(port_);
}

void Microsocks::stop() { process_.reset(); }

// Same form and same rules as Tinyproxy::url(), with the socks5 scheme.
std::string Microsocks::url(std::optional<Credentials> const& as) const {
  std::string out = "socks5://";
  if (as) out += as->user + ":" + as->password + "@";
  return out + options_.address + ":" + std::to_string(port_);
}

}  // namespace corvelle::kit
