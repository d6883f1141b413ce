// The real application on a sealed desktop: the settings commands with their file, icon and start-at-login
// entry; the application menu's keys, Show Log File with and without a file manager, the notification-area menu
// and closing the window.
#include "e2e/app_state.hpp"
#include "kit/desktop/desktop.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>

namespace corvelle::kit {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string app_exe = CORVELLE_EXE_CORVELLE_E2E;

std::filesystem::path autostart_entry(Desktop& desk) {
  return desk.config_home() / "autostart" / "app.corvelle.desktop.desktop";
}

PuppetOutcome set(Desktop& desk, std::string const& args) {
  return desk.puppet().invoke("cv_settings_set", json::parse(args));
}

TEST(AppMenusE2e, SettingsCommandsSaveTheFileTheIconAndStartAtLogin) {
  Desktop desk;
  auto& app = desk.start({app_exe});
  ASSERT_TRUE(desk.puppet().wait_mark("painted")) << app.output();
  ASSERT_TRUE(desk.tray("Passive").found);

  auto r = set(desk, R"({"background":true})");
  ASSERT_TRUE(r.resolved()) << r.describe();
  EXPECT_EQ(r.value, json::parse(R"({"background":true,"autostart":false})"));
  EXPECT_EQ(read_file(settings_path(desk)), "{\n  \"background\": true\n}");
  EXPECT_TRUE(desk.tray("Active").found);

  r = set(desk, R"({"autostart":true})");
  ASSERT_TRUE(r.resolved()) << r.describe();
  EXPECT_EQ(r.value, json::parse(R"({"background":true,"autostart":true})"));
  EXPECT_NE(read_file(autostart_entry(desk)).find("\nExec=\"" + app_exe + "\" --background\n"), std::string::npos);
  r = desk.puppet().invoke("cv_settings_get");
  EXPECT_EQ(r.value, json::parse(R"({"background":true,"autostart":true})"));
  r = set(desk, R"({"autostart":false,"background":false})");
  EXPECT_EQ(r.value, json::parse(R"({"background":false,"autostart":false})"));
  EXPECT_FALSE(std::filesystem::exists(autostart_entry(desk)));
  EXPECT_TRUE(desk.tray("Passive").found);

  // A folder where the temporary file goes: the save fails and nothing changes.
  std::filesystem::create_directories(settings_path(desk).string() + ".tmp/x");
  r = set(desk, R"({"background":true,"autostart":true})");
  ASSERT_TRUE(r.rejected()) << r.describe();
  EXPECT_EQ(r.value, json::parse(R"({"code":"error","message":"That setting could not be saved."})"));
  EXPECT_EQ(read_file(settings_path(desk)), "{\n  \"background\": false\n}");
  EXPECT_FALSE(std::filesystem::exists(autostart_entry(desk)));
  std::filesystem::remove_all(settings_path(desk).string() + ".tmp");

  // A folder where the start-at-login entry goes: it cannot be changed, and the registration cannot be read.
  std::filesystem::create_directories(autostart_entry(desk) / "x");
  r = set(desk, R"({"autostart":false})");
  ASSERT_TRUE(r.rejected()) << r.describe();
  EXPECT_EQ(r.value, json::parse(R"({"code":"error","message":"Starting at login could not be changed."})"));
  std::filesystem::remove_all(autostart_entry(desk));

  // Saves in a burst, the program killed in the middle: the file is one whole save or the other.
  auto burst = desk.puppet().eval(R"(
    const inv = window.__CORVELLE__.core.invoke;
    for (let i = 0; i < 400; i++) inv("cv_settings_set", {background: i % 2 === 0}).catch(() => {});
    return true;)");
  ASSERT_TRUE(burst.resolved()) << burst.describe();
  std::this_thread::sleep_for(30ms);
  app.signal(SIGKILL);
  app.wait_exit(10s);
  auto text = read_file(settings_path(desk));
  EXPECT_TRUE(text == "{\n  \"background\": true\n}" || text == "{\n  \"background\": false\n}") << text;
}

TEST(AppMenusE2e, KeysNavigateAndTheLogFileIsShown) {
  Desktop desk;
  auto& app = desk.start({app_exe});
  ASSERT_TRUE(desk.puppet().wait_mark("painted")) << app.output();
  auto go = [&](std::string const& script, std::string const& keys, std::string const& url) {
    auto marks = desk.puppet().marks().size();
    if (!script.empty()) {
      auto r = desk.puppet().then(script);
      EXPECT_TRUE(r.resolved()) << r.describe();
    } else {
      EXPECT_TRUE(desk.keys("^Corvelle$", keys)) << keys;
    }
    auto m = desk.puppet().wait_mark("painted", 30s, marks);
    EXPECT_TRUE(m) << keys << " " << url;
    if (m) EXPECT_EQ(m->url, url) << keys;
  };
  go("location.assign('/library/game/1')", "", "https://store.corvelle.test/library/game/1");
  go("", "alt+Left", "https://store.corvelle.test/library");
  go("", "alt+Right", "https://store.corvelle.test/library/game/1");
  go("", "ctrl+shift+l", "https://store.corvelle.test/library");
  go("", "ctrl+r", "https://store.corvelle.test/library");

  // Show Log File: the file exists (its first line), and the file manager is asked to show it.
  std::string why;
  ASSERT_TRUE(desk.press("Corvelle", "menu", &why)) << why << desk.accessibility_tree();
  ASSERT_TRUE(desk.press("Show Log File", "menu item", &why)) << why << desk.accessibility_tree();
  ASSERT_TRUE(desk.wait_file_manager_calls(1));
  auto uris = desk.file_manager_calls().at(0).at("uris").as_array();
  ASSERT_EQ(uris.size(), 1u);
  EXPECT_EQ(uris[0], json::value("file://" + (desk.app_log_dir() / "corvelle.log").string()));
  EXPECT_TRUE(desk.folder_opens().empty());

  ASSERT_TRUE(desk.keys("^Corvelle$", "ctrl+q"));
  EXPECT_EQ(app.wait_exit(20s), 0);
}

TEST(AppMenusE2e, WithoutAFileManagerShowLogFileOpensTheLogFolder) {
  DesktopOptions options;
  options.file_manager = false;
  Desktop desk(options);
  auto& app = desk.start({app_exe});
  ASSERT_TRUE(desk.puppet().wait_mark("painted")) << app.output();
  std::string why;
  ASSERT_TRUE(desk.press("Corvelle", "menu", &why)) << why << desk.accessibility_tree();
  ASSERT_TRUE(desk.press("Show Log File", "menu item", &why)) << why << desk.accessibility_tree();
  ASSERT_TRUE(desk.wait_folder_opens(1)) << app.output();
  EXPECT_EQ(desk.folder_opens(), std::vector<std::string>{desk.app_log_dir().string()});
  EXPECT_TRUE(desk.file_manager_calls().empty());
}

TEST(AppMenusE2e, ClosingFollowsTheBackgroundSetting) {
  Desktop desk;
  auto& app = desk.start({app_exe});
  ASSERT_TRUE(desk.puppet().wait_mark("painted")) << app.output();
  ASSERT_TRUE(set(desk, R"({"background":true})").resolved());
  ASSERT_TRUE(desk.keys("^Corvelle$", "alt+F4"));
  EXPECT_TRUE(Desktop::eventually([&] { return !window_shown(desk); }, 20s));
  EXPECT_TRUE(app.running());
  std::string why;
  ASSERT_TRUE(desk.tray_click("Open Corvelle", &why)) << why;
  EXPECT_TRUE(Desktop::eventually([&] { return window_shown(desk); }, 20s));

  ASSERT_TRUE(set(desk, R"({"background":false})").resolved());
  ASSERT_TRUE(desk.keys("^Corvelle$", "alt+F4"));
  EXPECT_EQ(app.wait_exit(20s), 0);
  // With a notification area there is an icon to come back through: nothing is announced.
  EXPECT_TRUE(desk.notifications().empty());
}

// GNOME without an extension has no notification area: a window closed to the background would vanish without
// a trace, so the program says once that it goes on running; a later start brings the window back.
TEST(AppMenusE2e, WithoutANotificationAreaClosingToTheBackgroundIsAnnouncedOnce) {
  DesktopOptions options;
  options.tray_watcher = false;
  Desktop desk(options);
  write_file(settings_path(desk), R"({"background":true})");
  auto& app = desk.start({app_exe});
  ASSERT_TRUE(desk.puppet().wait_mark("painted")) << app.output();

  ASSERT_TRUE(desk.keys("^Corvelle$", "alt+F4"));
  EXPECT_TRUE(Desktop::eventually([&] { return !window_shown(desk); }, 20s));
  ASSERT_TRUE(desk.wait_notifications(1));
  auto n = desk.notifications().at(0);
  EXPECT_EQ(n.at("summary"), "Corvelle is still running");
  EXPECT_EQ(n.at("body"),
            "It keeps your games up to date. Open Corvelle again from your applications to show the window.");
  EXPECT_EQ(n.at("app_icon"), "app.corvelle.desktop");
  EXPECT_TRUE(app.running());

  auto& again = desk.start({app_exe});
  EXPECT_EQ(again.wait_exit(20s), 0) << again.output();
  EXPECT_TRUE(Desktop::eventually([&] { return window_shown(desk); }, 20s));
  ASSERT_TRUE(desk.keys("^Corvelle$", "alt+F4"));
  EXPECT_TRUE(Desktop::eventually([&] { return !window_shown(desk); }, 20s));
  auto& third = desk.start({app_exe, "corvelle://open"});
  EXPECT_EQ(third.wait_exit(20s), 0) << third.output();
  EXPECT_TRUE(Desktop::eventually([&] { return window_shown(desk); }, 20s));
  EXPECT_EQ(desk.notifications().size(), 1u);
  ASSERT_TRUE(desk.keys("^Corvelle$", "ctrl+q"));
  EXPECT_EQ(app.wait_exit(20s), 0);
}

TEST(AppMenusE2e, TheNotificationAreaMenuQuits) {
  Desktop desk;
  write_file(settings_path(desk), R"({"background":true})");
  auto& app = desk.start({app_exe, "--background"});
  auto tray = desk.tray("Active");
  ASSERT_TRUE(tray.found) << tray.error << app.output();
  ASSERT_EQ(tray.menu.size(), 3u);
  EXPECT_EQ(tray.menu[0].label, "Open Corvelle");
  EXPECT_EQ(tray.menu[1].type, "separator");
  EXPECT_EQ(tray.menu[2].label, "Quit Corvelle");
  EXPECT_EQ(tray.title, "Corvelle");
  std::string why;
  ASSERT_TRUE(desk.tray_click("Quit Corvelle", &why)) << why;
  EXPECT_EQ(app.wait_exit(20s), 0);
}

// A notification area that turns the icon's registration away (as one that fails or times out under load
// would) leaves the library's icon unregistered for good: the app makes its icon again, and it works.
TEST(AppMenusE2e, AnIconTheNotificationAreaTurnedAwayIsMadeAgain) {
  Desktop desk;
  ASSERT_TRUE(desk.refuse_tray_registrations(1));
  write_file(settings_path(desk), R"({"background":true})");
  auto& app = desk.start({app_exe, "--background"});
  auto tray = desk.tray("Active");
  ASSERT_TRUE(tray.found) << tray.error << app.output();
  EXPECT_EQ(desk.tray_refusals(), 1u);
  EXPECT_EQ(desk.tray_registrations(), 1u);
  ASSERT_EQ(tray.menu.size(), 3u);
  std::string why;
  ASSERT_TRUE(desk.tray_click("Quit Corvelle", &why)) << why;
  EXPECT_EQ(app.wait_exit(20s), 0);
}

}  // namespace
}  // namespace corvelle::kit
