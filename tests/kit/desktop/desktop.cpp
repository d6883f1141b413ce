/*
 * Builds a private desktop for end-to-end tests and takes it down again. The constructor gives the
 * test hosts loopback addresses and names, then starts the display server, the session bus, the
 * helpers that need both, and the HTTPS servers, and returns once the window manager, keyring and
 * fakes answer. Tests start programs with environment(), which carries the addresses found so far,
 * drive them through short-lived tools, and read what happened from log files, mostly by polling
 * with eventually(). The destructor stops the programs, searches their output for known secrets,
 * and stops the display server last.
 */
#include "kit/desktop/desktop.hpp"

#include "kit/desktop/seal.hpp"
#include "kit/desktop/x11.hpp"
#include "kit/test_ca.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef CORVELLE_TEST_DATA_DIR
#error "CORVELLE_TEST_DATA_DIR must name tests/data"
#endif

extern char** environ;

namespace corvelle::kit {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path data_dir = CORVELLE_TEST_DATA_DIR;
constexpr const char* python = "/usr/bin/python3";
// Drives both the number of addresses made and the lines of the hosts file, so a new TestHost has
// to be listed here as well as in host_name().
constexpr TestHost all_hosts[] = {TestHost::store, TestHost::other, TestHost::download, TestHost::api};

[[noreturn]] void fail(std::string const& what) { throw std::runtime_error("kit::Desktop: " + what); }

// A file that cannot be opened reads as empty text. The log readers depend on this: a log that no
// program has written yet simply has no entries.
std::string read_text(fs::path const& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The flush is checked so that a failed write is reported here and not later by a program that
// reads half a file. The mode is set after closing and is exact, whatever the umask.
void write_text(fs::path const& p, std::string const& text, fs::perms mode = fs::perms(0644)) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f.flush()) fail("cannot write " + p.string());
  f.close();
  fs::permissions(p, mode);
}

// Empty lines are dropped, and a last line without a newline is kept, so text still being written
// may show up as a shortened line.
std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Lines that do not parse as a JSON object are skipped. A poll that catches a log in the middle of
// a write therefore misses the unfinished entry and finds it the next time.
std::vector<json::object> json_lines(fs::path const& p) {
  std::vector<json::object> out;
  for (auto& line : lines_of(read_text(p))) {
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    if (!ec && v.is_object()) out.push_back(std::move(v.as_object()));
  }
  return out;
}

// Fresh 127.x.y.z addresses (never 127.0.0.x, which other programs like to use).
std::vector<std::string> fresh_addresses(std::size_t n) {
  std::random_device rd;
  std::mt19937 gen(rd());
  // A second number of 16 or more keeps clear of 127.0.x.y, and 1 to 254 avoids .0 and .255 in the
  // last place. The set rejects repeats, so the loop ends with n different addresses.
  std::uniform_int_distribution<int> a(16, 250), b(1, 254);
  std::set<std::string> seen;
  std::vector<std::string> out;
  while (out.size() < n) {
    std::string s = "127." + std::to_string(a(gen)) + "." + std::to_string(b(gen)) + "." + std::to_string(b(gen));
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// The hosts file and CA bundle live in the sealed process's private /tmp and are bound over the system's
// files once; later desktops of the same process rewrite the hosts file in place.
const fs::path etc_dir = "/tmp/kit-etc";
const fs::path hosts_file = etc_dir / "hosts";
const fs::path bundle_file = etc_dir / "ca-certificates.crt";
constexpr const char* system_hosts = "/etc/hosts";
constexpr const char* system_bundle = "/etc/ssl/certs/ca-certificates.crt";

// Needs the right to mount, which is why the constructor first insists on a sealed process. The
// first call creates and binds both files; later calls only change the hosts text.
void bind_test_files(std::string const& hosts_text) {
  static bool bound = false;
  if (bound) {
    // In place: the bind mount refers to this very file.
    std::ofstream f(hosts_file, std::ios::binary | std::ios::trunc);
    // Truncating keeps the same inode, so the new text shows through the mount. Replacing the file
    // by a rename would leave /etc/hosts showing the old one.
    f << hosts_text;
    return;
  }
  fs::create_directories(etc_dir);
  write_text(hosts_file, hosts_text);
  // The system bundle is read before anything is bound over it, and the test CA is added to it, so
  // programs accept the fake servers as well as the usual roots. Later calls must not repeat this,
  // as they would read the already extended bundle.
  write_text(bundle_file, read_text(system_bundle) + "\n" + TestCa::instance().ca_pem());
  if (mount(hosts_file.c_str(), system_hosts, nullptr, MS_BIND, nullptr) != 0)
    fail(std::string("binding the hosts file: ") + std::strerror(errno));
  if (mount(bundle_file.c_str(), system_bundle, nullptr, MS_BIND, nullptr) != 0)
    fail(std::string("binding the CA bundle: ") + std::strerror(errno));
  bound = true;
}

// Reads one line a child writes to a pipe (Xvfb's display number), within the time-out.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Recomputed in each round, so an interrupted or early poll does not extend the total wait. At
    // the deadline the result is empty, even if part of a line has arrived.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    // The end of the pipe without a newline still returns what came before it; a child that died
    // without writing gives an empty string, which callers treat as a failed start.
    if (n <= 0) return out.empty() ? std::string() : out;
    out.append(buf, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
  }
}

// An error or a call that takes longer than 2 seconds counts as not owned, so callers can poll
// this while the service is still starting.
bool bus_name_owned(GDBusConnection* c, char const* name) {
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

GDBusConnection* connect_bus(std::string const& address) {
  GError* err = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  // This makes a private connection, not the shared one of g_bus_get, so a caller can drop it
  // without touching the connection the process uses for its own calls. The message-bus flag makes
  // GLib send the Hello that a bus daemon expects. The caller owns the result and must unref it.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (!c) {
    std::string why = err ? err->message : "unknown";
    if (err) g_error_free(err);
    fail("cannot connect to the session bus: " + why);
  }
  return c;
}

// Variables that must not reach the programs from the surrounding session. environment() sets some
// of them anew; others, such as XAUTHORITY and SSH_AUTH_SOCK, just disappear.
const std::set<std::string> replaced_env = {
    "HOME", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS",
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "DESKTOP_SESSION", "SESSION_MANAGER", "GNOME_KEYRING_CONTROL",
    "SSH_AUTH_SOCK", "GDK_BACKEND", "GSETTINGS_BACKEND", "NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS", "LANG",
    "LANGUAGE", "LC_ALL", "TMPDIR", "WEBKIT_DISABLE_COMPOSITING_MODE"};

// "LANG=C" gives "LANG"; an entry without '=' is returned whole, since substr accepts npos as a
// length.
std::string env_name(std::string const& entry) { return entry.substr(0, entry.find('=')); }

// Numbers the root folders from 1, so several desktops in one process do not share files.
std::atomic<int> desktop_count{0};

}  // namespace

// The condition is tested before the first sleep and once more at the deadline, so even a zero
// time-out gets a real answer and a change during the last sleep is not missed. The pauses are 2,
// 4, 8 and then 10 ms. A slow `done` can run past the time-out, as it is not interrupted.
bool Desktop::eventually(std::function<bool()> const& done, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto pause = 2ms;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return done();
    run_wait_pump();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, 10ms);
  }
}

std::string Desktop::host_name(TestHost h) {
  switch (h) {
    case TestHost::store: return "store.corvelle.test";
    case TestHost::other: return "other.corvelle.test";
    case TestHost::download: return "download.corvelle.test";
    case TestHost::api: return "api.corvelle.test";
  }
  return {};
}

// The enumerator's value is the index, so the values must stay below the number of hosts in
// all_hosts; at() throws otherwise, and also before the constructor has filled the list.
const std::string& Desktop::address(TestHost h) const { return addresses_.at(static_cast<std::size_t>(h)); }

// Port 443 lets programs use plain https URLs without a port, and the certificate carries the name
// from the hosts file, so their host name check passes. Each host has an address of its own, which
// is what allows several servers on the same port.
ServerOptions Desktop::server_options(TestHost h) const {
  ServerOptions o;
  o.address = address(h);
  o.port = 443;
  o.tls = true;
  o.cert_names = {host_name(h)};
  return o;
}

FakeServiceOptions Desktop::service_options() const {
  FakeServiceOptions o;
  o.address = address(TestHost::api);
  o.port = 443;
  o.cert_names = {host_name(TestHost::api)};
  return o;
}

// The page or download handler is built on a reference to its server, so the server is made first.
// The api host has no case of its own because service() makes it on first use.
void Desktop::start_server(TestHost h) {
  switch (h) {
    case TestHost::store:
      store_ = std::make_unique<HttpServer>(server_options(h));
      puppet_ = std::make_unique<Puppet>(*store_, data_dir / "puppet" / "page.html");
      break;
    case TestHost::other:
      other_ = std::make_unique<HttpServer>(server_options(h));
      frames_ = std::make_unique<FrameHost>(*other_, data_dir / "puppet" / "frame.html");
      break;
    case TestHost::download:
      download_server_ = std::make_unique<HttpServer>(server_options(h));
      download_ = std::make_unique<DownloadHost>(*download_server_);
      break;
    case TestHost::api:
      break;
  }
}

// Handlers go before the server they refer to. Taking down a host that is not up does nothing, as
// resetting an empty pointer is harmless.
void Desktop::take_down(TestHost h) {
  switch (h) {
    case TestHost::store:
      puppet_.reset();
      store_.reset();
      break;
    case TestHost::other:
      frames_.reset();
      other_.reset();
      break;
    case TestHost::download:
      download_.reset();
      download_server_.reset();
      break;
    case TestHost::api:
      // The list of issued secrets goes away with the service, so it is copied first; otherwise
      // leaks() would no longer look for them at the end of the test.
      if (service_)
        for (auto& s : service_->secrets_issued()) add_secret(s);
      service_.reset();
      break;
  }
}

// The address does not change, so the hosts file still holds and programs reach the new server
// under the same name. A running store, other or download server is replaced by a fresh one, while
// a running api service is left as it is.
void Desktop::bring_up(TestHost h) {
  if (h == TestHost::api) {
    service();
    return;
  }
  take_down(h);
  start_server(h);
}

FakeService& Desktop::service(FakeServiceOptions options) {
  // The options count only when the service is created; while one is running, later calls return
  // it and ignore theirs. Address, port and certificate names are overwritten in any case, since
  // they have to agree with the hosts file.
  if (!service_) {
    auto own = service_options();
    options.address = own.address;
    options.port = own.port;
    options.cert_names = own.cert_names;
    service_ = std::make_unique<FakeService>(std::move(options));
  }
  return *service_;
}

// Merges three layers so that each name this function handles appears once: the inherited
// variables, the desktop's own, and `extra`, which wins. With extra "LANG=de_DE.UTF-8", the
// inherited LANG is dropped, the own LANG=C.UTF-8 is skipped and the given one is appended. The
// display and bus values are those known at the time of the call, so a program that needs them
// must be started after they are set.
std::vector<std::string> Desktop::environment(std::vector<std::string> const& extra) const {
  std::set<std::string> replaced = replaced_env;
  for (auto& e : extra) replaced.insert(env_name(e));
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e)
    if (!replaced.count(env_name(*e))) out.push_back(*e);
  std::vector<std::string> own = {
      "HOME=" + home().string(), "XDG_CONFIG_HOME=" + config_home().string(),
      "XDG_DATA_HOME=" + data_home().string(), "XDG_CACHE_HOME=" + cache_home().string(),
      "XDG_STATE_HOME=" + state_home().string(), "XDG_RUNTIME_DIR=" + runtime_dir().string(),
      "XDG_DATA_DIRS=/usr/local/share:/usr/share", "XDG_CONFIG_DIRS=/etc/xdg",
      "DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "GSETTINGS_BACKEND=memory", "LANG=C.UTF-8", "TMPDIR=/tmp"};
  if (options_.session == Session::wayland) {
    // No DISPLAY at all: a program that quietly falls back to X fails instead of passing on the wrong server.
    own.insert(own.end(), {"WAYLAND_DISPLAY=" + wayland_display_, "GDK_BACKEND=wayland", "XDG_SESSION_TYPE=wayland"});
  } else {
    own.insert(own.end(), {"DISPLAY=" + display_, "GDK_BACKEND=x11", "XDG_SESSION_TYPE=x11"});
  }
  if (!options_.gl_compositing) own.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  // Separate from `replaced`, which also holds the fixed names: testing against that set would
  // throw away nearly all of the desktop's own values.
  std::set<std::string> given;
  for (auto& e : extra) given.insert(env_name(e));
  for (auto& e : own)
    if (!given.count(env_name(e))) out.push_back(e);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The order of the steps is fixed by what each needs: the display before the bus, the bus address
// before the helpers, and the stub handlers before any program opens a link. If a step throws,
// ~Desktop does not run and no diagnostics are dumped, so the messages about helpers include their
// output.
Desktop::Desktop(DesktopOptions options) : options_(options) {
  // What follows changes /etc/hosts, the CA bundle and the loopback device and deletes folders in
  // /tmp, so it must not run in the machine's own namespaces.
  if (!process_sealed()) fail("the test process is not sealed (end-to-end programs must use e2e_main)");
  int n = ++desktop_count;
  root_ = "/tmp/desktop-" + std::to_string(n);
  fs::remove_all(root_);
  for (auto p : {home(), config_home(), data_home(), cache_home(), state_home(), root_ / "logs", root_ / "bin",
                 data_home() / "applications"})
    fs::create_directories(p);
  fs::create_directories(runtime_dir());
  // The runtime folder must be accessible to its owner alone; the XDG rules ask for it, and
  // programs may complain about or refuse a folder with wider access.
  fs::permissions(runtime_dir(), fs::perms::owner_all);

  // ---- test hosts ----
  addresses_ = fresh_addresses(std::size(all_hosts));
  std::string hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";
  for (auto h : all_hosts) {
    hosts += address(h) + "\t" + host_name(h) + "\n";
    // GLib's resolver asks with AI_ADDRCONFIG: without the address on lo it finds no IPv4 configured.
    Process ip(ProcessOptions::of({"ip", "addr", "add", address(h) + "/8", "dev", "lo"},
                                  {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, root_ / "logs" / "ip.out"));
    if (ip.wait_exit(10s) != 0) fail("cannot add " + address(h) + " to lo: " + ip.output());
  }
  bind_test_files(hosts);

  // ---- display server, bus, window manager, keyring, fakes ----
  if (options_.session == Session::wayland)
    start_wayland();
  else
    start_x11();

  // The daemon prints its address to this pipe once it is listening, so reading it also serves as
  // the wait for the bus to be ready.
  int bfd[2];
  if (pipe2(bfd, O_CLOEXEC) != 0) fail("pipe");
  auto bus_options = ProcessOptions::of({"dbus-daemon", "--session", "--nofork",
                                         "--print-address=" + std::to_string(bfd[1]),
                                         "--address=unix:path=" + (runtime_dir() / "bus").string()},
                                        environment(), log_path("dbus.out"));
  bus_options.pass_fd = bfd[1];
  bus_ = std::make_unique<Process>(std::move(bus_options));
  // The parent's write end has to go before the read: as long as it is open, a daemon that dies
  // would not end the pipe and read_line would wait the full 20 seconds.
  close(bfd[1]);
  bus_address_ = read_line(bfd[0], 20s);
  close(bfd[0]);
  if (bus_address_.empty()) fail("the session bus did not start: " + bus_->output());

  if (options_.export_env) {
    // Unsetting comes first because environment() does not supply every one of these names; on
    // Wayland, for example, an inherited DISPLAY would otherwise stay in this process.
    for (auto& name : replaced_env) unsetenv(name.c_str());
    for (auto& e : environment()) {
      auto eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }

  // Only X needs a separate window manager. Weston manages the windows itself, so wm_ stays null
  // on Wayland and later code has to allow for that.
  if (options_.session == Session::x11)
    wm_ = std::make_unique<Process>(
        ProcessOptions::of({"openbox", "--sm-disable"}, environment(), log_path("openbox.out")));
  auto keyring = ProcessOptions::of({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                    environment(), log_path("keyring.out"));
  keyring.input = "test-keyring";  // the login keyring is made and unlocked with it
  keyring_ = std::make_unique<Process>(std::move(keyring));
  std::vector<std::string> fakes = {python, (data_dir / "desktop_fakes.py").string(), (root_ / "logs").string()};
  // The fakes provide both services by default; an option set to false is passed on as a flag that
  // leaves one out, for tests of a desktop without it.
  if (!options_.tray_watcher) fakes.push_back("--no-watcher");
  if (!options_.file_manager) fakes.push_back("--no-file-manager");
  fakes_ = std::make_unique<Process>(ProcessOptions::of(fakes, environment(), log_path("fakes.out")));

  // The stub browser: the default handler of https links, logging each URL it is started with.
  auto browser = root_ / "bin" / "stub-browser";
  // One line is appended per argument, which is what browser_urls() counts. The log path stands in
  // single quotes in the script, so it must not contain one itself.
  write_text(browser, "#!/bin/sh\nfor u in \"$@\"; do printf '%s\\n' \"$u\" >> '" + log_path("browser.log").string() +
                          "'; done\n",
             fs::perms(0755));
  write_text(data_home() / "applications" / "stub-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Stub Browser\nExec=" + browser.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\nNoDisplay=true\n");
  // The stub folder opener: the default handler of folders, logging each path it is started with.
  auto folders = root_ / "bin" / "stub-folders";
  write_text(folders, "#!/bin/sh\nfor u in \"$@\"; do printf '%s\\n' \"$u\" >> '" + log_path("folders.log").string() +
                          "'; done\n",
             fs::perms(0755));
  // %F passes all chosen folders in a single start, and the script's loop then writes each of them
  // on its own line.
  write_text(data_home() / "applications" / "stub-folders.desktop",
             "[Desktop Entry]\nType=Application\nName=Stub Folders\nExec=" + folders.string() +
                 " %F\nMimeType=inode/directory;\nNoDisplay=true\n");
  // Names the stubs as defaults, so that a handler installed in /usr/share/applications is not
  // picked in their place.
  write_text(config_home() / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=stub-browser.desktop\n"
             "x-scheme-handler/http=stub-browser.desktop\ntext/html=stub-browser.desktop\n"
             "inode/directory=stub-folders.desktop\n");

  // ---- servers ----
  for (auto h : {TestHost::store, TestHost::other, TestHost::download}) start_server(h);

  // ---- wait for what the programs need ----
  if (options_.session == Session::x11 && !x11::wait_for_window_manager(display_, 20s))
    fail("openbox did not start: " + wm_->output());
  // A connection just for the two waits below. It is released before either failure is thrown, so
  // a failed start does not leave it behind.
  GDBusConnection* bus = connect_bus(bus_address_);
  // (A helper that died is not waited for.)
  bool keyring_up = eventually(
      [&] { return bus_name_owned(bus, "org.freedesktop.secrets") || !keyring_->running(); }, 20s) &&
                    keyring_->running();
  // The wait also ends when the process has died, so a true result alone does not mean success;
  // running() is asked again to tell the two apart.
  bool fakes_up =
      eventually([&] { return bus_name_owned(bus, "test.corvelle.Fakes") || !fakes_->running(); }, 20s) &&
      fakes_->running();
  g_object_unref(bus);
  if (!keyring_up) fail("gnome-keyring did not start: " + keyring_->output());
  if (!fakes_up) fail("the desktop fakes did not start: " + fakes_->output());
}

// With -displayfd, Xvfb picks a free display number itself and writes it once it accepts clients.
// This avoids clashes with other servers and needs no separate wait. -noreset keeps the server's
// state when the last client leaves, which happens between the programs of a test.
void Desktop::start_x11() {
  int dfd[2];
  if (pipe2(dfd, O_CLOEXEC) != 0) fail("pipe");
  auto xvfb = ProcessOptions::of({"Xvfb", "-displayfd", std::to_string(dfd[1]), "-screen", "0",
                                  std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x24",
                                  "-nolisten", "tcp", "-noreset"},
                                 environment(), log_path("xvfb.out"));
  xvfb.pass_fd = dfd[1];
  xvfb_ = std::make_unique<Process>(std::move(xvfb));
  // As with the bus, closing this end lets a dead Xvfb show up at once as an empty answer.
  close(dfd[1]);
  std::string number = read_line(dfd[0], 20s);
  close(dfd[0]);
  if (number.empty()) fail("Xvfb did not start: " + xvfb_->output());
  // The number "1" becomes the display ":1".
  display_ = ":" + number;
}

void Desktop::start_wayland() {
  // Headless weston draws with pixman into memory: no GPU, no seat, no X. Its desktop shell gives windows the
  // usual xdg-shell life (maps, activation, dialogs); --debug lets weston-screenshooter take the screen.
  wayland_display_ = "wayland-kit";
  // Weston creates its socket in XDG_RUNTIME_DIR under the given name; the file's appearance is
  // the sign that it has started.
  auto socket = runtime_dir() / wayland_display_;
  weston_ = std::make_unique<Process>(ProcessOptions::of(
      {"weston", "--backend=headless-backend.so", "--use-pixman", "--socket=" + wayland_display_,
       "--width=" + std::to_string(options_.width), "--height=" + std::to_string(options_.height),
       "--idle-time=0", "--no-config", "--debug"},
      environment(), log_path("weston.out")));
  if (!eventually([&] { return fs::exists(socket) || !weston_->running(); }, 20s) || !weston_->running())
    fail("weston did not start: " + weston_->output());
}

Desktop::~Desktop() {
  // A failed test's screen is kept with the programs still on it.
  bool failed = testing::Test::HasFailure() || std::uncaught_exceptions() > 0;
  if (failed) dump_diagnostics();
  // Programs are stopped before the leak search so that their last output, including what they
  // write on the way out, is searched too.
  for (auto& app : apps_) app.stop(5s);
  if (service_)
    for (auto& s : service_->secrets_issued()) add_secret(s);
  // A leak is added as a test failure here and not thrown, so all leaks are reported and the
  // shutdown goes on.
  for (auto& where : leaks()) ADD_FAILURE() << "a secret leaked: " << where;
  // Covers a test that had passed until the leak search: its logs are still worth keeping, though
  // the programs are gone from the screen by now. A test that had failed before has been dumped
  // already.
  if (!failed && testing::Test::HasFailure()) dump_diagnostics();
  // The handlers for pages, frames and downloads go before the servers they were built on.
  service_.reset();
  download_.reset();
  frames_.reset();
  puppet_.reset();
  download_server_.reset();
  other_.reset();
  store_.reset();
  // This process used the desktop's bus for its own keyring calls: the Secret Service proxy it keeps holds the
  // process's session-bus connection, which must not outlive this bus. The proxy lets go of the connection only
  // once the main context has run its pending callbacks; then a later desktop of the same process gets a
  // connection to its own bus.
  if (options_.export_env) {
    secret_service_disconnect();
    pump_main_loop();
  }
  // The bus goes last in this list because the others are its clients. Some pointers may be null,
  // such as wm_ on Wayland.
  for (auto* p : {&fakes_, &keyring_, &wm_, &bus_})
    if (*p) (*p)->stop(3s);
  // The display server last, and waited for: Xvfb's lock and socket must not outlive it.
  if (weston_) weston_->stop(5s);
  if (xvfb_) xvfb_->stop(5s);
  std::error_code ec;
  // The error code form is used because a destructor must not throw; files that cannot be removed
  // are left.
  fs::remove_all(root_, ec);
}

Process& Desktop::start(std::vector<std::string> argv, std::vector<std::string> extra_env) {
  std::string name = argv.empty() ? "program" : fs::path(argv[0]).filename().string();
  // The running number keeps the outputs of repeated starts apart: the first start of /usr/bin/foo
  // logs to foo-1.out, and if it is started again next, to foo-2.out.
  auto out = log_path(name + "-" + std::to_string(apps_.size() + 1) + ".out");
  return apps_.emplace_back(ProcessOptions::of(std::move(argv), environment(extra_env), out));
}

// Runs what is ready in the default main context and returns as soon as nothing is left; FALSE
// keeps it from blocking for new events.
void pump_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// ---- desktop fakes ----

std::vector<json::object> Desktop::notifications() const {
  // The log may hold entries of other calls, so only those whose "call" names the notify method
  // are returned, in the order they were logged.
  std::vector<json::object> out;
  for (auto& o : json_lines(log_path("notifications.jsonl")))
    if (auto* c = o.if_contains("call"); c && c->is_string() && c->as_string() == "notifications.notify")
      out.push_back(std::move(o));
  return out;
}

// Counts all notifications since the desktop started, not since this call. To wait for a new one
// after two have been seen, ask for 3.
bool Desktop::wait_notifications(std::size_t n, std::chrono::milliseconds timeout) const {
  return eventually([&] { return notifications().size() >= n; }, timeout);
}

// True means that the fake answered the call, not that the program has reacted to the action; a
// test still has to wait for the effect. A D-Bus error or no answer within 5 seconds gives false.
bool Desktop::invoke_notification_action(std::uint32_t id, std::string const& action) {
  GDBusConnection* bus = connect_bus(bus_address_);
  GVariant* r = g_dbus_connection_call_sync(bus, "test.corvelle.Fakes", "/test", "test.corvelle.Fakes",
                                            "InvokeAction", g_variant_new("(us)", id, action.c_str()), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  g_object_unref(bus);
  return r != nullptr;
}

bool Desktop::refuse_tray_registrations(unsigned n) {
  GDBusConnection* bus = connect_bus(bus_address_);
  GVariant* r = g_dbus_connection_call_sync(bus, "test.corvelle.Fakes", "/test", "test.corvelle.Fakes",
                                            "RefuseTrayRegistrations", g_variant_new("(u)", n), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  g_object_unref(bus);
  return r != nullptr;
}

std::size_t Desktop::tray_registrations() const {
  std::size_t n = 0;
  for (auto& o : json_lines(log_path("tray.jsonl")))
    if (auto* c = o.if_contains("call"); c && c->is_string() && c->as_string() == "tray.register") ++n;
  return n;
}

// Reads the same log as tray_registrations() but counts the entries marked as refused, so a test
// can see that a refusal really happened before it expects a retry.
std::size_t Desktop::tray_refusals() const {
  std::size_t n = 0;
  for (auto& o : json_lines(log_path("tray.jsonl")))
    if (auto* c = o.if_contains("call"); c && c->is_string() && c->as_string() == "tray.refused") ++n;
  return n;
}

std::vector<std::string> Desktop::browser_urls() const { return lines_of(read_text(log_path("browser.log"))); }

bool Desktop::wait_browser_urls(std::size_t n, std::chrono::milliseconds timeout) const {
  return eventually([&] { return browser_urls().size() >= n; }, timeout);
}

// Unlike notifications(), this does not filter by call: each JSON object in the log counts.
std::vector<json::object> Desktop::file_manager_calls() const { return json_lines(log_path("filemanager.jsonl")); }

std::vector<std::string> Desktop::folder_opens() const { return lines_of(read_text(log_path("folders.log"))); }

bool Desktop::wait_folder_opens(std::size_t n, std::chrono::milliseconds timeout) const {
  return eventually([&] { return folder_opens().size() >= n; }, timeout);
}

bool Desktop::wait_file_manager_calls(std::size_t n, std::chrono::milliseconds timeout) const {
  return eventually([&] { return file_manager_calls().size() >= n; }, timeout);
}

// Runs the Python helper once and returns one line of JSON text: the tool's answer, or an object
// with an "error" when there is none. `ok` is true only for exit status 0. The number in the
// output file's name keeps the answers of different runs apart.
std::string Desktop::run_tool(std::vector<std::string> args, std::chrono::milliseconds timeout, bool& ok) {
  std::vector<std::string> argv = {python, (data_dir / "desktop_tool.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--timeout");
  argv.push_back(std::to_string(timeout.count() / 1000.0));
  Process tool(ProcessOptions::of(argv, environment(), log_path("tool-" + std::to_string(++tools_) + ".out")));
  // The tool gets the time-out as an argument and 15 seconds more to start and report, so its own
  // error message normally arrives before this wait gives up. An empty status means it did not
  // finish, and it compares unequal to 0.
  auto status = tool.wait_exit(timeout + 15s);
  ok = status == 0;
  auto lines = lines_of(tool.output());
  if (!status) return R"({"error":"the desktop tool did not finish"})";
  // Searched from the end because libraries may print warnings before the answer; the last line
  // that begins with '{' is taken.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!it->empty() && it->front() == '{') return *it;
  return json::serialize(json::object{{"error", tool.output()}});
}

namespace {
// Calls itself for submenus. The keys read with at() are required and throw when absent, while
// "toggle" and "children" are optional and leave the entry's defaults.
std::vector<TrayMenuEntry> menu_of(json::value const& v) {
  std::vector<TrayMenuEntry> out;
  if (!v.is_array()) return out;
  for (auto& e : v.as_array()) {
    auto& o = e.as_object();
    TrayMenuEntry m;
    m.id = static_cast<int>(o.at("id").to_number<std::int64_t>());
    m.label = std::string(o.at("label").as_string());
    m.type = std::string(o.at("type").as_string());
    m.enabled = o.at("enabled").as_bool();
    m.visible = o.at("visible").as_bool();
    if (auto* t = o.if_contains("toggle")) m.toggle = static_cast<int>(t->to_number<std::int64_t>());
    if (auto* c = o.if_contains("children")) m.children = menu_of(*c);
    out.push_back(std::move(m));
  }
  return out;
}

// Falls back to the whole line when it holds no "error" text, so a test's message is never left
// without a reason.
std::string error_of(std::string const& line) {
  boost::system::error_code ec;
  auto v = json::parse(line, ec);
  if (!ec && v.is_object())
    if (auto* e = v.as_object().if_contains("error"); e && e->is_string()) return std::string(e->as_string());
  return line;
}
}  // namespace

// Without a status, no --status argument is passed. On failure only `error` is filled in, so check
// `found` before using the other fields.
TrayState Desktop::tray(std::optional<std::string> status, std::chrono::milliseconds timeout) {
  std::vector<std::string> args = {"tray"};
  if (status) {
    args.push_back("--status");
    args.push_back(*status);
  }
  bool ok = false;
  std::string line = run_tool(args, timeout, ok);
  TrayState t;
  if (!ok) {
    t.error = error_of(line);
    return t;
  }
  auto o = json::parse(line).as_object();
  t.found = true;
  t.status = std::string(o.at("status").as_string());
  t.title = std::string(o.at("title").as_string());
  t.id = std::string(o.at("id").as_string());
  t.icon_name = std::string(o.at("icon_name").as_string());
  t.icon_theme_path = std::string(o.at("icon_theme_path").as_string());
  t.menu = menu_of(o.at("menu"));
  return t;
}

// The pattern shared by the actions below: the tool does the work and its exit status is the
// result. `error` may be null and is written only on failure, so an old text in it survives a
// success.
bool Desktop::tray_click(std::string const& label, std::string* error, std::chrono::milliseconds timeout) {
  bool ok = false;
  std::string line = run_tool({"tray-click", label}, timeout, ok);
  if (!ok && error) *error = error_of(line);
  return ok;
}

bool Desktop::press(std::string const& name, std::string const& role, std::string* error,
                    std::chrono::milliseconds timeout) {
  bool ok = false;
  std::string line = run_tool({"press", name, "--role", role}, timeout, ok);
  if (!ok && error) *error = error_of(line);
  return ok;
}

bool Desktop::wait_focused(std::string const& name, std::string const& role, std::string* error,
                           std::chrono::milliseconds timeout) {
  bool ok = false;
  std::string line = run_tool({"focused", name, "--role", role}, timeout, ok);
  if (!ok && error) *error = error_of(line);
  return ok;
}

bool Desktop::menu(std::vector<std::string> const& path, std::string* error, std::chrono::milliseconds timeout) {
  std::vector<std::string> args = {"menu"};
  // Each step of the path becomes an argument of its own, so labels with spaces need no quoting:
  // {"File", "Save as"} is passed as two arguments after "menu".
  args.insert(args.end(), path.begin(), path.end());
  bool ok = false;
  std::string line = run_tool(args, timeout, ok);
  if (!ok && error) *error = error_of(line);
  return ok;
}

std::string Desktop::accessibility_tree() {
  bool ok = false;
  std::string line = run_tool({"tree"}, 10s, ok);
  boost::system::error_code ec;
  auto v = json::parse(line, ec);
  // Without a tree the tool's line is returned as it is, so the error text appears where a test
  // prints the tree.
  if (ec || !v.is_object() || !v.as_object().contains("tree")) return line;
  std::string out;
  for (auto& l : v.as_object().at("tree").as_array()) out += std::string(l.as_string()) + "\n";
  return out;
}

// The entries differ by session: window ids on X, names on Wayland. Code for both sessions should
// only ask whether the list is empty; keys() may use the ids because it runs on X alone.
std::vector<std::string> Desktop::shown_windows(std::string const& title) {
  if (options_.session == Session::wayland) {
    // No server-side view of windows on Wayland: ask the programs' accessibility trees.
    bool ok = false;
    std::string line = run_tool({"windows", title}, 5s, ok);
    std::vector<std::string> out;
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    if (ok && !ec && v.is_object())
      if (auto* w = v.as_object().if_contains("windows"); w && w->is_array())
        for (auto& name : w->as_array()) out.emplace_back(name.as_string());
    return out;
  }
  auto out = log_path("xdotool-search-" + std::to_string(++tools_) + ".out");
  Process search(ProcessOptions::of({"xdotool", "search", "--onlyvisible", "--name", title}, environment(), out));
  // The exit status is ignored on purpose, since xdotool also fails when no window matches; an
  // empty output already means none.
  search.wait_exit(10s);
  auto ids = lines_of(read_text(out));
  std::error_code ec;
  // wait_window() calls this every few milliseconds, so keeping the files would fill the log
  // folder that dump_diagnostics() copies and prints.
  fs::remove(out, ec);
  return ids;
}

bool Desktop::wait_window(std::string const& title, bool shown, std::chrono::milliseconds timeout) {
  // With shown true, a found window makes empty() false, which differs from true, so the wait
  // ends. With shown false, it ends once the list is empty.
  return eventually([&] { return shown_windows(title).empty() != shown; }, timeout);
}

bool Desktop::keys(std::string const& title, std::string const& keys, std::chrono::milliseconds timeout) {
  if (options_.session == Session::wayland) return false;  // xdotool speaks X only
  // Find the window first (search --sync would wait without end), then activate it and type into it.
  std::string id;
  bool found = eventually(
      [&] {
        auto ids = shown_windows(title);
        if (ids.empty()) return false;
        id = ids.front();
        return true;
      },
      timeout);
  if (!found) return false;
  // --sync waits until the window is active, so the keys do not go to the one that had the focus
  // before. `keys` is one argument for xdotool, such as "ctrl+q". This step has 15 seconds of its
  // own on top of `timeout`.
  Process type(ProcessOptions::of({"xdotool", "windowactivate", "--sync", id, "key", "--clearmodifiers", keys},
                                  environment(), log_path("xdotool-key.out")));
  return type.wait_exit(15s) == 0;
}

bool Desktop::screenshot(fs::path const& png) {
  if (options_.session == Session::x11) return x11::screenshot(display_, png);
  // weston-screenshooter writes wayland-screenshot-<time>.png into its working folder.
  auto folder = root_ / ("shot-" + std::to_string(++tools_));
  std::error_code ec;
  // A new folder for each shot, so the only .png found in it is the one just taken, whatever time
  // its name holds.
  fs::create_directories(folder, ec);
  auto options = ProcessOptions::of({"weston-screenshooter"}, environment(), log_path("screenshooter.out"));
  options.cwd = folder;
  Process shooter(std::move(options));
  if (shooter.wait_exit(20s) != 0) return false;
  for (auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".png") {
      fs::rename(e.path(), png, ec);
      // A rename fails across file systems, as when the target lies outside the private /tmp; the
      // copy covers that case and resets ec with its own result.
      if (ec) fs::copy_file(e.path(), png, fs::copy_options::overwrite_existing, ec);
      return !ec;
    }
  return false;
}

// ---- secrets ----

void Desktop::add_secret(std::string secret) {
  // An empty string is found in any text, so keeping one would report a leak in every file.
  if (!secret.empty()) secrets_.push_back(std::move(secret));
}

// Searches the files directly in the programs' log folder and the captured output of each started
// program, but not the helpers' logs. Each pair of secret and file gives one entry, so a secret
// found in two files is listed twice.
std::vector<std::string> Desktop::leaks() const {
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_directory(app_log_dir(), ec))
    for (auto& e : fs::directory_iterator(app_log_dir(), ec))
      if (e.is_regular_file()) files.push_back(e.path());
  for (auto const& app : apps_) files.push_back(app.output_path());
  std::vector<std::string> out;
  for (auto& f : files) {
    std::string text = read_text(f);
    for (auto& s : secrets_)
      if (text.find(s) != std::string::npos) out.push_back("\"" + s + "\" in " + f.string());
  }
  return out;
}

// Called from the destructor, so the folder and copy steps take error codes and a missing log does
// not stop the rest. It must run before the display server stops and root_ is removed, as it needs
// both.
void Desktop::dump_diagnostics() {
  // A picture of the screen and the logs, kept where the test runner says (outside the private /tmp).
  if (const char* keep = std::getenv("CORVELLE_E2E_ARTIFACTS"); keep && *keep) {
    std::string name = "desktop";
    // Null outside a running test, for example with a desktop shared by a whole suite; the folder
    // is then named "desktop".
    if (auto* info = testing::UnitTest::GetInstance()->current_test_info())
      name = std::string(info->test_suite_name()) + "." + info->name();
    // (Every sealed test process is PID 1 of its own namespace: the time tells runs apart.)
    auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    fs::path dir = fs::path(keep) / (name + "-" + std::to_string(stamp));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) {
      screenshot(dir / "screen.png");
      fs::copy(root_ / "logs", dir / "logs", fs::copy_options::recursive, ec);
      fs::copy(app_log_dir(), dir / "app-logs", fs::copy_options::recursive, ec);
      std::fprintf(stderr, "---- screen and logs kept in %s ----\n", dir.c_str());
    }
  }
  auto tail = [](std::string const& text) {
    // Keeps the end of a log, where the failure usually shows: of 6500 bytes, the first 500 are
    // replaced by "...".
    return text.size() > 6000 ? "..." + text.substr(text.size() - 6000) : text;
  };
  std::fprintf(stderr, "---- desktop %s (display %s) ----\n", root_.c_str(), display_.c_str());
  std::error_code ec;
  std::vector<fs::path> files;
  // Printed to stderr even when the files were kept above, so a run without an artifacts folder
  // still shows the logs.
  for (auto& e : fs::directory_iterator(root_ / "logs", ec)) files.push_back(e.path());
  if (fs::is_directory(app_log_dir(), ec))
    for (auto& e : fs::directory_iterator(app_log_dir(), ec)) files.push_back(e.path());
  for (auto& f : files) {
    std::string text = read_text(f);
    if (text.empty()) continue;
    std::fprintf(stderr, "---- %s ----\n%s\n", f.filename().c_str(), tail(text).c_str());
  }
}

}  // namespace corvelle::kit
