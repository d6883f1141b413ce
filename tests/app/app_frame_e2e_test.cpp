// The real application on a sealed desktop: what the storefront page can reach through the bridge, the
// settings file and the notification-area icon at start, the size of the page area and where the site's data
// goes, one instance per user (a stopped one included).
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

TEST(AppFrameE2e, TheStorefrontReachesItsCommandsAndAForeignFrameReachesNothing) {
  Desktop desk;
  auto& app = desk.start({app_exe});
  auto painted = desk.puppet().wait_mark("painted");
  ASSERT_TRUE(painted) << app.output();
  EXPECT_EQ(painted->url, "https://store.corvelle.test/library");

  auto info = desk.puppet().invoke("cv_bridge_info");
  ASSERT_TRUE(info.resolved()) << info.describe();
  EXPECT_EQ(json::serialize(info.value),
            R"({"version":"0.1.31","bridge":1,"platform":"linux","capabilities":["session","discover","pair",)"
            R"("pair_code","install","install_remove_first","switch_pieces","launch","stop","remove","settings",)"
            R"("open_external","self_update"]})");

  auto bad_url = desk.puppet().invoke("cv_open_external", json::parse(R"({"url":42})"));
  ASSERT_TRUE(bad_url.rejected()) << bad_url.describe();
  EXPECT_EQ(bad_url.code(), "invalid_args");
  EXPECT_EQ(bad_url.message(), "That request was not understood: invalid type: integer `42`, expected a string.");
  auto bad_setting = desk.puppet().invoke("cv_settings_set", json::parse(R"({"background":null})"));
  ASSERT_TRUE(bad_setting.rejected()) << bad_setting.describe();
  EXPECT_EQ(bad_setting.message(), "That request was not understood: invalid type: null, expected a boolean.");

  // Two opens sent 100 ms apart reach the browser once (the second is sent before the first is answered: how
  // long the first takes to start the browser is no part of the gap).
  auto two = desk.puppet().eval(R"(
    const inv = window.__CORVELLE__.core.invoke;
    const a = inv("cv_open_external", {url: "https://example.com/one"}).then(() => "ok", (e) => e.message);
    await new Promise((r) => setTimeout(r, 100));
    const b = inv("cv_open_external", {url: "https://example.com/two"}).then(() => "ok", (e) => e.message);
    return [await a, await b];)");
  ASSERT_TRUE(two.resolved()) << two.describe();
  EXPECT_EQ(two.value, json::parse(R"(["ok","That link could not be opened."])"));
  ASSERT_TRUE(desk.wait_browser_urls(1));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(desk.browser_urls(), std::vector<std::string>{"https://example.com/one"});

  for (std::string name : {"fallback_retry", "cv_bridge_infos"}) {
    auto refused = desk.puppet().invoke(name);
    ASSERT_TRUE(refused.rejected()) << refused.describe();
    EXPECT_EQ(refused.value, json::value("Command " + name + " not allowed by ACL"));
  }

  // A frame of another origin finds no globals, and what it dispatches reaches nobody.
  desk.frames().set_probe(R"(
    const e = new CustomEvent("corvelle:invoke", {detail: JSON.stringify({id: 1, cmd: "cv_session_token",
                                                                           args: {minValidityMs: 0}}),
                                                 cancelable: true});
    const taken = !document.dispatchEvent(e);
    let parentDoc = "refused";
    try { parentDoc = typeof parent.document; } catch (x) {}
    return {taken, parentDoc};)");
  auto framed = desk.puppet().eval(R"(
    const f = document.createElement("iframe");
    f.src = "https://other.corvelle.test/frame";
    document.body.appendChild(f);
    return true;)");
  ASSERT_TRUE(framed.resolved()) << framed.describe();
  auto report = desk.frames().wait_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("bridge"), "undefined");
  EXPECT_EQ(report->at("deliver"), "undefined");
  EXPECT_EQ(report->at("webkit"), "undefined");
  EXPECT_EQ(report->at("probe"), json::parse(R"({"taken":false,"parentDoc":"refused"})"));
}

TEST(AppFrameE2e, SettingsAtStartDecideWindowTrayAndNothingElse) {
  struct Case {
    std::optional<std::string> file;
    bool background;  // what the file amounts to
  } cases[] = {
      {std::nullopt, false},
      {R"({"background":true})", true},
      {R"({"background":true,"background":true})", false},
      {"[true,60,120]", true},
  };
  for (auto const& c : cases) {
    for (bool flag : {false, true}) {
      SCOPED_TRACE((c.file ? *c.file : std::string("no file")) + (flag ? " --background" : ""));
      Desktop desk;
      if (c.file) write_file(settings_path(desk), *c.file);
      std::vector<std::string> argv{app_exe};
      if (flag) argv.push_back("--background");
      auto& app = desk.start(argv);
      auto tray = desk.tray(c.background ? "Active" : "Passive");
      EXPECT_TRUE(tray.found) << tray.error << app.output();
      bool hidden = c.background && flag;
      EXPECT_TRUE(Desktop::eventually([&] { return window_shown(desk) == !hidden; }, 20s));
      // The site loads whether the window shows or not (a hidden page never paints).
      EXPECT_TRUE(desk.puppet().wait_mark("load", 30s));
      auto log = app_log(desk);
      EXPECT_NE(log.find(" app: Corvelle 0.1.31 started on linux\n"), std::string::npos) << log;
      EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // nothing else was written
      // The file is read, never rewritten at start.
      if (c.file) {
        EXPECT_EQ(read_file(settings_path(desk)), *c.file);
      }
      EXPECT_EQ(app.stop(), 0 + 128 + SIGTERM);
    }
  }
}

TEST(AppFrameE2e, ThePageAreaKeepsItsSizeAndTheSitesDataStaysInTheAppsFolders) {
  Desktop desk;
  auto& app = desk.start({app_exe});
  ASSERT_TRUE(desk.puppet().wait_mark("painted")) << app.output();
  auto page_size = [&] {
    auto r = desk.puppet().eval("return [innerWidth, innerHeight];");
    return r.resolved() ? r.value : json::value(r.describe());
  };
  // The menu bar comes on top of the page's size, at first and at the smallest.
  EXPECT_EQ(page_size(), json::parse("[1180,800]"));
  auto& shrink = desk.start({"xdotool", "search", "--onlyvisible", "--name", "^Corvelle$", "windowsize", "200", "100"});
  EXPECT_EQ(shrink.wait_exit(20s), 0) << shrink.output();
  EXPECT_TRUE(Desktop::eventually([&] { return page_size() == json::parse("[720,540]"); }, 20s)) << page_size();

  auto stored = desk.puppet().eval("localStorage.setItem('kept', 'here'); return true;");
  ASSERT_TRUE(stored.resolved()) << stored.describe();
  ASSERT_TRUE(desk.keys("^Corvelle$", "ctrl+q"));
  EXPECT_EQ(app.wait_exit(20s), 0);
  // Site data and caches in the app's own folders, owner-only; nothing in the folder named after the program,
  // where earlier tools kept their tokens.
  for (auto const& base : {desk.data_home(), desk.cache_home()}) {
    auto web = base / "app.corvelle.desktop" / "web";
    ASSERT_TRUE(std::filesystem::is_directory(web)) << web;
    EXPECT_EQ(std::filesystem::status(web).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    for (auto name : {"corvelle", "corvelle-e2e"}) EXPECT_FALSE(std::filesystem::exists(base / name)) << base / name;
  }
}

TEST(AppFrameE2e, OneInstanceAStoppedOneIsNotDoubledAndACrashLocksNobodyOut) {
  Desktop desk;
  auto& first = desk.start({app_exe});
  ASSERT_TRUE(desk.puppet().wait_mark("painted")) << first.output();
  auto& second = desk.start({app_exe, "--background"});
  EXPECT_EQ(second.wait_exit(20s), 0) << second.output();
  EXPECT_TRUE(first.running());

  // A holder that cannot answer: a later start waits 10 s for it, then ends with status 1 and says why; it
  // never runs as a second program. Resumed, the holder acts on that start once.
  first.signal(SIGSTOP);
  auto began = std::chrono::steady_clock::now();
  auto& unanswered = desk.start({app_exe, "corvelle://open"});
  auto status = unanswered.wait_exit(60s);
  auto waited = std::chrono::steady_clock::now() - began;
  first.signal(SIGCONT);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(unanswered.output(), "Corvelle is already running but did not answer; try again in a moment\n");
  EXPECT_GE(waited, 10s);
  EXPECT_TRUE(log_has(desk, " link: corvelle://open\n")) << app_log(desk);
  auto& later = desk.start({app_exe, "corvelle://pair"});
  EXPECT_EQ(later.wait_exit(20s), 0) << later.output();
  EXPECT_TRUE(log_has(desk, " link: corvelle://pair\n")) << app_log(desk);
  auto log = app_log(desk);
  std::size_t opens = 0;
  for (auto at = log.find(" link: corvelle://open\n"); at != std::string::npos;
       at = log.find(" link: corvelle://open\n", at + 1))
    ++opens;
  EXPECT_EQ(opens, 1u) << log;

  first.signal(SIGKILL);
  first.wait_exit(10s);
  auto marks = desk.puppet().marks().size();
  auto& next = desk.start({app_exe});
  EXPECT_TRUE(desk.puppet().wait_mark("painted", 30s, marks)) << next.output();
  EXPECT_TRUE(next.running());
}

}  // namespace
}  // namespace corvelle::kit
