// The end-to-end harness proven on its own, with a bare window program (e2e_probe_window) in place of the app:
// the test hosts and CA reach WebKit and other clients, the puppet drives a page bridge and hears its events,
// the desktop fakes record, AT-SPI presses a real GtkMessageDialog, xdotool types into a window.
#include "kit/desktop/desktop.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>

namespace corvelle::kit {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string probe = CORVELLE_E2E_PROBE;

TEST(HarnessE2e, PuppetDrivesTheBridgeThroughTestHostsAndCa) {
  Desktop desk;
  auto& window = desk.start({probe, "--bridge"});
  auto painted = desk.puppet().wait_mark("painted");
  ASSERT_TRUE(painted) << window.output();
  EXPECT_EQ(painted->url, "https://store.corvelle.test/library");
  auto hello = desk.puppet().wait_mark("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->data.at("bridge"), "object");
  // The page was fetched over TLS for the test name, from the host's own address.
  auto pages = desk.store().requests();
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages.front().sni, "store.corvelle.test");

  auto echo = desk.puppet().invoke("probe_echo", json::parse(R"({"a":[1,"two",null]})"));
  ASSERT_TRUE(echo.resolved()) << echo.describe();
  EXPECT_EQ(echo.value, json::parse(R"({"a":[1,"two",null]})"));
  auto bare = desk.puppet().invoke("probe_echo");
  ASSERT_TRUE(bare.resolved()) << bare.describe();
  EXPECT_EQ(bare.value, json::object{});
  auto failed = desk.puppet().invoke("probe_nothing", json::object{});
  ASSERT_TRUE(failed.rejected()) << failed.describe();
  EXPECT_EQ(failed.code(), "probe");
  auto thrown = desk.puppet().eval("throw new TypeError('x');");
  ASSERT_TRUE(thrown.rejected());
  EXPECT_EQ(thrown.value.at("name"), "TypeError");

  // Events arrive numbered, in order, however many come at once.
  auto emitted = desk.puppet().invoke("probe_emit", json::parse(R"({"event":"cv:job","count":500,"payload":{"job":"j1"}})"));
  ASSERT_TRUE(emitted.resolved()) << emitted.describe();
  ASSERT_TRUE(desk.puppet().wait_events("cv:job", 500));
  auto events = desk.puppet().events();
  for (std::size_t k = 0; k < events.size(); ++k) {
    EXPECT_EQ(events[k].n, static_cast<std::int64_t>(k + 1));
    EXPECT_EQ(events[k].payload.at("i").as_int64(), static_cast<std::int64_t>(k));
  }

  // A frame of the other origin loads and reports; the probe's bridge is injected into the top frame only.
  desk.frames().set_probe("return location.origin;");
  auto framed = desk.puppet().eval(R"(
    const f = document.createElement("iframe");
    f.src = "https://other.corvelle.test/frame";
    document.body.appendChild(f);
    return true;)");
  ASSERT_TRUE(framed.resolved()) << framed.describe();
  auto report = desk.frames().wait_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("probe"), "https://other.corvelle.test");
  EXPECT_EQ(report->at("top"), false);
  EXPECT_EQ(report->at("bridge"), "undefined");

  // A reload is a new page: commands go to it.
  auto marks = desk.puppet().marks().size();
  auto reload = desk.puppet().then("location.reload();");
  ASSERT_TRUE(reload.resolved()) << reload.describe();
  ASSERT_TRUE(desk.puppet().wait_mark("painted", 30s, marks));
  auto again = desk.puppet().invoke("probe_echo", json::object{{"b", 2}});
  ASSERT_TRUE(again.resolved()) << again.describe();
  EXPECT_NE(again.page, echo.page);

  // A quiet page hears nothing until it listens; then it gets what the bridge kept for it.
  marks = desk.puppet().marks().size();
  ASSERT_TRUE(desk.puppet().then("location.assign('/library?puppet-quiet');").resolved());
  ASSERT_TRUE(desk.puppet().wait_mark("painted", 30s, marks));
  auto before = desk.puppet().events().size();
  ASSERT_TRUE(desk.puppet().invoke("probe_emit", json::parse(R"({"event":"cv:tarvels","count":3})")).resolved());
  ASSERT_TRUE(desk.puppet().eval("await new Promise((r) => setTimeout(r, 50)); return 1;").resolved());
  EXPECT_EQ(desk.puppet().events().size(), before);
  ASSERT_TRUE(desk.puppet().listen("cv:tarvels").resolved());
  ASSERT_TRUE(desk.puppet().wait_events("cv:tarvels", 3));
}

TEST(HarnessE2e, DesktopFakesRecordAndTheTrayMenuClicks) {
  Desktop desk;
  auto& window = desk.start({probe, "--bridge", "--tray"});
  ASSERT_TRUE(desk.puppet().wait_mark("painted")) << window.output();

  ASSERT_TRUE(desk.puppet().invoke("probe_notify", json::object{{"summary", "Installed"}, {"body", "<b>Game</b>"}})
                  .resolved());
  ASSERT_TRUE(desk.wait_notifications(1));
  auto n = desk.notifications().at(0);
  EXPECT_EQ(n.at("summary"), "Installed");
  EXPECT_EQ(n.at("body"), "<b>Game</b>");
  EXPECT_TRUE(desk.invoke_notification_action(static_cast<std::uint32_t>(n.at("id").as_int64()), "default"));

  auto open = desk.puppet().invoke("probe_open", json::object{{"url", "https://example.com/get?x=1"}});
  ASSERT_TRUE(open.resolved()) << open.describe();
  ASSERT_TRUE(desk.wait_browser_urls(1));
  EXPECT_EQ(desk.browser_urls(), std::vector<std::string>{"https://example.com/get?x=1"});

  ASSERT_TRUE(desk.puppet().invoke("probe_reveal", json::object{{"uri", "file:///tmp/x.log"}}).resolved());
  ASSERT_TRUE(desk.wait_file_manager_calls(1));
  EXPECT_EQ(desk.file_manager_calls().at(0).at("call"), "filemanager.ShowItems");
  EXPECT_EQ(desk.file_manager_calls().at(0).at("uris"), json::array{"file:///tmp/x.log"});

  auto tray = desk.tray("Active");
  ASSERT_TRUE(tray.found) << tray.error;
  ASSERT_EQ(tray.menu.size(), 2u);
  EXPECT_EQ(tray.menu[0].label, "Show Probe");
  EXPECT_EQ(tray.menu[1].label, "Quit");
  std::string why;
  ASSERT_TRUE(desk.tray_click("Quit", &why)) << why;
  EXPECT_EQ(window.wait_exit(20s), 0);
}

TEST(HarnessE2e, DialogsAndMenusByAccessibilityAndKeysByXdotool) {
  Desktop desk;
  auto& dialog = desk.start({probe, "--dialog"});
  std::string why;
  ASSERT_TRUE(desk.press("Remove", "push button", &why)) << why << "\n" << desk.accessibility_tree();
  ASSERT_EQ(dialog.wait_exit(20s), 0);
  EXPECT_NE(dialog.output().find("answer: Remove"), std::string::npos) << dialog.output();

  auto& window = desk.start({probe, "--bridge", "--menu"});
  ASSERT_TRUE(desk.puppet().wait_mark("painted")) << window.output();
  ASSERT_TRUE(desk.menu({"Probe", "Say Hello"}, &why)) << why << "\n" << desk.accessibility_tree();
  ASSERT_TRUE(desk.wait_window("^Probe hello$"));
  ASSERT_TRUE(desk.puppet()
                  .eval("window.keysSeen = []; addEventListener('keydown', (e) => keysSeen.push(e.key)); return 1;")
                  .resolved());
  ASSERT_TRUE(desk.keys("^Probe hello$", "x"));
  ASSERT_TRUE(Desktop::eventually(
      [&] {
        auto seen = desk.puppet().eval("return keysSeen;");
        return seen.resolved() && seen.value == json::array{"x"};
      },
      20s));
  EXPECT_TRUE(desk.screenshot(desk.root() / "screen.png"));
  EXPECT_GT(std::filesystem::file_size(desk.root() / "screen.png"), 1000u);
  ASSERT_TRUE(desk.menu({"Probe", "Hide Window"}, &why)) << why;
  EXPECT_TRUE(desk.wait_window("^Probe hello$", false));
}

TEST(HarnessE2e, DownloadHostScriptsRepliesAndOtherClientsTrustTheTestCa) {
  Desktop desk;
  desk.download().latest(R"({"version":"0.1.32"})");
  desk.download().put("/f.bin", Reply::generated(200000));
  desk.download().script("/f.bin", Reply::text(503, "busy"));
  Reply cut = Reply::generated(200000);
  cut.cut = Reply::Cut::reset;
  cut.cut_after = 1000;
  desk.download().script("/f.bin", cut);
  auto curl = [&](std::string const& path) {
    auto& p = desk.start({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}\n",
                          "https://download.corvelle.test" + path});
    p.wait_exit(30s);
    return p.output();
  };
  EXPECT_EQ(curl("/desktop/latest.json"), "200 20\n");
  EXPECT_EQ(curl("/f.bin"), "503 4\n");
  EXPECT_NE(curl("/f.bin").find("curl: ("), std::string::npos);  // the reset
  EXPECT_EQ(curl("/f.bin"), "200 200000\n");
  EXPECT_EQ(curl("/nothing"), "404 9\n");
  EXPECT_EQ(desk.download().requests("/f.bin").size(), 3u);
  desk.take_down(TestHost::download);
  EXPECT_NE(curl("/desktop/latest.json").find("curl: (7)"), std::string::npos);  // refused
  desk.bring_up(TestHost::download);
  EXPECT_EQ(curl("/desktop/latest.json"), "404 9\n");

  // A secret in the app's log folder is found.
  desk.add_secret("s3cr3t-token-value");
  std::filesystem::create_directories(desk.app_log_dir());
  std::ofstream(desk.app_log_dir() / "corvelle.log") << "line with s3cr3t-token-value\n";
  auto leaks = desk.leaks();
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_NE(leaks[0].find("corvelle.log"), std::string::npos);
  std::filesystem::remove(desk.app_log_dir() / "corvelle.log");
}

#ifdef CORVELLE_EXE_CORVELLE_E2E
// The end-to-end build of the app itself on the desktop: its first page is the puppet storefront, with the
// page bridge, and its log lands where the desktop searches for secrets.
TEST(HarnessE2e, TheAppOpensThePuppetStorefront) {
  Desktop desk;
  auto& app = desk.start({CORVELLE_EXE_CORVELLE_E2E});
  auto hello = desk.puppet().wait_mark("hello");
  ASSERT_TRUE(hello) << app.output();
  EXPECT_EQ(hello->data.at("bridge"), "object");
  auto info = desk.puppet().invoke("cv_bridge_info");
  ASSERT_TRUE(info.resolved()) << info.describe();
  EXPECT_EQ(info.value.at("platform"), "linux");
  EXPECT_TRUE(desk.wait_window("^Corvelle$"));
  EXPECT_TRUE(Desktop::eventually([&] { return std::filesystem::exists(desk.app_log_dir() / "corvelle.log"); }, 20s));
  auto tray = desk.tray();
  EXPECT_TRUE(tray.found) << tray.error;
}
#endif

// A window of the test program itself on the desktop: GTK starts after the desktop (whose environment the
// process takes on), and the kit's waits turn the main loop.
TEST(HarnessE2e, InProcessWindowOnTheDesktop) {
  Desktop desk;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  set_wait_pump(pump_main_loop);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "In process");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "https://store.corvelle.test/library");
  gtk_widget_show_all(window);
  auto hello = desk.puppet().wait_mark("painted");
  ASSERT_TRUE(hello);
  auto title = desk.puppet().eval("return document.title;");
  ASSERT_TRUE(title.resolved()) << title.describe();
  EXPECT_EQ(title.value, "Puppet");
  // Without a bridge the puppet says so instead of timing out.
  auto none = desk.puppet().invoke("cv_bridge_info");
  ASSERT_TRUE(none.rejected());
  EXPECT_EQ(none.code(), "puppet");
  gtk_widget_destroy(window);
  set_wait_pump({});
}

}  // namespace
}  // namespace corvelle::kit
