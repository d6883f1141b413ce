// Desktop notifications against a recording notification server on a sealed desktop, with a real main
// window: an install result is shown only while the user cannot see the window; new builds always.
#include "kit/desktop/desktop.hpp"

#include "app_fixture.hpp"
#include "main_window.hpp"
#include "notify/notify.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace corvelle {
namespace {

using namespace std::chrono_literals;
using apptest::pump_until;
using core::InstallNotice;

InstallNotice installed(std::string game) {
  InstallNotice n;
  n.game = std::move(game);
  n.tarvel_name = "Living room";
  n.outcome = InstallNotice::Installed{};
  return n;
}

TEST(NotifyE2e, InstallResultsOnlyWhenTheWindowIsOutOfView) {
  kit::Desktop desk;
  gtk_init(nullptr, nullptr);
  lib::mark_main_thread();
  apptest::AppFixture f;
  apptest::open_main_window(*f.app);
  auto* window = f.app->main_window()->window();
  std::size_t seen = 0;
  // Each step ends with a new-build notice, which is always shown: once it arrived, whatever the step's
  // install result was going to show has had its turn.
  auto step = [&](std::string const& marker) {
    core::BuildNotice b;
    b.game = marker;
    notify::new_build_ready(*f.app, b);
    EXPECT_TRUE(pump_until([&] {
      for (auto const& n : desk.notifications())
        if (n.at("summary").as_string() == "A new build of " + marker + " is ready") return true;
      return false;
    }));
    pump_until([] { return false; }, 200ms);
    auto all = desk.notifications();
    std::vector<std::string> titles;
    for (std::size_t i = seen; i < all.size(); ++i) titles.push_back(std::string(all[i].at("summary").as_string()));
    seen = all.size();
    return titles;
  };

  // Hidden (the window was never shown, as after a start in the background).
  notify::install_result(*f.app, installed("Moss"));
  auto hidden = step("one");
  ASSERT_EQ(hidden.size(), 2u);
  EXPECT_NE(std::find(hidden.begin(), hidden.end(), "Moss is on Living room"), hidden.end());
  auto first = desk.notifications();
  for (auto const& n : first) {
    if (n.at("summary").as_string() != "Moss is on Living room") continue;
    EXPECT_EQ(n.at("body").as_string(), "Installed and ready to play.");
    EXPECT_EQ(n.at("app_name").as_string(), "corvelle-test");
    EXPECT_EQ(n.at("app_icon").as_string(), "app.corvelle.desktop");
  }

  // In view: nothing.
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(window);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  notify::install_result(*f.app, installed("Fern"));
  EXPECT_EQ(step("two"), std::vector<std::string>{"A new build of two is ready"});

  // Cancelled: nothing, whatever the window.
  gtk_widget_hide(GTK_WIDGET(window));
  auto cancelled = installed("Reed");
  cancelled.outcome = InstallNotice::Cancelled{};
  notify::install_result(*f.app, cancelled);
  EXPECT_EQ(step("three"), std::vector<std::string>{"A new build of three is ready"});

  // Minimised: shown. A failure text from outside is escaped for this server, which reads markup.
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_iconify(window);
  ASSERT_TRUE(pump_until([&] {
    auto* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  }));
  auto failed = installed("Moss <i>");
  failed.outcome = InstallNotice::Failed{"The Tarvel said <b>no</b> & left."};
  notify::install_result(*f.app, failed);
  auto minimised = step("four");
  ASSERT_EQ(minimised.size(), 2u);
  for (auto const& n : desk.notifications()) {
    if (n.at("summary").as_string() != "Moss <i> was not installed on Living room") continue;
    EXPECT_EQ(n.at("body").as_string(), "The Tarvel said &lt;b&gt;no&lt;/b&gt; &amp; left.");
  }
  f.app->set_main_window(nullptr);
}

}  // namespace
}  // namespace corvelle
