// The program's icon on an X desktop, where the window manager shows it: taken from the icon theme by name when
// the theme has it (an installed program), and otherwise the picture compiled into the program, written to a
// folder of its own for the notification area (a run from the build tree).
#include "e2e/app_state.hpp"
#include "kit/desktop/desktop.hpp"
#include "kit/desktop/x11.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace corvelle::kit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string app_exe = CORVELLE_EXE_CORVELLE_E2E;

// Where the program writes its picture when the theme lacks it.
fs::path icon_file(Desktop const& desk) {
  return desk.runtime_dir() / "app.corvelle.desktop" / "icons" / "app.corvelle.desktop.png";
}

// The sizes of the running window's icons, once it has some.
std::vector<std::pair<int, int>> window_icons(Desktop& desk) {
  std::vector<std::pair<int, int>> sizes;
  Desktop::eventually(
      [&] {
        sizes = x11::window_icon_sizes(desk.display(), "Corvelle");
        return !sizes.empty();
      },
      20s);
  return sizes;
}

TEST(IconE2e, WithoutTheThemeTheProgramShowsThePictureItCarries) {
  Desktop desk;
  write_file(settings_path(desk), R"({"background":true})");
  auto& app = desk.start({app_exe});
  ASSERT_TRUE(desk.puppet().wait_mark("painted", 60s)) << app.output();
  auto sizes = window_icons(desk);
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::pair(256, 256)), sizes.end()) << sizes.size();

  auto tray = desk.tray("Active");
  ASSERT_TRUE(tray.found) << tray.error << app.output();
  EXPECT_EQ(tray.icon_name, "app.corvelle.desktop");
  EXPECT_EQ(fs::path(tray.icon_theme_path), icon_file(desk).parent_path());
  int width = 0, height = 0;
  ASSERT_NE(gdk_pixbuf_get_file_info(icon_file(desk).c_str(), &width, &height), nullptr);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
}

TEST(IconE2e, FromAnInstalledThemeTheNameIsUsedAndNothingIsWritten) {
  Desktop desk;
  install_icon_theme(desk);
  write_file(settings_path(desk), R"({"background":true})");
  auto& app = desk.start({app_exe});
  ASSERT_TRUE(desk.puppet().wait_mark("painted", 60s)) << app.output();
  EXPECT_FALSE(window_icons(desk).empty());

  auto tray = desk.tray("Active");
  ASSERT_TRUE(tray.found) << tray.error << app.output();
  EXPECT_EQ(tray.icon_name, "app.corvelle.desktop-symbolic");
  EXPECT_EQ(tray.icon_theme_path, "");
  EXPECT_FALSE(fs::exists(icon_file(desk)));
}

}  // namespace
}  // namespace corvelle::kit
