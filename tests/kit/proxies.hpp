#pragma once
// Real proxies for tests, from Debian: tinyproxy (HTTP CONNECT, with an allow list and optionally Basic
// authentication) and microsocks (SOCKS5, optionally with a user name and password). Each runs as a child
// process in the network namespace of the thread that starts it (start one inside FarSubnet::run_far to have
// it reach only what the far side reaches), listening on its own address and a free port:
//
//   kit::Tinyproxy proxy({.address = "10.77.0.2", .allow = {"10.77.0.1"}});
//   if (auto why = proxy.start()) FAIL() << *why;
//   setenv("https_proxy", proxy.url().c_str(), 1);
//   ... EXPECT_EQ(proxy.connects(), std::vector<std::string>{"api.corvelle.test:443"});
//
// Destroying one ends it.
#include "kit/child_process.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvelle::kit {

struct Credentials {
  std::string user;
  std::string password;
};

struct TinyproxyOptions {
  std::string address = "127.0.0.1";  // where it listens
  std::uint16_t port = 0;             // 0: a free port
  std::vector<std::string> allow = {"127.0.0.1"};  // clients it serves (addresses or networks)
  std::optional<Credentials> basic_auth;           // when set, every client must sign in
};

class Tinyproxy {
 public:
  explicit Tinyproxy(TinyproxyOptions options = {});
  ~Tinyproxy();
  Tinyproxy(Tinyproxy const&) = delete;
  Tinyproxy& operator=(Tinyproxy const&) = delete;

  // Why it cannot run here (not installed), or nothing.
  static std::optional<std::string> missing();
  // Starts it and waits until it listens, at most `limit`. Nothing on success, else why it did not start.
  std::optional<std::string> start(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void stop();

  std::uint16_t port() const { return port_; }
  // "http://{address}:{port}", with the credentials given (which need not be the right ones).
  std::string url(std::optional<Credentials> const& as = std::nullopt) const;
  // The targets of the CONNECT requests it received so far ("host:port"), in order, from its log.
  std::vector<std::string> connects() const;
  std::filesystem::path log_file() const { return dir_ / "tinyproxy.log"; }

 private:
  TinyproxyOptions options_;
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> process_;
};

struct MicrosocksOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<Credentials> login;  // when set, every client must give it (RFC 1929)
};

class Microsocks {
 public:
  explicit Microsocks(MicrosocksOptions options = {});
  ~Microsocks();
  Microsocks(Microsocks const&) = delete;
  Microsocks& operator=(Microsocks const&) = delete;

  static std::optional<std::string> missing();
  std::optional<std::string> start(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void stop();

  std::uint16_t port() const { return port_; }
  // "socks5://{address}:{port}", with the credentials given.
  std::string url(std::optional<Credentials> const& as = std::nullopt) const;

 private:
  MicrosocksOptions options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Waits until something accepts TCP connections at address:port (from the calling thread's namespace).
bool wait_listening(std::string const& address, std::uint16_t port, std::chrono::milliseconds limit);
// A port nothing listens on at `address` right now (from the calling thread's namespace).
std::uint16_t free_port(std::string const& address);

}  // namespace corvelle::kit
