// The update commands inside the application, against a download host over TLS on loopback: the check's
// answers, the install's failures (logged, recorded, answered), the background rule's cheap reads and the
// install lock. A successful install restarts the program, which the end-to-end tests cover.
#include "app_fixture.hpp"

#include "commands/account_commands.hpp"
#include "handle/errors.hpp"
#include "commands/inline_commands.hpp"
#include "kit/agent_fixture.hpp"
#include "kit/http_server.hpp"
#include "kit/minisign_tool.hpp"
#include "kit/test_ca.hpp"
#include "kit/update_feed.hpp"
#include "native/native.hpp"
#include "push/push.hpp"
#include "update/app_update.hpp"
#include "update/failure_slot.hpp"
#include "update/install_lock.hpp"
#include "update/restart_flag.hpp"

#include <gtest/gtest.h>

#include <glib.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

using namespace corvelle;
using namespace std::chrono_literals;

namespace {

std::string answer_text(commands::Answer const& a) { return a ? *a : commands::page_json(a.error()); }

// The system's CAs and the kit's test CA, for every client of this process (the updater trusts only the
// system's store, as in production).
void trust_test_ca(std::filesystem::path const& folder) {
  auto bundle = folder / "ca-bundle.pem";
  std::string system = apptest::read_text("/etc/ssl/certs/ca-certificates.crt");
  apptest::write_text(bundle, system + "\n" + kit::TestCa::instance().ca_pem());
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
}

struct UpdateApp {
  kit::HttpServer host{kit::ServerOptions{.tls = true}};
  kit::MinisignKey key;
  kit::UpdateFeed feed{host, key};
  kit::AgentFixture a{[] {
    kit::AgentFixtureOptions o;
    o.stepped = false;
    return o;
  }()};
  // Declared after the core's fixture: the application's Native holds the Core, whose connections point into
  // that fixture's runtime.
  std::unique_ptr<lib::App> app;
  std::filesystem::path root = apptest::temp_folder("update");
  std::filesystem::path exe = root / "bin" / "corvelle";
  std::string old_program = "#!/bin/sh\nexit 0\n";

  explicit UpdateApp(std::string public_key = "use the key", settings::Stored stored = {},
                     std::function<void(lib::BuildSettings&)> const& tune = {}) {
    trust_test_ca(root);
    apptest::write_text(exe, old_program);
    auto build = apptest::test_build();
    build.download_base = host.url("");
    build.updater_public_key = public_key == "use the key" ? key.public_key_base64() : public_key;
    if (tune) tune(build);
    app = std::make_unique<lib::App>(build, std::vector<std::string>{exe.string()}, exe);
    app->log.set(std::make_shared<log::Log>(root / "logs"));
    app->settings.set(std::make_shared<settings::Settings>(root / "config" / "settings.json", stored));
    app->update_failure.set(std::make_shared<update::UpdateFailureSlot>());
    app->shell.set(std::make_shared<shell::Shell>(build.site_origin, build.version, std::nullopt));
    auto native = std::make_shared<native::Native>();
    native->core = a.t.core_ptr();
    native->agent = a.agent();
    app->native.set(native);
    app->push.set(std::make_shared<push::Push>());
  }
  ~UpdateApp() {
    a.t.rt().stop();
    app->runtime().stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  commands::Answer call(runtime::Task<commands::Answer> (*fn)(lib::App&, std::string)) {
    return runtime::block_on(app->runtime(), fn(*app, "null"));
  }
  std::string log() { return apptest::read_text(root / "logs" / "corvelle.log"); }
  // Offers 0.1.32 with these notes, written into the manifest as they are (the bytes need not be UTF-8).
  void serve_notes(std::string const& notes) {
    feed.publish({.version = "0.1.32", .bytes = "x", .notes = "NOTES"});
    auto text = feed.manifest();
    text.replace(text.find("NOTES"), 5, notes);
    feed.manifest_reply(kit::Reply::json(200, text));
  }
  std::size_t manifest_requests() {
    std::size_t n = 0;
    for (auto const& r : host.requests()) n += r.path == "/desktop/updater.json";
    return n;
  }
};

std::string const check_failed = R"({"code":"error","message":"Corvelle could not check for a newer version."})";

TEST(AccountUpdate, CheckAnswers) {
  struct Case {
    const char* what;
    std::function<void(UpdateApp&)> serve;
    std::string check;
    std::string install;  // what cv_update_install answers when nothing is installed
  };
  std::vector<Case> cases = {
      {"a newer version with notes", [](auto& u) { u.feed.publish({.version = "0.1.32", .bytes = "x", .notes = "Faster."}); },
       R"({"current":"0.1.31","available":{"version":"0.1.32","notes":"Faster."}})", ""},
      {"a newer version without notes", [](auto& u) { u.feed.publish({.version = "0.1.32", .bytes = "x"}); },
       R"({"current":"0.1.31","available":{"version":"0.1.32","notes":null}})", ""},
      {"notes that are not UTF-8", [](auto& u) { u.serve_notes("Faster\xff installs."); },
       R"({"current":"0.1.31","available":{"version":"0.1.32","notes":null}})", ""},
      {"notes over 64 KiB", [](auto& u) { u.serve_notes(std::string(64 * 1024 + 1, 'n')); },
       R"({"current":"0.1.31","available":{"version":"0.1.32","notes":null}})", ""},
      {"the same version", [](auto& u) { u.feed.publish({.version = "0.1.31", .bytes = "x"}); },
       R"({"current":"0.1.31","available":null})",
       R"({"code":"error","message":"This is already the newest version."})"},
      {"an older version", [](auto& u) { u.feed.publish({.version = "0.0.9", .bytes = "x"}); },
       R"({"current":"0.1.31","available":null})",
       R"({"code":"error","message":"This is already the newest version."})"},
      {"no manifest", [](auto& u) { u.feed.manifest_reply(kit::Reply::text(404, "not found")); }, check_failed,
       check_failed},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateApp u;
    c.serve(u);
    EXPECT_EQ(answer_text(u.call(commands::cv_update_check)), c.check);
    if (!c.install.empty()) {
      EXPECT_EQ(answer_text(u.call(commands::cv_update_install)), c.install);
    }
    // A check logs nothing, and nothing was downloaded.
    EXPECT_EQ(u.log().find("update:"), std::string::npos) << u.log();
    EXPECT_EQ(apptest::read_text(u.exe), u.old_program);
  }
  // Without a usable key no updater exists: every check fails, and no request is made.
  for (std::string key : {std::string(), std::string("not a key")}) {
    UpdateApp u(key);
    u.feed.publish({.version = "0.1.32", .bytes = "x"});
    EXPECT_EQ(answer_text(u.call(commands::cv_update_check)), check_failed);
    EXPECT_EQ(answer_text(u.call(commands::cv_update_install)), check_failed);
    EXPECT_EQ(u.manifest_requests(), 0u);
  }
}

TEST(AccountUpdate, FailedInstallsAreLoggedRecordedAndAnswered) {
  kit::MinisignKey other;
  struct Case {
    const char* what;
    std::function<void(UpdateApp&)> serve;
    std::string reason;
    std::string cause = {};  // the start of the logged cause
  };
  std::vector<Case> cases = {
      {"a new version that does not start",
       [](auto& u) { u.feed.publish({.version = "0.1.32", .bytes = "#!/bin/sh\necho 'Corvelle 0.1.31'\n"}); },
       "other", "the new version did not start"},
      {"a signature of another key",
       [&](auto& u) { u.feed.publish({.version = "0.1.32", .bytes = "new", .signer = &other}); }, "signature"},
      {"the artifact is gone",
       [](auto& u) {
         u.feed.publish({.version = "0.1.32", .bytes = "new"});
         u.feed.artifact_reply([](kit::Reply) { return kit::Reply::text(404, "gone"); });
       },
       "download"},
      {"a signature of another version",
       [](auto& u) {
         u.feed.publish({.version = "0.1.32",
                         .bytes = "new",
                         .trusted_comment = "version:0.1.30 platform:" + kit::UpdateFeed::this_platform()});
       },
       "other"},
      {"a file signed for another platform",
       [](auto& u) {
         u.feed.publish(
             {.version = "0.1.32", .bytes = "new", .trusted_comment = "version:0.1.32 platform:linux-pdp11"});
       },
       "signature"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateApp u;
    c.serve(u);
    EXPECT_EQ(answer_text(u.call(commands::cv_update_install)),
              R"({"code":"error","message":"The update could not be installed."})");
    EXPECT_NE(u.log().find("update: could not install 0.1.32: " + c.reason + " (" + c.cause), std::string::npos)
        << u.log();
    auto failure = update::last_failure(*u.app);
    ASSERT_TRUE(failure);
    EXPECT_EQ(update::reason_text(failure->reason), c.reason);
    EXPECT_EQ(failure->version, "0.1.32");
    EXPECT_EQ(apptest::read_text(u.exe), u.old_program);
    std::vector<std::string> names;
    for (auto const& e : std::filesystem::directory_iterator(u.exe.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"corvelle"});
  }
}

TEST(AccountUpdate, BackgroundRuleReadsTheSettingAndRunningInstallsFirst) {
  {
    // The setting off: no, and nothing else is asked (the window would be asked on the main thread).
    UpdateApp u;
    EXPECT_FALSE(runtime::block_on(u.app->runtime(), update::should_auto_install(*u.app, std::nullopt)));
  }
  {
    settings::Stored on;
    on.background = true;
    UpdateApp u("use the key", on);
    u.a.agent()->with_state([](agent::AgentState& s) { s.busy_tarvels.insert("fingerprint-of-a-tarvel"); });
    EXPECT_FALSE(runtime::block_on(u.app->runtime(), update::should_auto_install(*u.app, "0.1.32")));
  }
}

TEST(AccountUpdate, ABackgroundInstallNeverReplacesTheProgramDuringAGameInstall) {
  settings::Stored on;
  on.background = true;
  UpdateApp u("use the key", on);
  // A new version that passes its trial run: only the game install keeps it out.
  u.feed.publish({.version = "0.1.32", .bytes = "#!/bin/sh\necho 'Corvelle 0.1.32'\n"});
  // An install job is claimed here while the download runs.
  u.feed.artifact_reply([&](kit::Reply r) {
    u.a.agent()->with_state([](agent::AgentState& s) { s.busy_tarvels.insert("fingerprint-of-a-tarvel"); });
    return r;
  });
  auto offered = runtime::block_on(u.app->runtime(), update::check(*u.app));
  ASSERT_TRUE(offered && *offered);
  auto held = update::install_lock().try_lock();
  ASSERT_TRUE(held);
  auto end = runtime::block_on(u.app->runtime(), update::install(*u.app, std::move(**offered), true, std::move(*held)));
  EXPECT_TRUE(end);
  EXPECT_NE(u.log().find("update: not installing 0.1.32 now: a game install is running"), std::string::npos) << u.log();
  EXPECT_EQ(u.log().find("could not install"), std::string::npos);
  EXPECT_FALSE(update::last_failure(*u.app));
  EXPECT_EQ(apptest::read_text(u.exe), u.old_program);
  EXPECT_FALSE(update::restart_requested.load());
  std::vector<std::string> names;
  for (auto const& e : std::filesystem::directory_iterator(u.exe.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"corvelle"});
  EXPECT_TRUE(update::install_lock().try_lock());
}

TEST(AccountUpdate, APageInstallWaitsForTheInstallLock) {
  UpdateApp u;
  u.feed.publish({.version = "0.1.31", .bytes = "x"});
  auto held = runtime::block_on(u.app->runtime(), update::install_lock().lock());
  auto answer = std::async(std::launch::async, [&] { return answer_text(u.call(commands::cv_update_install)); });
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(u.manifest_requests(), 0u);
  held.unlock();
  EXPECT_EQ(answer.get(), R"({"code":"error","message":"This is already the newest version."})");
  EXPECT_EQ(u.manifest_requests(), 1u);
  // The lock is free again once the command answered.
  EXPECT_TRUE(update::install_lock().try_lock());
}

TEST(AccountUpdate, APageInstallGivesUpOnALockHeldTooLong) {
  UpdateApp u("use the key", {}, [](lib::BuildSettings& b) { b.update_lock_wait = 500ms; });
  u.feed.publish({.version = "0.1.32", .bytes = "x"});
  auto held = runtime::block_on(u.app->runtime(), update::install_lock().lock());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(answer_text(u.call(commands::cv_update_install)),
            R"({"code":"error","message":"The update could not be installed."})");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_EQ(u.manifest_requests(), 0u);
  EXPECT_NE(u.log().find("update: another install is still running; this one was not started"), std::string::npos)
      << u.log();
  // The install that holds the lock keeps it; once it ends, the next page install goes ahead.
  EXPECT_FALSE(update::install_lock().try_lock());
  held.unlock();
  EXPECT_TRUE(update::install_lock().try_lock());
}

// A host that sends too slowly, or for too long, fails the install with reason "download" and frees the install
// lock, with the limits of the build settings (shortened here).
TEST(AccountUpdate, ASlowDownloadHostCannotHoldTheInstallLock) {
  auto program = "#!/bin/sh\necho 'Corvelle 0.1.32'\nexit 0\n#" + std::string(3u << 20, 'n');
  struct Case {
    const char* what;
    std::function<void(lib::BuildSettings&)> tune;
    std::function<kit::Reply(kit::Reply)> reply;
  };
  std::vector<Case> cases = {
      {"a host that drips",
       [](lib::BuildSettings& b) { b.update_floor_window = 300ms; },
       [](kit::Reply r) {
         r.chunk_size = 16;
         r.delay_between_chunks = 20ms;
         return r;
       }},
      {"a host above the floor that takes too long",
       [](lib::BuildSettings& b) { b.update_download_limit = 1s; },
       [](kit::Reply r) {
         r.chunk_size = 64u << 10;
         r.delay_between_chunks = 100ms;
         return r;
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateApp u("use the key", {}, c.tune);
    u.feed.publish({.version = "0.1.32", .bytes = program});
    u.feed.artifact_reply(c.reply);
    EXPECT_EQ(answer_text(u.call(commands::cv_update_install)),
              R"({"code":"error","message":"The update could not be installed."})");
    EXPECT_NE(u.log().find("update: could not install 0.1.32: download ("), std::string::npos) << u.log();
    auto failure = update::last_failure(*u.app);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, update::FailureReason::download);
    EXPECT_EQ(apptest::read_text(u.exe), u.old_program);
    std::vector<std::string> names;
    for (auto const& e : std::filesystem::directory_iterator(u.exe.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"corvelle"});
    EXPECT_TRUE(update::install_lock().try_lock());
  }
}

TEST(AccountUpdate, AProgramBuiltWithoutSelfUpdateAsksNothing) {
  // Everything else invites a background install: the setting on, no window, an offer, no delays.
  settings::Stored on;
  on.background = true;
  UpdateApp u("use the key", on, [](lib::BuildSettings& b) {
    b.self_update = false;
    b.update_first_delay = 0s;
    b.update_period = 0s;
  });
  u.feed.publish({.version = "0.1.32", .bytes = "x"});
  auto info = answer_text(commands::cv_bridge_info(*u.app, "null"));
  EXPECT_EQ(info.find("self_update"), std::string::npos) << info;
  EXPECT_NE(info.find(R"("settings","open_external"]})"), std::string::npos) << info;
  std::string const unsupported = R"({"code":"unsupported","message":"This version of Corvelle cannot do that yet."})";
  EXPECT_EQ(answer_text(u.call(commands::cv_update_check)), unsupported);
  EXPECT_EQ(answer_text(u.call(commands::cv_update_install)), unsupported);
  // The update task of such a program ends at once (with self-update on it never ends).
  runtime::block_on(u.app->runtime(), update::update_task(*u.app));
  EXPECT_TRUE(u.host.requests().empty());
  EXPECT_EQ(apptest::read_text(u.exe), u.old_program);
}

// Run by ABackgroundPassLeavesAProgramItCannotReplaceAlone as an unprivileged user; skipped otherwise. Two
// background passes with everything inviting an install (the setting on, no window, an offer): the first
// records the folder's failure, the second leaves the version alone. Exit status 42 when that is what happened.
TEST(AccountUpdateChild, UnprivilegedBackgroundPasses) {
  const char* exe = std::getenv("UPDATE_CHILD_EXE");
  if (!exe) GTEST_SKIP() << "only run as the child of ABackgroundPassLeavesAProgramItCannotReplaceAlone";
  std::filesystem::path folder = std::getenv("UPDATE_CHILD_FOLDER");
  // The main loop the window question is asked on.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread main_loop([loop] { g_main_loop_run(loop); });
  auto build = apptest::test_build();
  build.download_base = std::getenv("UPDATE_CHILD_BASE");
  build.updater_public_key = std::getenv("UPDATE_CHILD_KEY");
  bool ok = false;
  {
    lib::App app(build, std::vector<std::string>{exe}, exe);
    app.log.set(std::make_shared<log::Log>(folder / "logs"));
    settings::Stored on;
    on.background = true;
    app.settings.set(std::make_shared<settings::Settings>(folder / "settings.json", on));
    app.update_failure.set(std::make_shared<update::UpdateFailureSlot>());
    runtime::block_on(app.runtime(), update::update_pass(app));
    runtime::block_on(app.runtime(), update::update_pass(app));
    auto log = apptest::read_text(folder / "logs" / "corvelle.log");
    std::string const line = "update: could not install 0.1.32: permission (the program's folder is not writable";
    auto failure = update::last_failure(app);
    ok = failure && failure->reason == update::FailureReason::permission && failure->version == "0.1.32" &&
         log.find(line) != std::string::npos && log.find(line) == log.rfind(line) &&
         log.find("installing 0.1.32") == std::string::npos;
    app.runtime().stop();
  }
  g_main_loop_quit(loop);
  main_loop.join();
  std::exit(ok ? 42 : 43);
}

// A program in a folder the user cannot write to (installed by an administrator or a package manager) is not
// downloaded at all by the background task: the failure "permission" is recorded once for the version.
TEST(AccountUpdate, ABackgroundPassLeavesAProgramItCannotReplaceAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged child";
  UpdateApp u;
  u.feed.publish({.version = "0.1.32", .bytes = "#!/bin/sh\necho 'Corvelle 0.1.32'\n"});
  // The child reaches the test's folder but cannot write into the program's folder; it has a folder of its own.
  namespace fs = std::filesystem;
  fs::permissions(u.root, fs::perms(0755));
  fs::permissions(u.exe.parent_path(), fs::perms(0755));
  fs::permissions(u.root / "ca-bundle.pem", fs::perms(0644));
  auto own = u.root / "child";
  fs::create_directories(own);
  fs::permissions(own, fs::perms(0777));
  // Everything the child needs is made before the fork: only async-signal-safe calls follow it.
  std::vector<std::string> env = {"UPDATE_CHILD_EXE=" + u.exe.string(),
                                  "UPDATE_CHILD_FOLDER=" + own.string(),
                                  "UPDATE_CHILD_BASE=" + u.host.url(""),
                                  "UPDATE_CHILD_KEY=" + u.key.public_key_base64(),
                                  "SSL_CERT_FILE=" + (u.root / "ca-bundle.pem").string(),
                                  "HOME=/tmp",
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "child";
  char filter[] = "--gtest_filter=AccountUpdateChild.UnprivilegedBackgroundPasses";
  char* argv[] = {arg0, filter, nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  // Both passes read the offer; nothing was downloaded.
  EXPECT_EQ(u.manifest_requests(), 2u);
  for (auto const& r : u.host.requests()) EXPECT_NE(r.path, "/desktop/files/corvelle-0.1.32");
  EXPECT_EQ(apptest::read_text(u.exe), u.old_program);
}

}  // namespace
