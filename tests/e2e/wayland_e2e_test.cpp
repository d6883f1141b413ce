// The program in a Wayland session: a headless weston, GDK_BACKEND=wayland and no X server at all. Its window
// opens on the puppet storefront with a working bridge, a question is answered in its dialog through AT-SPI
// (xdotool is X only), a link from a later start reaches the running program, and its notification-area icon
// registers with the desktop's watcher under the icon's theme name.
#include "e2e/app_state.hpp"
#include "kit/desktop/desktop.hpp"
#include "tarvel/api.hpp"
#include "tarvel/known.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>

namespace corvelle::kit {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

const std::string app_exe = CORVELLE_EXE_CORVELLE_E2E;
const std::string store = "https://store.corvelle.test";

DesktopOptions wayland() {
  DesktopOptions o;
  o.session = Session::wayland;
  return o;
}

TEST(WaylandE2e, TheWindowOpensOnTheStorefrontAndTheBridgeAnswers) {
  Desktop desk(wayland());
  ASSERT_TRUE(desk.display().empty());
  auto& app = desk.start({app_exe});
  auto painted = desk.puppet().wait_mark("painted", 60s);
  ASSERT_TRUE(painted) << app.output();
  EXPECT_EQ(painted->url, store + "/library");
  auto info = desk.puppet().invoke("cv_bridge_info");
  ASSERT_TRUE(info.resolved()) << info.describe();
  EXPECT_EQ(info.value.at("platform"), "linux");
  EXPECT_TRUE(desk.wait_window("^Corvelle$")) << desk.accessibility_tree();
  // The page can be driven through the application menu as well.
  auto marks = desk.puppet().marks().size();
  std::string why;
  ASSERT_TRUE(desk.menu({"Corvelle", "Reload"}, &why)) << why << "\n" << desk.accessibility_tree();
  ASSERT_TRUE(desk.puppet().wait_mark("painted", 30s, marks));
  ASSERT_TRUE(desk.menu({"Corvelle", "Quit Corvelle"}, &why)) << why;
  EXPECT_EQ(app.wait_exit(20s), 0);
  EXPECT_EQ(app.output().find("cannot open display"), std::string::npos) << app.output();
}

TEST(WaylandE2e, AQuestionIsAnsweredInTheProgramsDialog) {
  Desktop desk(wayland());
  // A Tarvel this computer remembers, so that forgetting it asks first.
  auto fingerprint = tarvel::TarvelInfo{{}, "Tarvel One", "Living room", {}}.fingerprint().value();
  tarvel::known::KnownTarvel known;
  known.fingerprint = fingerprint;
  known.name = "Living room";
  known.model = "Tarvel One";
  known.address = "10.77.0.5:8843";
  known.tarvel_id = "01HTARVE1NE000000000000AAB";
  auto known_path = desk.data_home() / "app.corvelle.desktop" / "tarvels.json";
  ASSERT_TRUE(tarvel::known::KnownTarvels::save(known_path, {known}));

  auto& app = desk.start({app_exe});
  ASSERT_TRUE(desk.puppet().wait_mark("painted", 60s)) << app.output();
  auto forget = std::async(std::launch::async, [&] {
    return desk.puppet().invoke("cv_unpair", bj::object{{"tarvelId", *known.tarvel_id}}, 60s);
  });
  ASSERT_TRUE(desk.wait_window("^Forget Living room on this computer\\?$")) << desk.accessibility_tree();
  std::string why;
  ASSERT_TRUE(desk.press("Forget", "push button", &why)) << why << "\n" << desk.accessibility_tree();
  auto forgotten = forget.get();
  ASSERT_TRUE(forgotten.resolved()) << forgotten.describe();
  EXPECT_TRUE(forgotten.value.is_null());
  EXPECT_TRUE(tarvel::known::KnownTarvels::load(known_path).empty());
  EXPECT_TRUE(desk.wait_window("^Forget ", false));
}

TEST(WaylandE2e, ALinkFromALaterStartAndTheNotificationAreaIcon) {
  Desktop desk(wayland());
  install_icon_theme(desk);
  write_file(settings_path(desk), R"({"background":true})");
  auto& app = desk.start({app_exe});
  auto& p = desk.puppet();
  ASSERT_TRUE(p.wait_mark("painted", 60s)) << app.output();

  auto marks = p.marks().size();
  auto& second = desk.start({app_exe, "corvelle://pair"});
  EXPECT_EQ(second.wait_exit(20s), 0) << second.output();
  auto paired = p.wait_mark("painted", 30s, marks);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->url, store + "/library/tarvels");
  auto heard = p.wait_event("cv:deep_link");
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->payload, bj::parse(R"({"url":"corvelle://pair"})"));

  // The icon as the panel looks it up in the installed theme.
  auto tray = desk.tray("Active");
  ASSERT_TRUE(tray.found) << tray.error << app.output();
  EXPECT_EQ(tray.title, "Corvelle");
  EXPECT_EQ(tray.icon_name, "app.corvelle.desktop-symbolic");
  EXPECT_EQ(tray.icon_theme_path, "");
  std::string why;
  ASSERT_TRUE(desk.tray_click("Quit Corvelle", &why)) << why;
  EXPECT_EQ(app.wait_exit(20s), 0);
}

}  // namespace
}  // namespace corvelle::kit
