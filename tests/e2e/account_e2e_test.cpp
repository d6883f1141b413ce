// The account and the self-update end to end: the real program on a sealed desktop, driven through the
// puppet storefront, against the fake service (api.corvelle.test) and the download host.
#include "e2e/app_state.hpp"
#include "kit/desktop/desktop.hpp"
#include "kit/minisign_tool.hpp"
#include "kit/update_feed.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace corvelle::kit {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program runs from a copy in a fresh folder, which the self-update may replace.
fs::path install_copy(Desktop& desk, std::string const& from) {
  auto folder = desk.root() / "opt";
  fs::create_directories(folder);
  auto to = folder / "corvelle";
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
  return to;
}

// The build's own update key pair (made by the build, never committed).
MinisignKey const& build_key() {
  static MinisignKey key(fs::path(CORVELLE_E2E_MINISIGN_SECRET_KEY).parent_path() / "minisign.pub",
                         fs::path(CORVELLE_E2E_MINISIGN_SECRET_KEY));
  return key;
}

// Command lines of the processes running `exe`.
std::vector<std::vector<std::string>> running(fs::path const& exe) {
  std::vector<std::vector<std::string>> out;
  for (auto const& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path() / "exe", ec);
    if (ec || target != exe) continue;
    auto raw = read_file(e.path() / "cmdline");
    std::vector<std::string> args;
    std::string arg;
    for (char c : raw) {
      if (c == '\0') {
        args.push_back(arg);
        arg.clear();
      } else {
        arg += c;
      }
    }
    out.push_back(args);
  }
  return out;
}

TEST(AccountE2e, SignInThroughTheBrowserAndSignOut) {
  Desktop desk;
  auto& service = desk.service();
  service.plan_device({DeviceAnswer::hold});
  auto exe = install_copy(desk, CORVELLE_EXE_CORVELLE_E2E);
  auto& app = desk.start({exe.string()});
  ASSERT_TRUE(desk.puppet().wait_mark("painted")) << app.output();

  auto started = desk.puppet().invoke("cv_session_start");
  ASSERT_TRUE(started.resolved()) << started.describe();
  EXPECT_EQ(started.value.at("userCode"), "WDJB-MJHT");
  // cv:session was handed to the page before the reply.
  auto events = desk.puppet().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().event, "cv:session");
  EXPECT_EQ(events.front().payload.at("status"), "signing_in");
  ASSERT_TRUE(desk.wait_browser_urls(1));
  EXPECT_EQ(desk.browser_urls().at(0), "https://store.corvelle.test/link?code=WDJB-MJHT&cv-here=1");

  service.release_approval("WDJB-MJHT");
  auto signed_in = desk.puppet().wait_event(
      "cv:session", [](auto const& e) { return e.payload.at("status") == "signed_in"; }, 30s);
  ASSERT_TRUE(signed_in) << app_log(desk);
  EXPECT_TRUE(stored("session"));
  EXPECT_TRUE(stored("session-access"));
  EXPECT_TRUE(log_has(desk, "session: sign-in started; waiting for it to be approved in the browser"));
  EXPECT_TRUE(log_has(desk, "session: signed in"));
  EXPECT_TRUE(Desktop::eventually([&] { return !service.requests("PUT", "/v1/desktop").empty(); }, 20s));
  auto token = desk.puppet().invoke("cv_session_token", json::parse(R"({"minValidityMs":1000})"));
  ASSERT_TRUE(token.resolved()) << token.describe();
  EXPECT_TRUE(token.value.is_object());

  auto before = desk.puppet().events().size();
  auto out = desk.puppet().invoke("cv_session_sign_out");
  ASSERT_TRUE(out.resolved()) << out.describe();
  EXPECT_TRUE(out.value.is_null());
  auto signed_out = desk.puppet().wait_event(
      "cv:session", [](auto const& e) { return e.payload.at("status") == "signed_out"; }, 20s, before);
  EXPECT_TRUE(signed_out);
  EXPECT_FALSE(stored("session"));
  EXPECT_FALSE(stored("session-access"));
  auto none = desk.puppet().invoke("cv_session_token");
  ASSERT_TRUE(none.resolved()) << none.describe();
  EXPECT_TRUE(none.value.is_null());
  EXPECT_TRUE(log_has(desk, "session: signed out"));
}

TEST(AccountE2e, ASignOutDuringAPendingSignInLeavesNoSession) {
  Desktop desk;
  auto& service = desk.service();
  service.plan_device({DeviceAnswer::hold});
  auto exe = install_copy(desk, CORVELLE_EXE_CORVELLE_E2E);
  auto& app = desk.start({exe.string()});
  ASSERT_TRUE(desk.puppet().wait_mark("painted")) << app.output();
  auto started = desk.puppet().invoke("cv_session_start", json::parse(R"({"openBrowser":false})"));
  ASSERT_TRUE(started.resolved()) << started.describe();
  auto out = desk.puppet().invoke("cv_session_sign_out");
  ASSERT_TRUE(out.resolved()) << out.describe();
  service.release_approval("WDJB-MJHT");
  auto polls = service.requests("POST", "/v1/auth/device/poll").size();
  std::this_thread::sleep_for(500ms);  // ten poll intervals: none may come
  EXPECT_EQ(service.requests("POST", "/v1/auth/device/poll").size(), polls);
  EXPECT_FALSE(stored("session"));
  auto state = desk.puppet().invoke("cv_session_state");
  ASSERT_TRUE(state.resolved());
  EXPECT_EQ(state.value.at("status"), "signed_out");
  EXPECT_TRUE(desk.browser_urls().empty());
}

TEST(AccountE2e, PageInstallReplacesTheProgramAndRestartsIt) {
  Desktop desk;
  auto exe = install_copy(desk, CORVELLE_EXE_CORVELLE_E2E);
  auto old = read_file(exe);
  UpdateFeed feed(desk.download().server(), build_key(), desk.origin(TestHost::download));
  auto next = read_file(CORVELLE_EXE_CORVELLE_E2E_NEXT);
  feed.publish({.version = "0.1.32", .bytes = next, .notes = "Faster installs."});

  auto& app = desk.start({exe.string(), "--some-flag"});
  ASSERT_TRUE(desk.puppet().wait_mark("painted")) << app.output();
  auto check = desk.puppet().invoke("cv_update_check");
  ASSERT_TRUE(check.resolved()) << check.describe();
  EXPECT_EQ(check.value, json::parse(R"({"current":"0.1.31","available":{"version":"0.1.32","notes":"Faster installs."}})"));

  // The install never answers: the program restarts first.
  auto marks = desk.puppet().marks().size();
  auto install = desk.puppet().invoke("cv_update_install", std::nullopt, 3s);
  EXPECT_FALSE(install.done) << install.describe();
  ASSERT_TRUE(log_has(desk, "Corvelle 0.1.32 started on linux", 60s)) << app_log(desk);
  std::vector<std::string> phases;
  for (auto const& e : desk.puppet().events()) {
    if (e.event == "cv:update") phases.push_back(std::string(e.payload.at("phase").as_string()));
  }
  // "restarting" is handed to the page just before the process ends, so under load the page may not get to
  // pass it on to the test; when it arrives it is last, after "installing".
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases.front(), "downloading");
  if (phases.back() == "restarting") phases.pop_back();
  EXPECT_EQ(phases.back(), "installing");
  EXPECT_EQ(read_file(exe), next);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The replaced program stays beside it, for a relaunch that cannot start the new one.
  std::vector<std::string> names;
  for (auto const& e : fs::directory_iterator(exe.parent_path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"corvelle", "corvelle.previous"}));
  EXPECT_EQ(read_file(exe.parent_path() / "corvelle.previous"), old);
  // The successor runs from the same path with the same arguments, and shows the storefront again.
  EXPECT_TRUE(Desktop::eventually(
      [&] { return running(exe) == std::vector<std::vector<std::string>>{{exe.string(), "--some-flag"}}; }, 30s));
  EXPECT_TRUE(desk.puppet().wait_mark("painted", 60s, marks));
}

TEST(AccountE2e, PageInstallFailuresAreReportedAndLeaveTheProgram) {
  Desktop desk;
  auto exe = install_copy(desk, CORVELLE_EXE_CORVELLE_E2E);
  auto old = read_file(exe);
  UpdateFeed feed(desk.download().server(), build_key(), desk.origin(TestHost::download));
  MinisignKey other;
  feed.publish({.version = "0.1.32", .bytes = "not the program", .signer = &other});
  auto& app = desk.start({exe.string()});
  ASSERT_TRUE(desk.puppet().wait_mark("painted")) << app.output();

  auto install = desk.puppet().invoke("cv_update_install", std::nullopt, 30s);
  ASSERT_TRUE(install.rejected()) << install.describe();
  EXPECT_EQ(install.code(), "error");
  EXPECT_EQ(install.message(), "The update could not be installed.");
  auto failed = desk.puppet().wait_event("cv:update", [](auto const& e) { return e.payload.at("phase") == "failed"; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload, json::parse(R"({"phase":"failed","progress":null,"reason":"signature"})"));
  EXPECT_TRUE(log_has(desk, "update: could not install 0.1.32: signature ("));
  EXPECT_EQ(read_file(exe), old);

  // An equal version, and a manifest that is gone: errors, and no event.
  auto events = desk.puppet().events().size();
  feed.publish({.version = "0.1.31", .bytes = "x"});
  auto equal = desk.puppet().invoke("cv_update_install");
  ASSERT_TRUE(equal.rejected());
  EXPECT_EQ(equal.message(), "This is already the newest version.");
  feed.manifest_reply(Reply::text(404, "not found"));
  auto gone = desk.puppet().invoke("cv_update_check");
  ASSERT_TRUE(gone.rejected());
  EXPECT_EQ(gone.message(), "Corvelle could not check for a newer version.");
  EXPECT_EQ(desk.puppet().events().size(), events);
}

TEST(AccountE2e, BackgroundInstallSkipsTheVersionThatFailedAndRelaunchesInTheBackground) {
  Desktop desk;
  auto exe = install_copy(desk, CORVELLE_EXE_CORVELLE_E2E);
  write_file(settings_path(desk), "{\n  \"background\": true\n}");
  UpdateFeed feed(desk.download().server(), build_key(), desk.origin(TestHost::download));
  MinisignKey other;
  feed.publish({.version = "0.1.33", .bytes = "bad", .signer = &other});

  auto& app = desk.start({exe.string(), "--background"});
  // The first pass (3 s after start) fails on the signature.
  ASSERT_TRUE(log_has(desk, "update: could not install 0.1.33: signature (", 60s)) << app_log(desk) << app.output();
  auto fetched = [&](std::string const& path) {
    std::size_t n = 0;
    for (auto const& r : desk.download().server().requests()) n += r.path == path;
    return n;
  };
  // The next pass (10 s later) reads the manifest again and leaves 0.1.33 alone.
  ASSERT_TRUE(Desktop::eventually([&] { return fetched("/desktop/updater.json") >= 2; }, 40s));
  EXPECT_EQ(fetched("/desktop/files/corvelle-0.1.33"), 1u);
  feed.publish({.version = "0.1.32", .bytes = read_file(CORVELLE_EXE_CORVELLE_E2E_NEXT)});
  ASSERT_TRUE(log_has(desk, "update: installing 0.1.32 behind a hidden window", 60s)) << app_log(desk);
  ASSERT_TRUE(log_has(desk, "Corvelle 0.1.32 started on linux", 60s)) << app_log(desk);
  EXPECT_EQ(fetched("/desktop/files/corvelle-0.1.33"), 1u);
  EXPECT_TRUE(Desktop::eventually(
      [&] { return running(exe) == std::vector<std::vector<std::string>>{{exe.string(), "--background"}}; }, 30s));
}

// A relaunch that could not start the new version puts the previous program back and starts it with the
// failed version in CORVELLE_PUT_BACK (the relaunch itself is tested in app_instance_test): the program says so
// in its log and does not install that version again behind a hidden window.
TEST(AccountE2e, AProgramThatWasPutBackSaysSoAndLeavesThatVersionAlone) {
  Desktop desk;
  auto exe = install_copy(desk, CORVELLE_EXE_CORVELLE_E2E);
  write_file(settings_path(desk), "{\n  \"background\": true\n}");
  UpdateFeed feed(desk.download().server(), build_key(), desk.origin(TestHost::download));
  feed.publish({.version = "0.1.32", .bytes = read_file(CORVELLE_EXE_CORVELLE_E2E_NEXT)});
  auto& app = desk.start({exe.string(), "--background"}, {"CORVELLE_PUT_BACK=0.1.32"});
  ASSERT_TRUE(log_has(desk, "update: the new version could not be started; Corvelle 0.1.31 was put back", 30s))
      << app_log(desk) << app.output();
  auto fetched = [&](std::string const& path) {
    std::size_t n = 0;
    for (auto const& r : desk.download().server().requests()) n += r.path == path;
    return n;
  };
  // Two passes (3 s after start, then 10 s later) read the offer and leave it alone.
  ASSERT_TRUE(Desktop::eventually([&] { return fetched("/desktop/updater.json") >= 2; }, 40s)) << app_log(desk);
  EXPECT_EQ(fetched("/desktop/files/corvelle-0.1.32"), 0u);
  EXPECT_EQ(app_log(desk).find("installing 0.1.32"), std::string::npos) << app_log(desk);
  EXPECT_EQ(read_file(exe), read_file(CORVELLE_EXE_CORVELLE_E2E));
}

TEST(AccountE2e, WithTheBackgroundSettingOffNoUpdateRequestIsMade) {
  Desktop desk;
  auto exe = install_copy(desk, CORVELLE_EXE_CORVELLE_E2E);
  UpdateFeed feed(desk.download().server(), build_key(), desk.origin(TestHost::download));
  feed.publish({.version = "0.1.32", .bytes = "x"});
  auto& app = desk.start({exe.string(), "--background"});
  ASSERT_TRUE(desk.puppet().wait_mark("painted")) << app.output();
  std::this_thread::sleep_for(15s);  // the first pass and one more
  for (auto const& r : desk.download().server().requests()) EXPECT_NE(r.path, "/desktop/updater.json");
}

TEST(AccountE2e, PushCommandsAreUnsupported) {
  Desktop desk;
  auto& service = desk.service();
  auto exe = install_copy(desk, CORVELLE_EXE_CORVELLE_E2E);
  auto& app = desk.start({exe.string()});
  ASSERT_TRUE(desk.puppet().wait_mark("painted")) << app.output();
  for (auto const* command : {"cv_push_state", "cv_push_enable"}) {
    auto r = desk.puppet().invoke(command);
    ASSERT_TRUE(r.rejected()) << r.describe();
    EXPECT_EQ(r.code(), "unsupported");
    EXPECT_EQ(r.message(), "This version of Corvelle cannot do that yet.");
  }
  EXPECT_TRUE(service.requests("PUT", "/v1/me/push-devices").empty());
}

}  // namespace
}  // namespace corvelle::kit
