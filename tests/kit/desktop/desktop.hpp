#pragma once
// A sealed desktop for one end-to-end test: everything a real desktop session gives an app, made fresh and
// private, with the web and desktop peers the test controls.
//
//   - its own mount, network and PID namespaces (the whole test process is sealed first, see seal.hpp): only
//     loopback exists, /tmp is private, and every process it starts ends with the test;
//   - the test hosts store.corvelle.test, other.corvelle.test, download.corvelle.test and api.corvelle.test,
//     each on a fresh 127.x.y.z added to lo, in a hosts file bound over /etc/hosts, and a CA bundle (the
//     system's plus the kit's TestCa) bound over /etc/ssl/certs/ca-certificates.crt, so the app and WebKit
//     trust the test servers with no trust code of their own (other test programs keep the real bundle);
//   - HTTPS servers on port 443: the puppet storefront (store), foreign frames (other), the scripted download
//     host (download); api is left to the test (server_options(TestHost::api), e.g. for a FakeService);
//   - Xvfb with openbox (or, with Session::wayland, a headless weston and no X server), a private session bus with an unlocked gnome-keyring, fresh HOME, XDG folders and
//     XDG_RUNTIME_DIR;
//   - recording fakes of org.freedesktop.Notifications, org.kde.StatusNotifierWatcher and
//     org.freedesktop.FileManager1 (the watcher and the file manager optional), a stub browser that is the
//     default for https links and a stub folder opener that is the default for folders (inode/directory);
//   - AT-SPI for pressing buttons and finding windows, and xdotool for keys (X only);
//   - at its end, the app's log files and output are searched for every secret the test registered.
//
// Use (test programs named *_e2e_test.cpp get this kit and a main() that seals the process):
//
//   kit::Desktop desk;
//   auto& app = desk.start({CORVELLE_E2E_APP, "--background"});
//   ASSERT_TRUE(desk.puppet().wait_mark("painted"));
//   auto r = desk.puppet().invoke("cv_open_external", json::parse(R"({"url":"https://example.com/x"})"));
//   ASSERT_TRUE(desk.wait_browser_urls(1));
//   EXPECT_EQ(desk.tray().status, "Active");
//   desk.tray_click("Quit");
//   EXPECT_EQ(app.wait_exit(10s), 0);
//
// In-process GUI tests (a window of the app library in the test program) make the Desktop before anything
// else; with export_env (the default) the test process itself gets the desktop's DISPLAY, bus and folders.
// ctest runs each test in a process of its own; one process can make several desktops one after another,
// but GTK stays on the first one's display.
#include "kit/desktop/process.hpp"
#include "kit/fake_service.hpp"
#include "kit/desktop/puppet.hpp"
#include "kit/http_server.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvelle::kit {

enum class TestHost { store, other, download, api };

// The display server the desktop's programs meet.
enum class Session {
  x11,      // Xvfb with openbox; GDK_BACKEND=x11
  wayland,  // a headless weston (pixman renderer) and no X server at all; GDK_BACKEND=wayland
};

struct DesktopOptions {
  Session session = Session::x11;
  int width = 1600, height = 1000;  // of the screen
  bool export_env = true;           // give this process the desktop's environment too
  // WebKit's accelerated compositing. Xvfb has no GPU: with it on, WebKit renders through software GL, which
  // costs each new web process about a second and much processor time; off, it draws without GL.
  bool gl_compositing = false;
  // Whether a notification-area watcher owns org.kde.StatusNotifierWatcher (false: a desktop without a
  // notification area, as GNOME without an extension).
  bool tray_watcher = true;
  // A recording org.freedesktop.FileManager1 on the session bus; without it the desktop has only its default
  // handler for folders (which records what it is asked to open, see folder_opens()).
  bool file_manager = true;
};

struct TrayMenuEntry {
  int id = 0;
  std::string label;  // mnemonic mark removed
  std::string type;   // "standard" or "separator"
  bool enabled = true, visible = true;
  std::optional<int> toggle;  // toggle state of check items
  std::vector<TrayMenuEntry> children;
};

struct TrayState {
  bool found = false;  // an item registered (and, when asked for, had the status)
  std::string error;   // why not
  std::string status;  // "Active", "Passive", "NeedsAttention"
  std::string title, id;
  std::string icon_name, icon_theme_path;  // the icon as the panel is to look it up
  std::vector<TrayMenuEntry> menu;
};

class Desktop {
 public:
  explicit Desktop(DesktopOptions options = {});
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // ---- hosts and servers ----
  static std::string host_name(TestHost h);    // "store.corvelle.test", ...
  const std::string& address(TestHost h) const;  // its 127.x.y.z
  std::string origin(TestHost h) const { return "https://" + host_name(h); }
  // Options for an HTTPS server of the test on that host (address, port 443, the host's certificate).
  ServerOptions server_options(TestHost h) const;
  // The same for a kit::FakeService as api.corvelle.test.
  FakeServiceOptions service_options() const;
  // The fake Corvelle service as https://api.corvelle.test (made on first use with these options; the
  // address, port and certificate names are the desktop's). Every token and code it issues is a secret the
  // desktop's end searches the logs for.
  FakeService& service(FakeServiceOptions options = {});
  // Takes a host's server away (connections to it are refused from then on) or brings it back fresh. Taking
  // down store, other or download ends its puppet, frame host or download host with it: take the reference
  // again after bring_up().
  void take_down(TestHost h);
  void bring_up(TestHost h);
  HttpServer& store() { return *store_; }
  HttpServer& other() { return *other_; }
  Puppet& puppet() { return *puppet_; }
  FrameHost& frames() { return *frames_; }
  DownloadHost& download() { return *download_; }

  // ---- folders and environment ----
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path config_home() const { return home() / ".config"; }
  std::filesystem::path data_home() const { return home() / ".local/share"; }
  std::filesystem::path cache_home() const { return home() / ".cache"; }
  std::filesystem::path state_home() const { return home() / ".local/state"; }
  std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
  // The app's settings folder ($XDG_CONFIG_HOME/app.corvelle.desktop).
  std::filesystem::path app_config_dir() const { return config_home() / "app.corvelle.desktop"; }
  // The app's log folder ($XDG_STATE_HOME/app.corvelle.desktop).
  std::filesystem::path app_log_dir() const { return state_home() / "app.corvelle.desktop"; }
  Session session() const { return options_.session; }
  const std::string& display() const { return display_; }                  // X only; empty on Wayland
  const std::string& wayland_display() const { return wayland_display_; }  // Wayland only
  const std::string& bus_address() const { return bus_address_; }
  // The environment of the desktop's programs, with `extra` ("NAME=value") added or replacing.
  std::vector<std::string> environment(std::vector<std::string> const& extra = {}) const;

  // ---- programs ----
  // Starts a program on the desktop (its output kept beside the desktop's other logs); the desktop ends it
  // at its end if it still runs.
  Process& start(std::vector<std::string> argv, std::vector<std::string> extra_env = {});

  // ---- desktop fakes ----
  std::vector<boost::json::object> notifications() const;  // each Notify: id, app_name, summary, body, actions, hints...
  bool wait_notifications(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Reports a click on a notification's action, as the desktop would (ActionInvoked, then NotificationClosed).
  bool invoke_notification_action(std::uint32_t id, std::string const& action);
  std::vector<std::string> browser_urls() const;  // URLs the stub browser was started with, in order
  bool wait_browser_urls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::vector<boost::json::object> file_manager_calls() const;  // {call: "filemanager.ShowItems", uris: [...]}
  bool wait_file_manager_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::vector<std::string> folder_opens() const;  // the paths the default folder handler was started with, in order
  bool wait_folder_opens(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // The notification-area item (waits for it, and for `status` when given).
  TrayState tray(std::optional<std::string> status = std::nullopt,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Makes the notification area turn away the next `n` items that register (as a watcher that fails or times
  // out would); each refusal is recorded in the desktop's tray.jsonl.
  bool refuse_tray_registrations(unsigned n);
  // How many registrations the notification area took and turned away so far.
  std::size_t tray_registrations() const;
  std::size_t tray_refusals() const;
  // Clicks the item's menu entry with that label; false (with the reason in `error`) when there is none.
  bool tray_click(std::string const& label, std::string* error = nullptr,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Presses a showing, sensitive widget through AT-SPI (a dialog's button, a menu item with role "menu item").
  bool press(std::string const& name, std::string const& role = "push button", std::string* error = nullptr,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until a showing widget (a page's element too) with that name and role has the keyboard focus.
  bool wait_focused(std::string const& name, std::string const& role = "push button", std::string* error = nullptr,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Activates an item of a window's menu bar by its path of labels (e.g. {"View", "Reload"}), through AT-SPI.
  bool menu(std::vector<std::string> const& path, std::string* error = nullptr,
            std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The AT-SPI tree, for a failure message.
  std::string accessibility_tree();
  // Activates the first visible window whose title matches `title` (a regular expression) and types `keys`
  // (xdotool names, e.g. "ctrl+r", "alt+Left", "F5"). X only: false on Wayland.
  bool keys(std::string const& title, std::string const& keys,
            std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until a window whose title matches `title` (a regular expression) is shown (`shown` true) or no
  // such window is shown (false). On X the X server's view (xdotool); on Wayland the windows' own (AT-SPI).
  bool wait_window(std::string const& title, bool shown = true,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The whole screen as a PNG.
  bool screenshot(std::filesystem::path const& png);

  // ---- secrets ----
  // A text that must never appear in the app's log files or output; checked at the desktop's end.
  void add_secret(std::string secret);
  // Where the registered secrets appear now (empty: nowhere).
  std::vector<std::string> leaks() const;

  // Waits until `done` holds (checked every few milliseconds), up to `timeout`.
  static bool eventually(std::function<bool()> const& done, std::chrono::milliseconds timeout);

 private:
  void start_server(TestHost h);
  std::string run_tool(std::vector<std::string> args, std::chrono::milliseconds timeout, bool& ok);
  std::filesystem::path log_path(std::string const& name) const { return root_ / "logs" / name; }
  void dump_diagnostics();
  void start_x11();
  void start_wayland();
  std::vector<std::string> shown_windows(std::string const& title);

  DesktopOptions options_;
  std::filesystem::path root_;
  std::vector<std::string> addresses_;
  std::string display_, wayland_display_, bus_address_;
  std::vector<std::string> secrets_;
  std::unique_ptr<Process> xvfb_, weston_, bus_, keyring_, wm_, fakes_;
  std::list<Process> apps_;
  std::unique_ptr<HttpServer> store_, other_, download_server_;
  std::unique_ptr<Puppet> puppet_;
  std::unique_ptr<FrameHost> frames_;
  std::unique_ptr<DownloadHost> download_;
  std::unique_ptr<FakeService> service_;
  int tools_ = 0;
};

}  // namespace corvelle::kit
