/*
 * Checks how folders are resolved from environment variables, how JobCancel settles a cancel
 * against a commit, and what a new Core takes from its configuration. The folder tests pass in a
 * lookup function, so the machine's real environment plays no part.
 */
#include "shared/core.hpp"
#include "shared/folders.hpp"
#include "tarvel/client.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace corvelle;
using namespace std::chrono_literals;

namespace {

// The lambda keeps its own copy of the map, so the lookup stays usable after this function
// returns.
core::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Folders, FollowXdgAndFallBackUnderHome) {
  auto f = core::resolve_folders("app.x", env_of({{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "rel"}}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "/d/app.x");
  EXPECT_EQ(f->cache, "/h/.cache/app.x");  // a relative XDG value is ignored
  EXPECT_EQ(f->config, "/h/.config/app.x");
  EXPECT_EQ(f->logs, "/h/.local/state/app.x");
  EXPECT_EQ(f->legacy_roaming_dir, std::filesystem::path("/d/corvelle"));
  EXPECT_EQ(f->legacy_config_dir, std::filesystem::path("/h/.config/tarvel-connect"));
}

TEST(Folders, WithoutAHomeTheyCannotBeResolved) {
  // A data folder alone is not enough: with neither HOME nor XDG_CONFIG_HOME, the configuration
  // folder has no base.
  auto f = core::resolve_folders("app.x", env_of({{"XDG_DATA_HOME", "/d"}}));
  ASSERT_TRUE(f.has_error());
  EXPECT_EQ(f.error().text, "the configuration folder cannot be found");
}

TEST(JobCancel, CancelAndCommitRaceOnce) {
  core::JobCancel a;
  EXPECT_EQ(a.request_cancel(), core::JobCancel::Request::requested);
  EXPECT_EQ(a.request_cancel(), core::JobCancel::Request::already_requested);
  // Whichever call comes first wins: a requested cancel makes commit fail, and a commit makes a
  // later cancel too late and leaves the signal unset.
  EXPECT_FALSE(a.commit());
  EXPECT_TRUE(a.signal().is_set());

  core::JobCancel b;
  EXPECT_TRUE(b.commit());
  EXPECT_EQ(b.request_cancel(), core::JobCancel::Request::too_late);
  EXPECT_FALSE(b.signal().is_set());
}

TEST(JobCancel, AWaiterStartedAfterTheRequestIsStillWoken) {
  runtime::Runtime rt{2};
  core::JobCancel c;
  c.request_cancel();
  auto r = runtime::block_on(rt, [&]() -> runtime::Task<runtime::Raced<bool>> {
    // The 5s limit turns a missed wake-up into a failed check instead of a hang. The coroutine
    // reaches c through the temporary lambda, which lives until block_on has returned.
    co_return co_await runtime::race(c.wait_cancelled(), 5s);
  }());
  EXPECT_EQ(r.end, runtime::RaceEnd::done);
}

TEST(CoreObject, KnownListLivesInTheDataFolder) {
  core::CoreConfig cfg;
  cfg.folders.data = "/d/app.x";
  runtime::Runtime rt{1};
  core::Core c(cfg, tarvel::make_lan_client(rt.executor()).value());
  EXPECT_EQ(c.known_path, "/d/app.x/tarvels.json");
  EXPECT_FALSE(c.switches.mdns_on());
  EXPECT_TRUE(c.switches.sweep);
  EXPECT_FALSE(c.switches.loopback);
}

}  // namespace
