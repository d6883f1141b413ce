// The window's content with the real program on a sealed desktop: the built-in page when the site cannot be
// shown, the release check, what stays in the window and what opens outside, downloads, and links from later
// starts and from the desktop.
#include "e2e/app_state.hpp"
#include "kit/desktop/desktop.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <fstream>
#include <thread>

namespace corvelle::kit {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string const app_exe = CORVELLE_EXE_CORVELLE_E2E;
std::string const store = "https://store.corvelle.test";

std::string page_html() { return read_file(std::string(CORVELLE_TEST_DATA_DIR) + "/puppet/page.html"); }

// The site check is the app's own client (its user agent names the app); page loads are WebKit's.
std::size_t site_checks(HttpServer& s) {
  std::size_t n = 0;
  for (auto const& r : s.requests())
    if (r.path == "/library" && r.header("user-agent").value_or("").starts_with("Corvelle-Desktop/")) ++n;
  return n;
}

// /library answers 503 while `down` is set, else the puppet page. The server records a request before its
// handler runs, so a test that turns the site on must wait for the answers counted in `refused` (when given),
// not for the requests: a check still being answered would otherwise see the site up.
void site_switch(Desktop& desk, std::shared_ptr<std::atomic<bool>> down,
                 std::shared_ptr<std::atomic<int>> refused = nullptr) {
  auto html = page_html();
  desk.store().route("GET", "/library", [down, refused, html](RecordedRequest const&) {
    if (*down) {
      if (refused) ++*refused;
      return Reply::text(503, "down");
    }
    return Reply::text(200, html, "text/html; charset=utf-8");
  });
}

TEST(ContentE2e, OfflineThenTryAgainReachesTheLibrary) {
  Desktop desk;
  auto down = std::make_shared<std::atomic<bool>>(true);
  site_switch(desk, down);
  auto& app = desk.start({app_exe});
  ASSERT_TRUE(Desktop::eventually([&] { return site_checks(desk.store()) >= 1; }, 30s)) << app.output();
  // The built-in page shows "offline" with "Try again" focused: Return presses it.
  std::this_thread::sleep_for(1s);
  desk.screenshot(desk.root() / "logs" / "offline.png");
  EXPECT_FALSE(desk.puppet().wait_mark("painted", 1s));
  *down = false;
  ASSERT_TRUE(Desktop::eventually([&] {
    desk.keys("Corvelle", "Return");
    return site_checks(desk.store()) >= 2;
  }, 30s));
  auto painted = desk.puppet().wait_mark("painted", 30s);
  ASSERT_TRUE(painted) << app.output();
  EXPECT_EQ(painted->url, store + "/library");
}

TEST(ContentE2e, TooOldAsksForNoSiteAndGetsTheNewVersion) {
  Desktop desk;
  desk.download().latest(R"({"minimum":"0.2.0"})");
  auto& app = desk.start({app_exe});
  ASSERT_TRUE(Desktop::eventually([&] { return !desk.download().requests("/desktop/latest.json").empty(); }, 30s))
      << app.output();
  // The built-in page says "too old" with "Get the new version" focused: Return presses it.
  std::string why;
  ASSERT_TRUE(desk.wait_focused("Get the new version", "push button", &why, 30s)) << why << desk.accessibility_tree();
  desk.screenshot(desk.root() / "logs" / "too_old.png");
  ASSERT_TRUE(desk.keys("Corvelle", "Return"));
  ASSERT_TRUE(desk.wait_browser_urls(1)) << app.output();
  EXPECT_EQ(desk.browser_urls().at(0), store + "/get");
  // The quiet "Try again" shows starting, then too_old again at once: no new request anywhere.
  ASSERT_TRUE(desk.keys("Corvelle", "Tab"));
  ASSERT_TRUE(desk.keys("Corvelle", "Return"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(site_checks(desk.store()), 0u);
  EXPECT_EQ(desk.download().requests("/desktop/latest.json").size(), 1u);
}

TEST(ContentE2e, ReleaseRecordAtTheSameVersionAndA404SiteStillLoad) {
  Desktop desk;
  desk.download().latest(R"({"minimum":" 0.1.31 "})");
  auto html = page_html();
  desk.store().route("GET", "/library", [html](RecordedRequest const& r) {
    if (r.header("user-agent").value_or("").starts_with("Corvelle-Desktop/")) return Reply::text(404, "no");
    return Reply::text(200, html, "text/html; charset=utf-8");
  });
  auto& app = desk.start({app_exe});
  auto painted = desk.puppet().wait_mark("painted", 40s);
  ASSERT_TRUE(painted) << app.output();
  EXPECT_EQ(painted->url, store + "/library");
}

TEST(ContentE2e, WhatStaysAndWhatOpensOutside) {
  Desktop desk;
  auto& app = desk.start({app_exe});
  auto& p = desk.puppet();
  ASSERT_TRUE(p.wait_mark("painted", 40s)) << app.output();
  auto page = p.marks().back().page;

  // A link the user follows (Return on the focused link) to another host, then to /LIBRARY: both outside.
  // A navigation the window holds back cancels the page's requests in flight, the puppet's own long poll
  // among them; a command that met a cancelled poll is asked again.
  auto run = [&](std::string const& code) {
    PuppetOutcome r;
    for (int attempt = 0; attempt < 3 && !r.resolved(); ++attempt) r = p.eval(code, 8s);
    return r;
  };
  auto follow = [&](std::string const& href, std::string const& target) {
    auto r = run("const a = document.createElement('a'); a.href = " + json::serialize(json::value(href)) +
                 "; a.target = " + json::serialize(json::value(target)) +
                 "; a.textContent = 'go'; document.body.appendChild(a); a.focus(); return true;");
    ASSERT_TRUE(r.resolved()) << r.describe();
    std::this_thread::sleep_for(800ms);  // apart from the last opening by more than the 400 ms guard
    ASSERT_TRUE(desk.keys("Corvelle", "Return"));
  };
  // window.open of another https host (from a button the user presses): opened outside once, the page stays,
  // the host is never reached.
  auto opened = p.eval("const b = document.createElement('button'); b.textContent = 'open';"
                       "b.onclick = () => window.open('https://other.corvelle.test/popup');"
                       "document.body.appendChild(b); b.focus(); return true;");
  ASSERT_TRUE(opened.resolved()) << opened.describe();
  ASSERT_TRUE(desk.keys("Corvelle", "Return"));
  ASSERT_TRUE(desk.wait_browser_urls(1));
  EXPECT_EQ(desk.browser_urls().at(0), "https://other.corvelle.test/popup");

  follow("https://other.corvelle.test/link", "");
  ASSERT_TRUE(desk.wait_browser_urls(2));
  EXPECT_EQ(desk.browser_urls().at(1), "https://other.corvelle.test/link");
  follow(store + "/LIBRARY", "");
  ASSERT_TRUE(desk.wait_browser_urls(3));
  EXPECT_EQ(desk.browser_urls().at(2), store + "/LIBRARY");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(desk.browser_urls().size(), 3u);
  for (auto const& r : desk.other().requests()) EXPECT_NE(r.path.rfind("/popup", 0), 0u) << r.path;
  for (auto const& r : desk.other().requests()) EXPECT_NE(r.path, "/link");
  // Still the same page.
  auto still = run("return location.href;");
  ASSERT_TRUE(still.resolved());
  EXPECT_EQ(still.page, page);

  // A cross-origin frame loads inside the page; a mailto link does nothing.
  desk.frames().set_probe("return location.origin;");
  ASSERT_TRUE(run("const f = document.createElement('iframe'); f.src = 'https://other.corvelle.test/frame';"
                     "document.body.appendChild(f); return true;").resolved());
  auto report = desk.frames().wait_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("top"), false);
  follow("mailto:someone@example.com", "");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(desk.browser_urls().size(), 3u);
  auto after = run("return location.href;");
  EXPECT_EQ(after.page, page);

  // Downloads never start: an attachment and an <a download>.
  desk.store().route("GET", "/file.zip", [](RecordedRequest const&) {
    return Reply::text(200, "PK", "application/zip").header("Content-Disposition", "attachment; filename=x.zip");
  });
  follow(store + "/file.zip", "");
  ASSERT_TRUE(run("const a = document.createElement('a'); a.href = '/library/x.bin'; a.download = 'x.bin';"
                     "document.body.appendChild(a); a.click(); return true;").resolved());
  std::this_thread::sleep_for(2s);
  for (auto const& e : std::filesystem::recursive_directory_iterator(desk.home())) {
    auto name = e.path().filename().string();
    EXPECT_TRUE(name != "x.zip" && name != "x.bin") << e.path();
  }

  // target=_blank to an app page: the main window goes there.
  auto marks = p.marks().size();
  follow(store + "/library/game/01ARZ3NDEKTSV4RRFFQ69G5FAV", "_blank");
  auto moved = p.wait_mark("painted", 30s, marks);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->url, store + "/library/game/01ARZ3NDEKTSV4RRFFQ69G5FAV");
}

TEST(ContentE2e, LinksFromLaterStarts) {
  Desktop desk;
  auto& app = desk.start({app_exe});
  auto& p = desk.puppet();
  ASSERT_TRUE(p.wait_mark("painted", 40s)) << app.output();

  // A game code: the window goes to /g/{code} and the page hears the link.
  auto marks = p.marks().size();
  auto& second = desk.start({app_exe, "--background", "corvelle://game/7k2m9x"});
  EXPECT_EQ(second.wait_exit(20s), 0) << second.output();
  auto at_game = p.wait_mark("painted", 30s, marks);
  ASSERT_TRUE(at_game);
  EXPECT_EQ(at_game->url, store + "/g/7k2m9x");
  auto heard = p.wait_event("cv:deep_link");
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->payload, json::parse(R"({"url":"corvelle://game/7k2m9x"})"));
  EXPECT_TRUE(log_has(desk, "corvelle://game/7k2m9x"));

  // A job link with a query is refused: one line with its length in bytes, nothing else.
  std::string job = "corvelle://job/01ARZ3NDEKTSV4RRFFQ69G5FAV?x=1";
  auto& third = desk.start({app_exe, job});
  EXPECT_EQ(third.wait_exit(20s), 0);
  EXPECT_TRUE(log_has(desk, "a link of " + std::to_string(job.size()) + " bytes was not one of the four forms"));
  EXPECT_EQ(app_log(desk).find("01ARZ3NDEKTSV4RRFFQ69G5FAV?x=1"), std::string::npos);

  // A job link runs the link install task: with nobody signed in the job is not started, and the log says so.
  auto& fifth = desk.start({app_exe, "corvelle://job/01ARZ3NDEKTSV4RRFFQ69G5FAV"});
  EXPECT_EQ(fifth.wait_exit(20s), 0);
  EXPECT_TRUE(log_has(desk, "link: corvelle://job/01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_TRUE(log_has(desk, "job 01ARZ3NDEKTSV4RRFFQ69G5FAV was not started: ")) << app_log(desk);

}

TEST(ContentE2e, ALinkWhileTheSiteIsDownArrivesAfterTryAgain) {
  Desktop desk;
  auto down = std::make_shared<std::atomic<bool>>(true);
  auto refused = std::make_shared<std::atomic<int>>(0);
  site_switch(desk, down, refused);
  auto& app = desk.start({app_exe});
  auto& p = desk.puppet();
  ASSERT_TRUE(Desktop::eventually([&] { return *refused >= 1; }, 30s)) << app.output();
  auto& second = desk.start({app_exe, "corvelle://pair"});
  EXPECT_EQ(second.wait_exit(20s), 0) << second.output();
  ASSERT_TRUE(Desktop::eventually([&] { return *refused >= 2; }, 30s));
  EXPECT_FALSE(p.wait_mark("painted", 1s));
  *down = false;
  // One press: the navigation it starts takes the link's path; a second one would start another, to the library.
  std::string why;
  ASSERT_TRUE(desk.wait_focused("Try again", "push button", &why, 30s)) << why << desk.accessibility_tree();
  ASSERT_TRUE(desk.keys("Corvelle", "Return"));
  ASSERT_TRUE(Desktop::eventually([&] { return site_checks(desk.store()) >= 3; }, 30s));
  auto painted = p.wait_mark("painted", 30s);
  ASSERT_TRUE(painted) << app.output();
  EXPECT_EQ(painted->url, store + "/library/tarvels");
  auto pair = p.wait_event("cv:deep_link");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->payload, json::parse(R"({"url":"corvelle://pair"})"));
}

TEST(ContentE2e, TheDesktopEntryHandsLinksToTheApp) {
  Desktop desk;
  auto& app = desk.start({app_exe});
  ASSERT_TRUE(desk.puppet().wait_mark("painted", 40s)) << app.output();
  // The test's own entry for this build's program, as scripts/run installs it.
  auto applications = desk.data_home() / "applications";
  std::filesystem::create_directories(applications);
  std::string entry = read_file(std::string(CORVELLE_TEST_DATA_DIR) + "/../../app/desktop/app.corvelle.desktop.desktop.in");
  entry.replace(entry.find("@CORVELLE_DESKTOP_EXEC@"), 23, app_exe);
  entry.replace(entry.find("@CORVELLE_ICON_NAME@"), 20, "app.corvelle.desktop");
  std::ofstream(applications / "app.corvelle.desktop.desktop") << entry;
  auto& mime = desk.start({"gio", "mime", "x-scheme-handler/corvelle", "app.corvelle.desktop.desktop"});
  ASSERT_EQ(mime.wait_exit(20s), 0) << mime.output();
  auto& open = desk.start({"gio", "open", "corvelle://open"});
  EXPECT_EQ(open.wait_exit(20s), 0) << open.output();
  EXPECT_TRUE(log_has(desk, "link: corvelle://open")) << app_log(desk);
}

TEST(ContentE2e, APageThatNeverArrivesEndsOffline) {
  Desktop desk;
  auto html = page_html();
  desk.store().route("GET", "/library", [html](RecordedRequest const& r) {
    if (r.header("user-agent").value_or("").starts_with("Corvelle-Desktop/")) return Reply::text(200, "ok");
    Reply stalled = Reply::text(200, html, "text/html; charset=utf-8");
    stalled.delay_before_headers = 120s;
    return stalled;
  });
  auto& app = desk.start({app_exe});
  ASSERT_TRUE(Desktop::eventually([&] { return site_checks(desk.store()) >= 1; }, 30s)) << app.output();
  auto checked = std::chrono::steady_clock::now();
  // 25 s after the navigation the built-in page shows offline: "Try again" (focused) starts a new check.
  bool again = Desktop::eventually([&] {
    desk.keys("Corvelle", "Return");
    return site_checks(desk.store()) >= 2;
  }, 60s);
  ASSERT_TRUE(again) << app.output();
  EXPECT_GE(std::chrono::steady_clock::now() - checked, 20s);
}

}  // namespace
}  // namespace corvelle::kit
