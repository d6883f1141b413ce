// The updater against a download host over TLS on loopback: checks, downloads, verification and the install in
// place, and that a failed install leaves the installed program as it was.
#include "kit/http_server.hpp"
#include "kit/minisign_tool.hpp"
#include "kit/multipart_digest.hpp"
#include "kit/test_ca.hpp"
#include "kit/update_feed.hpp"
#include "runtime/runtime.hpp"
#include "update/staging.hpp"
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace corvelle::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string and not as an error, so a missing program
// shows up in the tests as a failed comparison with the expected bytes. Binary mode keeps the
// comparison exact to the byte.
std::string read_file(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// GoogleTest builds a new fixture for each test, so the folder, the host, the key pair and the
// runtime are not shared between tests. The helpers build on each other: settings() points at
// host_ and key_, updater() is made from those settings, and install() runs a check first because
// it needs an offer to install.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers in the name keep parallel runs, and folders left by an aborted run, apart
    // from this one.
    dir_ = fs::temp_directory_path() / ("updater-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_ / "bin");
    installed_ = dir_ / "bin" / "corvelle";
    // The temporary stream is closed at the end of this statement, so the program is complete on
    // disk before its mode is set.
    std::ofstream(installed_, std::ios::binary) << old_;
    fs::permissions(installed_, fs::perms(0755));
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("CORVELLE_TRIAL_MARK", "outside", 1);
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing, so cleaning up cannot
    // turn a finished test into an error.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Each call returns a fresh value, so a test can change one field and keep the rest valid. The
  // version 0.1.31 is the baseline of the suite: 0.1.32 counts as newer and 0.1.30 as older.
  UpdaterSettings settings() {
    UpdaterSettings s;
    s.download_base = host_.url("");
    s.public_key = key_.public_key_base64();
    s.current_version = "0.1.31";
    s.installed = installed_;
    s.extra_ca_pem = kit::TestCa::instance().ca_pem();
    return s;
  }
  // For settings that are expected to work. A test that expects a refusal calls Updater::make
  // itself and looks at the result.
  Updater updater(UpdaterSettings s) {
    auto u = Updater::make(rt_.executor(), std::move(s));
    EXPECT_TRUE(u) << (u ? "" : u.error());
    return std::move(*u);
  }
  Updater updater() { return updater(settings()); }

  // There are three outcomes to tell apart: an error, a check that succeeded with nothing to offer
  // (an empty optional), and an offer. Callers therefore test both levels, as in `offer &&
  // *offer`.
  boost::system::result<std::optional<Offer>, std::string> check(Updater& u) {
    return runtime::block_on(rt_, u.check());
  }

  // What one install showed from outside: how it ended, the size and announced total passed with
  // each chunk, and how often completion was reported.
  struct Run {
    boost::system::result<InstallEnd, UpdateError> end;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
    int completions = 0;
  };
  // Checks, then installs the offer found, so the feed must already publish a version newer than
  // the one in the updater's settings. An empty may_replace is the default and is handed on as it
  // is.
  Run install(Updater& u, std::function<bool()> may_replace = {}) {
    auto offer = check(u);
    EXPECT_TRUE(offer && *offer);
    // The callbacks hold shared ownership of the records, so these stay valid for as long as any
    // copy of a callback exists. They are read only after block_on has returned.
    auto chunks = std::make_shared<std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>>();
    auto completions = std::make_shared<std::atomic<int>>(0);
    DownloadCallbacks cb;
    cb.on_chunk = [chunks](std::uint64_t n, std::optional<std::uint64_t> total) { chunks->emplace_back(n, total); };
    cb.on_complete = [completions] { ++*completions; };
    cb.may_replace = std::move(may_replace);
    auto end = runtime::block_on(rt_, u.install(**offer, std::move(cb)));
    return Run{std::move(end), *chunks, completions->load()};
  }

  // Only the installed program is in its folder: no staged file is left behind.
  std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(installed_.parent_path())) names.push_back(e.path().filename());
    // A directory is listed in no particular order, so the names are sorted to compare equal to a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. feed_ is given host_ and key_ and so has to follow both, and the runtime outlives
  // them all.
  runtime::Runtime rt_{2};
  kit::HttpServer host_{kit::ServerOptions{.tls = true}};
  kit::MinisignKey key_;
  kit::UpdateFeed feed_{host_, key_};
  fs::path dir_;
  fs::path installed_;
  std::string old_ = "#!/bin/sh\necho old\n";
  // A new version that answers --version only when started as the trial run must start it: exactly that one
  // argument, nothing of this process's environment (SetUp sets CORVELLE_TRIAL_MARK), the root folder as its
  // working folder.
  static std::string program(std::string const& version, std::size_t padding = 3u << 20) {
    // If one condition fails, the script prints nothing but still exits with 0, so a trial started
    // the wrong way shows as a missing version line. The padding is a trailing shell comment. By
    // default it is 3 MiB, which makes the body larger than the 1 MiB cuts and limits used by the
    // failure cases.
    return "#!/bin/sh\n"
           "[ $# = 1 ] && [ \"$1\" = --version ] && [ -z \"$HOME$CORVELLE_TRIAL_MARK\" ] && [ \"$(pwd)\" = / ] && "
           "echo 'Corvelle " + version + "'\nexit 0\n#" + std::string(padding, 'n');
  }
  std::string new_ = program("0.1.32");
};

TEST_F(UpdaterTest, ChecksOfferOnlyNewerVersionsForThisMachine) {
  // `fails` and `offered` are separate because having nothing to offer is no failure: the same
  // version gives fails = false with no offer, a 404 gives fails = true.
  struct Case {
    const char* what;
    std::function<void()> serve;
    bool fails;
    std::optional<std::string> offered;
  };
  // One updater serves all cases while serve() changes what the host sends, so every check has to
  // fetch the manifest anew. In the case over 1 MiB the notes alone take 1,048,576 bytes, and the
  // JSON around them pushes the manifest past the limit.
  std::vector<Case> cases = {
      {"a newer version", [&] { feed_.publish({.version = "0.1.32", .bytes = "x", .notes = "Notes."}); }, false,
       "0.1.32"},
      {"a newer pre-release", [&] { feed_.publish({.version = "0.1.32-rc.1", .bytes = "x"}); }, false,
       "0.1.32-rc.1"},
      {"the same version", [&] { feed_.publish({.version = "0.1.31", .bytes = "x"}); }, false, std::nullopt},
      {"an older version", [&] { feed_.publish({.version = "0.1.30", .bytes = "x"}); }, false, std::nullopt},
      {"an older pre-release of this version", [&] { feed_.publish({.version = "0.1.31-rc.9", .bytes = "x"}); },
       false, std::nullopt},
      {"no entry for this machine",
       [&] { feed_.publish({.version = "0.1.32", .bytes = "x", .platform = "linux-pdp11"}); }, false, std::nullopt},
      {"another machine's entry that is broken",
       [&] {
         // The url of the foreign entry has the wrong type, yet this machine's entry must still be
         // offered.
         feed_.publish({.version = "0.1.32", .bytes = "x", .other_platforms = {{"linux-pdp11", R"({"url":1})"}}});
       },
       false, "0.1.32"},
      {"no manifest", [&] { feed_.manifest_reply(kit::Reply::text(404, "not found")); }, true, std::nullopt},
      {"a redirect", [&] { feed_.manifest_reply(kit::Reply::text(302, "").header("Location", "/elsewhere")); },
       true, std::nullopt},
      {"a manifest that is no JSON", [&] { feed_.manifest_reply(kit::Reply::json(200, "<html>")); }, true,
       std::nullopt},
      {"a manifest over 1 MiB",
       [&] { feed_.manifest_reply(kit::Reply::json(200, "{\"version\":\"0.1.32\",\"notes\":\"" +
                                                         std::string(1u << 20, 'n') + "\",\"platforms\":{}}")); },
       true, std::nullopt},
      {"a host that resets",
       [&] {
         kit::Reply reset;
         reset.no_reply = true;
         feed_.manifest_reply(reset);
       },
       true, std::nullopt},
  };
  auto u = updater();
  for (auto const& c : cases) {
    c.serve();
    auto r = check(u);
    // `!r` is true for an error, so this compares failure with expected failure. The version is
    // looked at only when there is a result.
    EXPECT_EQ(!r, c.fails) << c.what;
    if (r) {
      EXPECT_EQ(*r ? std::optional<std::string>((*r)->version) : std::nullopt, c.offered) << c.what;
    }
  }
  feed_.publish({.version = "0.1.32", .bytes = "x", .notes = "Notes."});
  auto offer = *check(u);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->notes, "Notes.");
  // Publishing again without notes shows that the notes belong to one check and are not carried
  // over from the offer before.
  feed_.publish({.version = "0.1.32", .bytes = "x"});
  EXPECT_FALSE((*check(u))->notes);
}

TEST_F(UpdaterTest, KeysThatAreNoMinisignKeysBuildNoUpdater) {
  // The last key has the two-line form of a minisign public key file, but its second line is far
  // too short to hold a key.
  for (std::string bad : std::vector<std::string>{"", "not base64", kit::base64("untrusted comment: x\nRWQAAAA=\n")}) {
    auto s = settings();
    s.public_key = bad;
    EXPECT_FALSE(Updater::make(rt_.executor(), s)) << bad;
  }
}

TEST_F(UpdaterTest, InstallsInPlaceKeepingThePreviousProgram) {
  // A file named as a staged download of an earlier run. The folder listing after the install must
  // no longer contain it.
  std::ofstream(installed_.parent_path() / (staging_prefix(installed_) + "0123456789abcdef")) << "leftover";
  // Starting from 0700 shows that the install sets 0755 itself and does not copy the mode of the
  // program it replaces. The kept previous program must end up with 0755 too.
  fs::permissions(installed_, fs::perms(0700));
  feed_.publish({.version = "0.1.32", .bytes = new_});
  auto u = updater();
  auto run = install(u);
  ASSERT_TRUE(run.end) << run.end.error().text;
  EXPECT_EQ(*run.end, InstallEnd::installed);
  EXPECT_EQ(read_file(installed_), new_);
  EXPECT_EQ(fs::status(installed_).permissions() & fs::perms::all, fs::perms(0755));
  // The replaced program stays beside it, runnable.
  auto previous = previous_path(installed_);
  EXPECT_EQ(previous.filename(), "corvelle.previous");
  EXPECT_EQ(read_file(previous), old_);
  EXPECT_EQ(fs::status(previous).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"corvelle", "corvelle.previous"}));
  EXPECT_EQ(run.completions, 1);
  std::uint64_t sum = 0;
  // Each call reports the size of one piece and not a running sum, so the pieces together must
  // give the whole file, while the total is the same in every call.
  for (auto [n, total] : run.chunks) {
    sum += n;
    EXPECT_EQ(total, new_.size());
  }
  EXPECT_EQ(sum, new_.size());
  // The installed file runs.
  EXPECT_EQ(std::system(installed_.c_str()), 0);

  // The next install keeps one previous program: the one it replaced.
  auto next = program("0.1.33", 1000);
  // The updater still has 0.1.31 as its current version, so 0.1.33 is offered. The previous
  // program must now be new_; old_ is gone, since only one step back is kept.
  feed_.publish({.version = "0.1.33", .bytes = next});
  auto again = install(u);
  ASSERT_TRUE(again.end) << again.end.error().text;
  EXPECT_EQ(read_file(installed_), next);
  EXPECT_EQ(read_file(previous), new_);
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"corvelle", "corvelle.previous"}));
}

TEST_F(UpdaterTest, ANewVersionThatDoesNotStartReplacesNothing) {
  // The previous program of an earlier install stays as it is too.
  auto previous = previous_path(installed_);
  std::ofstream(previous, std::ios::binary) << "an earlier program";
  // A 64-bit ELF header for AArch64 (EM_AARCH64 = 183), which this machine's kernel does not run itself.
  std::string arm(64, '\0');
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and the E of ELF is one. The bytes after the magic mean 64-bit, little-endian and version 1.
  arm.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
  arm[16] = 2;     // ET_EXEC
  arm[18] = '\xb7';  // EM_AARCH64
  arm[20] = 1;     // EV_CURRENT
  struct Case {
    const char* what;
    std::string bytes;
    // Only the program that does not end gets a shorter limit, so the test need not sit out the
    // full ten seconds.
    std::chrono::milliseconds limit = 10s;
  };
  // Most cases miss by one thing only. The program that exits with 3 prints the right line, and
  // the one that prints 0.1.31 exits with 0, so the trial has to check both the exit status and
  // the exact output. In the last case exec puts sleep in place of the shell, so the process
  // started is itself the one that must be killed.
  std::vector<Case> cases = {
      {"a file that is no program", "Corvelle 0.1.32\n" + std::string(1000, 'x')},
      {"a program of another machine", arm},
      {"a program whose interpreter does not exist", "#!/nonexistent/interpreter\necho 'Corvelle 0.1.32'\n"},
      {"a program that prints another version", "#!/bin/sh\necho 'Corvelle 0.1.31'\n"},
      {"a program that prints its version and more", "#!/bin/sh\necho 'Corvelle 0.1.32'\necho ready\n"},
      {"a program that prints another product", "#!/bin/sh\necho 'Other 0.1.32'\n"},
      {"a program that prints the version without a product", "#!/bin/sh\necho '0.1.32'\n"},
      {"a program that fails", "#!/bin/sh\necho 'Corvelle 0.1.32'\nexit 3\n"},
      {"a program that is killed", "#!/bin/sh\necho 'Corvelle 0.1.32'\nkill -9 $$\n"},
      {"a program that does not end", "#!/bin/sh\necho 'Corvelle 0.1.32'\nexec /bin/sleep 600\n", 500ms},
  };
  for (auto const& c : cases) {
    feed_.publish({.version = "0.1.32", .bytes = c.bytes});
    auto s = settings();
    s.trial_limit = c.limit;
    auto u = updater(s);
    auto started = std::chrono::steady_clock::now();
    auto run = install(u);
    ASSERT_FALSE(run.end) << c.what;
    EXPECT_EQ(run.end.error().kind, UpdateError::Kind::other) << c.what;
    EXPECT_EQ(reason_of(run.end.error()), FailureReason::other) << c.what;
    EXPECT_TRUE(run.end.error().text.starts_with("the new version did not start")) << c.what << ": "
                                                                                    << run.end.error().text;
    // The old program, untouched, and nothing of the new one left (a program that does not end is killed at
    // the limit, not waited for).
    EXPECT_EQ(read_file(installed_), old_) << c.what;
    EXPECT_EQ(read_file(previous), "an earlier program") << c.what;
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"corvelle", "corvelle.previous"})) << c.what;
    // Eight seconds lies below the default limit of ten and far below the 600 seconds of the
    // sleep, so an install that waited for the program would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << c.what;
  }
}

TEST_F(UpdaterTest, FailedInstallsLeaveTheProgramAsItWas) {
  // A second valid key pair. The updater is not told of it, so a release signed with it must be
  // refused.
  kit::MinisignKey other;
  // `release` is what gets published, `change` alters the reply that carries the file, and `tune`
  // adjusts the updater's settings. A case sets just the parts it needs.
  struct Case {
    const char* what;
    kit::Release release;
    std::function<kit::Reply(kit::Reply)> change;
    UpdateError::Kind kind;
    std::function<void(UpdaterSettings&)> tune = {};
  };
  // Fills in the common version and, where a case gives no bytes, the working program, so a case
  // names only what is wrong with it.
  auto release = [&](kit::Release r) {
    r.version = "0.1.32";
    if (r.bytes.empty()) r.bytes = new_;
    return r;
  };
  // The kinds tell the stages apart: transfer problems are `download`, and a wrong checksum, key
  // or signed bytes are `signature`. The signed comment splits further: another version gives
  // `version`, while another platform or none gives `signature`.
  std::vector<Case> cases = {
      {"a 404", release({}), [](kit::Reply) { return kit::Reply::text(404, "gone"); }, UpdateError::Kind::download},
      {"a redirect", release({}),
       [](kit::Reply) { return kit::Reply::text(301, "").header("Location", "https://127.0.0.1/x"); },
       UpdateError::Kind::download},
      {"a reset mid-body", release({}),
       [](kit::Reply r) {
         // The connection breaks after 1 MiB of a body of about 3 MiB, so part of the file has
         // already arrived when the install fails.
         r.cut = kit::Reply::Cut::reset;
         r.cut_after = 1u << 20;
         return r;
       },
       UpdateError::Kind::download},
      {"a stalled body", release({}),
       [](kit::Reply r) {
         // Pieces of 1 MiB with pauses of 3 s between them, against a read timeout of 300 ms: the
         // first pause already exceeds it.
         r.chunk_size = 1u << 20;
         r.delay_between_chunks = 3s;
         return r;
       },
       UpdateError::Kind::download, [](UpdaterSettings& s) { s.read_timeout = 300ms; }},
      {"a body over the limit", release({}), {}, UpdateError::Kind::download,
       [](UpdaterSettings& s) { s.artifact_limit = 1u << 20; }},
      {"a chunked body over the limit", release({}),
       [](kit::Reply r) {
         // A chunked reply announces no size, so the limit can only be enforced by counting the
         // bytes that arrive.
         r.chunked = true;
         return r;
       },
       UpdateError::Kind::download, [](UpdaterSettings& s) { s.artifact_limit = 1u << 20; }},
      {"a checksum of other bytes", release({.sha256 = std::string(64, 'a')}), {}, UpdateError::Kind::signature},
      {"the legacy signature", release({.legacy_signature = true}), {}, UpdateError::Kind::signature},
      {"another key", release({.signer = &other}), {}, UpdateError::Kind::signature},
      {"other bytes than were signed", release({}),
       [](kit::Reply r) {
         // Flipping one bit keeps the length unchanged, so the size cannot give the change away.
         r.body[100] ^= 1;
         return r;
       },
       UpdateError::Kind::signature},
      {"a signature of another version", release({.trusted_comment = "version:0.1.30 platform:" +
                                                                     kit::UpdateFeed::this_platform()}),
       {}, UpdateError::Kind::version},
      {"a file signed for another platform", release({.trusted_comment = "version:0.1.32 platform:linux-pdp11"}), {},
       UpdateError::Kind::signature},
      {"a signature that names no platform", release({.trusted_comment = "version:0.1.32 file:corvelle"}), {},
       UpdateError::Kind::signature},
  };
  for (auto const& c : cases) {
    feed_.publish(c.release);
    feed_.artifact_reply(c.change);
    if (c.what == std::string("other bytes than were signed")) {
      // The manifest must state the checksum of the changed bytes, so only the signature can catch them.
      std::string changed = new_;
      changed[100] ^= 1;
      auto r = c.release;
      // A wrong checksum is also reported as Kind::signature. Without the matching checksum this
      // case would pass before the signature was ever the deciding check.
      r.sha256 = kit::sha256_hex(changed);
      feed_.publish(r);
    }
    auto s = settings();
    // Most cases leave tune empty, and calling an empty std::function throws.
    if (c.tune) c.tune(s);
    auto u = updater(s);
    auto run = install(u);
    ASSERT_FALSE(run.end) << c.what;
    EXPECT_EQ(run.end.error().kind, c.kind) << c.what << ": " << run.end.error().text;
    EXPECT_EQ(read_file(installed_), old_) << c.what;
    // There is no corvelle.previous either: a failed install must not have started to put the old
    // program aside.
    EXPECT_EQ(folder_names(), std::vector<std::string>{"corvelle"}) << c.what;
  }
}

TEST_F(UpdaterTest, ChunkedBodiesInstallWithoutATotal) {
  feed_.publish({.version = "0.1.32", .bytes = new_});
  feed_.artifact_reply([](kit::Reply r) {
    r.chunked = true;
    return r;
  });
  auto u = updater();
  auto run = install(u);
  ASSERT_TRUE(run.end) << run.end.error().text;
  EXPECT_EQ(read_file(installed_), new_);
  // The total must be absent, not 0, when the host does not announce one.
  for (auto [n, total] : run.chunks) EXPECT_FALSE(total);
}

TEST_F(UpdaterTest, AnInstallHeldBackLeavesNothing) {
  feed_.publish({.version = "0.1.32", .bytes = new_});
  auto u = updater();
  auto run = install(u, [] { return false; });
  // Being held back is a successful result with its own end value, not an error. The whole
  // download has been offered for replacement and refused by may_replace, and neither a staged
  // file nor a previous program may remain.
  ASSERT_TRUE(run.end);
  EXPECT_EQ(*run.end, InstallEnd::held_back);
  EXPECT_EQ(read_file(installed_), old_);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"corvelle"});
}

TEST_F(UpdaterTest, AReadOnlyFolderIsReadOnly) {
  // The suite runs in a mount namespace of its own, so this bind mount is seen by this test alone.
  auto bin = installed_.parent_path();
  // Binding the folder onto itself gives it a mount of its own, which can then be made read-only
  // without touching the rest of the file system. Unlike mode bits, a read-only mount also stops
  // root.
  if (::mount(bin.c_str(), bin.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "no bind mounts here";
  // Undoes the mount on every way out of the test, including an ASSERT that returns early, so that
  // TearDown can delete the folder afterwards. MNT_DETACH works even while the mount is in use.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{bin};
  // A second call is needed because Linux ignores the read-only flag when a bind mount is first
  // made.
  ASSERT_EQ(::mount(nullptr, bin.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  feed_.publish({.version = "0.1.32", .bytes = new_});
  auto u = updater();
  auto run = install(u);
  ASSERT_FALSE(run.end);
  EXPECT_EQ(run.end.error().kind, UpdateError::Kind::io);
  EXPECT_EQ(reason_of(run.end.error()), FailureReason::read_only) << run.end.error().text;
  EXPECT_EQ(read_file(installed_), old_);
}

// Run by UnwritableFolderIsAPermissionFailure as an unprivileged user; skipped otherwise. It makes nothing but
// the updater itself (no key pair, no server), as little as possible being allowed to such a user.
TEST(UpdaterChild, UnprivilegedChild) {
  const char* exe = std::getenv("UPDATER_CHILD_INSTALLED");
  if (!exe) GTEST_SKIP() << "only run as the child of UnwritableFolderIsAPermissionFailure";
  runtime::Runtime rt{1};
  UpdaterSettings s;
  s.download_base = std::getenv("UPDATER_CHILD_BASE");
  s.public_key = std::getenv("UPDATER_CHILD_KEY");
  s.current_version = "0.1.31";
  s.installed = exe;
  s.extra_ca_pem = read_file(std::getenv("UPDATER_CHILD_CA"));
  auto u = Updater::make(rt.executor(), s);
  ASSERT_TRUE(u);
  auto offer = runtime::block_on(rt, u->check());
  ASSERT_TRUE(offer && *offer);
  auto end = runtime::block_on(rt, u->install(**offer, {}));
  ASSERT_FALSE(end);
  // The exit code carries the answer to the parent: 42 for a permission failure, 43 for another
  // reason. An ASSERT that fails earlier returns from the test and never reaches 42.
  std::exit(reason_of(end.error()) == FailureReason::permission ? 42 : 43);
}

TEST_F(UpdaterTest, UnwritableFolderIsAPermissionFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged child";
  feed_.publish({.version = "0.1.32", .bytes = new_});
  // The child reaches the test's folder but cannot write into the program's folder.
  fs::permissions(dir_, fs::perms(0755));
  // The folder belongs to root, so 0755 lets the child enter and read it but not create files in
  // it, which an install in place has to do.
  fs::permissions(installed_.parent_path(), fs::perms(0755));
  auto ca = dir_ / "ca.pem";
  std::ofstream(ca) << kit::TestCa::instance().ca_pem();
  fs::permissions(ca, fs::perms(0644));
  // Everything the child needs is made before the fork: only async-signal-safe calls follow it.
  std::vector<std::string> env = {"UPDATER_CHILD_INSTALLED=" + installed_.string(),
                                  "UPDATER_CHILD_BASE=" + host_.url(""),
                                  "UPDATER_CHILD_KEY=" + key_.public_key_base64(),
                                  "UPDATER_CHILD_CA=" + ca.string(), "HOME=/tmp", "PATH=/usr/bin:/bin"};
  // The pointers refer to the strings in env, so env must not change from here until execve. The
  // list ends with a null pointer, as execve requires.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv takes pointers to writable characters, so these are arrays and not string literals.
  char arg0[] = "child";
  char filter[] = "--gtest_filter=UpdaterChild.UnprivilegedChild";
  char* argv[] = {arg0, filter, nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order is essential: once setuid has given up root, the process may no longer change its
    // groups. The codes 2 and 3 tell a failed drop of privileges from a failed execve.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Any other code means the child was not set up, failed an assertion or saw a different reason.
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(read_file(installed_), old_);
}

}  // namespace
}  // namespace corvelle::update
