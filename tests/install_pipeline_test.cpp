// The install pipeline end to end against the fake service (claims, downloads, job reports) and fake Tarvels
// on loopback, with the recording Host standing in for the application.
#include "cloud/operations.hpp"
#include "cloud/session.hpp"
#include "json/record.hpp"
#include "kit/child_process.hpp"
#include "kit/fake_service.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_tarvel.hpp"
#include "kit/game_claim.hpp"
#include "kit/multipart_digest.hpp"
#include "kit/recording_host.hpp"
#include "kit/test_core.hpp"
#include "store/memory_store.hpp"
#include "pipeline/install.hpp"
#include "tarvel/known.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <future>

namespace corvelle {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using core::InstallStep;
using core::PipelineOutcome;
using core::RemoveFirstReason;

// These ids go into the fake service's jobs and claims, and the build id is also the start of the
// file names looked for in the artifacts directory.
const std::string app_id = "01HAPP0000000000000000000A";
const std::string build_id = "01HBUILD000000000000000001";
// The finished file is kept under the build id, a hyphen and the name that is later sent to the
// Tarvel, `game-1.0-7.apk`.
const std::string build_file = build_id + "-game-1.0-7.apk";

// With the model left at its default, the name decides the fingerprint. `World::claim` relies on
// this to work out a Tarvel's fingerprint again from its name alone.
std::string fingerprint_of(kit::FakeTarvelOptions const& o) {
  return tarvel::TarvelInfo{{}, o.model, o.name, {}}.fingerprint().value();
}

// The returned options hold a reference to `service` inside `make_cloud`, so the service must
// outlive the core built from them. The time-outs are copied.
kit::TestCoreOptions core_options(kit::FakeService& service, cloud::ClientTimeouts timeouts) {
  kit::TestCoreOptions o;
  // Short pauses and limits keep a case that has to sit one out from slowing the whole run.
  o.timings.report_retry_pause = 10ms;
  o.timings.app_list_poll_interval = 50ms;
  o.timings.app_list_wait = 1s;
  o.timings.request_timeout = 5s;
  o.timings.install_timeout = 5s;
  o.timings.progress_report_interval = 1h;  // the loop has its own test; here the reports are exact
  o.make_cloud = [&service, timeouts](runtime::Executor ex, store::SecretStoreHandle secrets) {
    return kit::make_cloud(std::move(ex), service, std::move(secrets), {}, timeouts);
  };
  return o;
}

struct Claimed {
  cloud::TarvelJobClaim claim;
  std::string fingerprint;  // the Tarvel it was claimed for
};

// One computer with one paired Tarvel, signed in to the fake service.
struct World {
  // Declared before `t`, because the core's options refer to it: members are built in this order
  // and destroyed in reverse, so the core is gone before the service.
  kit::FakeService service;
  kit::TestCore t;
  std::shared_ptr<kit::RecordingHost> host = kit::RecordingHost::make();
  cloud::TokenPair session;
  std::vector<std::unique_ptr<kit::FakeTarvel>> tarvels;
  // Must stay above `sha`, whose initializer reads it.
  std::string bytes = kit::generated_bytes(3, 300000);
  std::string sha = kit::sha256_hex(bytes);

  // The session and its access token are stored as two separate secrets, both from the one issued
  // session, so a run starts out signed in. A test that needs other tokens or time-outs passes
  // them here, since both are fixed once the service and core exist.
  explicit World(kit::FakeServiceOptions options = {}, cloud::ClientTimeouts timeouts = {2s, 700ms})
      : service(options), t(core_options(service, timeouts)) {
    session = service.issue_session();
    EXPECT_TRUE(t.secrets().set("session", json::write(cloud::StoredSession::from(session))));
    EXPECT_TRUE(t.secrets().set("session-access", json::write(cloud::AccessToken::from(session))));
    add_tarvel({});
    service.set_build(build_id, bytes);
  }

  // `at` throws for an index that no `add_tarvel` call has filled.
  kit::FakeTarvel& tarvel(std::size_t i = 0) { return *tarvels.at(i); }

  // Makes a Tarvel known to the core the way pairing would leave it: an entry in the known list
  // and a token stored under its fingerprint. The first keeps its given name; later ones are
  // numbered from the count before they are added, while the id uses the count after. The second
  // Tarvel is thus named "Tarvel 1" and has the id 01HTARVEL2.
  kit::FakeTarvel& add_tarvel(kit::FakeTarvelOptions o) {
    if (!tarvels.empty()) o.name = "Tarvel " + std::to_string(tarvels.size());
    tarvels.push_back(std::make_unique<kit::FakeTarvel>(o));
    auto& tv = *tarvels.back();
    auto fp = fingerprint_of(o);
    // The list is loaded and saved again with one entry more, so Tarvels added earlier stay known.
    auto list = tarvel::known::KnownTarvels::load(t.core().known_path);
    list.push_back({fp, o.name, o.model, o.os, tv.address(), 1, "01HTARVEL" + std::to_string(tarvels.size())});
    EXPECT_TRUE(tarvel::known::KnownTarvels::save(t.core().known_path, list));
    EXPECT_TRUE(t.secrets().set("tarvel-token." + fp, tv.token()));
    // By default the uploaded game shows up in the app list. A test changes this by calling
    // `list_after_upload` again, as the "build never listed" row does with no value in place of
    // the 0.
    tv.list_after_upload(R"({"id":"a1","packageName":"com.example.game","versionCode":7})", 0);
    return tv;
  }

  fs::path artifacts() { return t.core().cache_dir / "artifacts"; }

  // Names are sorted because a directory is read in no particular order, and the tests compare
  // whole lists. With the error code overload a directory that does not exist yet gives an empty
  // list instead of an exception.
  std::vector<std::string> files_left() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(artifacts(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A job for the build on Tarvel i, claimed from the service; `claim` overrides members of the claim reply.
  Claimed claim(std::string job_id, std::size_t i = 0, bj::object claim = {}) {
    // Must follow the naming in `add_tarvel`: index 0 is "Living room", index 1 is "Tarvel 1". Any
    // other name gives a fingerprint the core has no Tarvel for.
    auto fp = fingerprint_of({.name = i == 0 ? "Living room" : "Tarvel " + std::to_string(i)});
    service.put_job(bj::object{{"id", job_id}, {"tarvelId", "01HTARVEL1"}, {"appId", app_id}, {"buildId", build_id},
                               {"status", "queued"}},
                    kit::game_claim(fp, app_id, build_id, bytes.size(), sha, claim));
    // The claim goes through the real client call, so the overrides pass through its parsing as a
    // service reply would. If it fails, the expectation below prints the error before `value()`
    // throws.
    auto claimed = t.run(cloud::claim_job(*t.core().cloud, job_id));
    EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error().text());
    return {claimed.value(), fp};
  }

  // Runs the pipeline to its end and blocks the caller meanwhile, so tests that act during a run
  // start this on another thread. A call without `cancel` gets a new one of its own. When
  // `as_host` is given, the World's own `host` hears nothing of the run and `steps()` has nothing
  // to show for it.
  PipelineOutcome run(Claimed const& c, bool remove_first = false, bool switching = false,
                      std::shared_ptr<core::JobCancel> cancel = std::make_shared<core::JobCancel>(),
                      std::shared_ptr<core::Host> as_host = nullptr) {
    auto reporter = std::make_shared<core::JobReporter>(as_host ? as_host : host);
    pipeline::PipelineInputs in{t.core_ptr(), c.claim, c.fingerprint, cancel, reporter, remove_first, switching};
    return t.run(pipeline::run_install_pipeline(std::move(in)));
  }

  // The steps the page saw, each once per run of equal steps.
  std::vector<InstallStep> steps() {
    std::vector<InstallStep> out;
    // Just neighbours are compared, so a step that comes back later is kept. A stale file gives
    // verifying, downloading, verifying, and not two steps.
    for (auto const& p : host->progress())
      if (out.empty() || out.back() != p.step) out.push_back(p.step);
    return out;
  }

  // Counts requests whose path starts with `prefix`: `rfind` from position 0 can match at the
  // start alone, and each match adds 1. The prefix "/v1/apps" therefore counts "/v1/apps/old" too,
  // while "/v1/apps/" leaves out the bare path.
  std::size_t tarvel_requests(std::string const& method, std::string const& prefix, std::size_t i = 0) {
    std::size_t n = 0;
    for (auto const& r : tarvel(i).requests()) n += r.method == method && r.path.rfind(prefix, 0) == 0;
    return n;
  }
};

// Flattens an outcome to one line, so that a table row can state it as a string and a failed
// comparison reads well. A "-" stands for an absent text. A failure shows its own message first
// and the Tarvel's words second, as in "failed: Pair again. / Pair again.".
std::string outcome_text(PipelineOutcome const& o) {
  if (auto const* i = o.get_if<PipelineOutcome::Installed>()) return "installed: " + i->message.value_or("-");
  if (auto const* n = o.get_if<PipelineOutcome::NeedsRemoval>())
    return "needs removal " + std::string(core::json_text(n->reason)) + ": " + n->message.value_or("-");
  if (auto const* f = o.get_if<PipelineOutcome::Failed>())
    return "failed: " + f->failure.message + " / " + f->failure.tarvel_message.value_or("-");
  return "cancelled";
}

// Gives the exact body expected in a PATCH, made with the writer from core, so field order and
// omitted fields follow it. `status` must be a text that `job_status_from_text` knows, because the
// result is dereferenced. The second field stays empty.
std::string report(std::string status, std::optional<std::string> message = std::nullopt,
                   std::optional<std::string> remove_first = std::nullopt) {
  core::JobReport r{*core::job_status_from_text(status), std::nullopt, std::move(message),
                    remove_first ? core::remove_first_reason_from_text(*remove_first) : std::nullopt};
  return core::write_job_report(r);
}
// Written out by hand because these two reports carry a progress value, which `report` has no
// parameter for.
const std::string downloading0 = R"({"status":"downloading","progress":0.0})";
const std::string installing0 = R"({"status":"installing","progress":0.0})";

kit::Reply tarvel_refusal(unsigned status, std::string body) { return kit::Reply::json(status, std::move(body)); }

// Each row sets up the fakes, runs one job and then compares the outcome, the reports, the steps,
// the files left and the request counts in full, so an extra report or a repeated download fails
// as surely as a wrong result.
TEST(InstallPipeline, Scenarios) {
  using S = InstallStep;
  const std::string mismatch =
      "The downloaded file does not match the checksum recorded for this build. Nothing was installed.";
  // A 400 reply with this text must end as `older_build` even though no switch was asked for, and
  // the whole text is passed on to the user and the service.
  const std::string downgrade = "Failure [install_failed_version_downgrade: installed 9 > 7]";
  const std::string other = fingerprint_of({.name = "Somewhere else"});
  // Taken from the function that words Tarvel errors, so the row checks which failure is reported
  // and not its exact wording.
  const std::string refused_plain = pipeline::failure_from_tarvel_error(tarvel::TarvelError::refused(400, "")).message;

  struct Row {
    std::string name;
    // Runs on a World that is already set up, so it can replace the defaults, and before the job
    // is claimed.
    std::function<void(World&)> arrange;
    bj::object claim;
    bool remove_first, switching;
    std::string outcome;
    // The bodies of the job's reports in order. A foreign claim or a certificate conflict has a
    // single one, since the run ends before the downloading report.
    std::vector<std::string> patches;
    std::vector<InstallStep> steps;
    // What the run leaves in the artifacts directory. The two rows where a refused upload leads to
    // a removal question keep the finished file, and the "reuse" row shows how a later run gets by
    // without a download; the other rows leave nothing.
    std::vector<std::string> files;
    // Requests made, whether or not they succeeded: the 403 row counts one GET, and the row whose
    // removal is answered 404 counts one DELETE.
    std::size_t gets, deletes;
    // Also true for refused uploads, since the refusal comes after the bytes have arrived.
    bool uploaded;  // the Tarvel received the build's bytes
    // Even a run that stops in `preparing` has asked the Tarvel something; with a foreign claim it
    // must not be contacted at all.
    bool tarvel_touched;
  };
  auto none = [](World&) {};
  std::vector<Row> rows{
      {"happy path",
       [](World& w) { w.tarvel().script_upload(kit::Reply::json(200, R"({"appId":"a1","message":"Installed."})")); },
       {}, false, false, "installed: Installed.",
       {downloading0, installing0, report("installed", "Installed.")},
       {S::preparing, S::downloading, S::verifying, S::installing, S::finishing}, {}, 1, 0, true, true},
      {"reuse",
       [](World& w) { kit::TestCore::write_file(w.artifacts() / build_file, w.bytes); },
       {}, false, false, R"(installed: {"ok":true})",
       {installing0, report("installed", R"({"ok":true})")},
       {S::preparing, S::verifying, S::installing, S::finishing}, {}, 0, 0, true, true},
      {"reuse with a bad checksum",
       [](World& w) { kit::TestCore::write_file(w.artifacts() / build_file, "stale"); },
       {}, false, false, R"(installed: {"ok":true})",
       {downloading0, installing0, report("installed", R"({"ok":true})")},
       {S::preparing, S::verifying, S::downloading, S::verifying, S::installing, S::finishing}, {}, 1, 0, true, true},
      {"wrong checksum", none, {{"build", bj::object{{"sha256", std::string(64, 'e')}}}}, false, false,
       "failed: " + mismatch + " / -", {downloading0, report("failed", mismatch)},
       {S::preparing, S::downloading, S::verifying}, {}, 1, 0, false, true},
      {"malformed (empty) checksum", none, {{"build", bj::object{{"sha256", ""}}}}, false, false,
       "failed: The checksum recorded for this build is malformed, so nothing was installed. / -",
       {downloading0, report("failed", "The checksum recorded for this build is malformed, so nothing was installed.")},
       {S::preparing, S::downloading, S::verifying}, {}, 1, 0, false, true},
      {"download 403",
       [](World& w) {
         // The user is told the HTTP status; the service's own "No." does not appear in the
         // message.
         w.service.script("GET", "/v1/builds/*", kit::FakeService::error(403, "forbidden", "No."));
       },
       {}, false, false, "failed: The download failed (HTTP 403). / -",
       {downloading0, report("failed", "The download failed (HTTP 403).")}, {S::preparing, S::downloading}, {}, 1, 0,
       false, true},
      {"signature changed", none, {{"installedCertificate", "ab12"}}, false, false, "needs removal signature_changed: -",
       {report("failed", std::nullopt, "signature_changed")}, {S::preparing}, {}, 0, 0, false, true},
      {"installed by the developer, build unsigned", none, {{"installedCertificate", "developer"}}, false, false,
       R"(installed: {"ok":true})", {downloading0, installing0, report("installed", R"({"ok":true})")},
       {S::preparing, S::downloading, S::verifying, S::installing, S::finishing}, {}, 1, 0, true, true},
      {"downgrade",
       [&](World& w) {
         // The same 400 status has three endings in this table: this text means an older build,
         // other words during a switch mean `switch_refused`, and an empty body is a plain
         // failure. A 401 or 503 during a switch also stays a plain failure, because it says
         // nothing about the installed app.
         w.tarvel().script_upload(tarvel_refusal(400, bj::serialize(bj::object{{"message", downgrade}})));
       },
       {}, false, false, "needs removal older_build: " + downgrade,
       {downloading0, installing0, report("failed", downgrade, "older_build")},
       {S::preparing, S::downloading, S::verifying, S::installing}, {build_file}, 1, 0, true, true},
      {"switching refused with words",
       [](World& w) { w.tarvel().script_upload(tarvel_refusal(400, R"({"message":"Signatures differ."})")); },
       {}, false, true, "needs removal switch_refused: Signatures differ.",
       {downloading0, installing0, report("failed", "Signatures differ.", "switch_refused")},
       {S::preparing, S::downloading, S::verifying, S::installing}, {build_file}, 1, 0, true, true},
      {"switching refused with 401",
       [](World& w) { w.tarvel().script_upload(tarvel_refusal(401, R"({"message":"Pair again."})")); },
       {}, false, true, "failed: Pair again. / Pair again.",
       {downloading0, installing0, report("failed", "Pair again.")},
       {S::preparing, S::downloading, S::verifying, S::installing}, {}, 1, 0, true, true},
      {"switching refused with 503",
       [](World& w) { w.tarvel().script_upload(tarvel_refusal(503, R"({"message":"Disk error."})")); },
       {}, false, true, "failed: Disk error. / Disk error.",
       {downloading0, installing0, report("failed", "Disk error.")},
       {S::preparing, S::downloading, S::verifying, S::installing}, {}, 1, 0, true, true},
      {"switching refused without words",
       [](World& w) { w.tarvel().script_upload(tarvel_refusal(400, "")); },
       {}, false, true, "failed: " + refused_plain + " / -",
       {downloading0, installing0, report("failed", refused_plain)},
       {S::preparing, S::downloading, S::verifying, S::installing}, {}, 1, 0, true, true},
      {"remove first answered 404",
       [](World& w) {
         // The old app is still listed, but its removal is answered "not found". That counts as
         // removed, and the install goes on. The certificate in the claim would otherwise stop the
         // run in `preparing`, as in the "signature changed" row; `remove_first` lets it pass.
         // Removal comes after `verifying`, so a bad download does not cost the user the old app.
         w.tarvel().add_app(R"({"id":"old","packageName":"com.example.game","versionCode":9})");
         w.tarvel().answer("DELETE", "/v1/apps/*", kit::Reply::json(404, R"({"error":"not_found"})"));
       },
       {{"installedCertificate", "ab12"}}, true, false, R"(installed: {"ok":true})",
       {downloading0, installing0, report("installed", R"({"ok":true})")},
       {S::preparing, S::downloading, S::verifying, S::removing, S::installing, S::finishing}, {}, 1, 1, true, true},
      {"build never listed",
       [](World& w) { w.tarvel().list_after_upload("{}", std::nullopt); },
       {}, false, false, R"(installed: {"ok":true})",
       {downloading0, installing0, report("installed", R"({"ok":true})")},
       {S::preparing, S::downloading, S::verifying, S::installing, S::finishing}, {}, 1, 0, true, true},
      {"a claim for another Tarvel", none, {{"tarvelFingerprint", other}}, false, false,
       "failed: The service named another Tarvel for this job. / -",
       {report("failed", "The service named another Tarvel for this job.")}, {}, {}, 0, 0, false, false},
      {"an address as the fingerprint", [](World&) {}, {{"tarvelFingerprint", "@address"}}, false, false,
       "failed: The service named another Tarvel for this job. / -",
       {report("failed", "The service named another Tarvel for this job.")}, {}, {}, 0, 0, false, false},
  };

  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // New for each row, so request counts, reports and files start from nothing.
    World w;
    row.arrange(w);
    // The fake Tarvel's address is not known until its World exists, so the table holds a marker
    // that is replaced here. This is why the loop takes its rows by non-const reference.
    if (auto it = row.claim.find("tarvelFingerprint");
        it != row.claim.end() && it->value().as_string() == "@address")
      row.claim["tarvelFingerprint"] = w.tarvel().address();
    auto c = w.claim("01HJOB00000000000000000001", 0, row.claim);
    auto outcome = w.run(c, row.remove_first, row.switching);
    EXPECT_EQ(outcome_text(outcome), row.outcome);
    EXPECT_EQ(w.service.patches(c.claim.job.id), row.patches);
    EXPECT_EQ(w.steps(), row.steps);
    EXPECT_EQ(w.files_left(), row.files);
    EXPECT_EQ(w.service.downloads(build_id), row.gets);
    EXPECT_EQ(w.tarvel_requests("DELETE", "/v1/apps/"), row.deletes);
    auto files = w.tarvel().uploaded_files();
    if (row.uploaded) {
      // Stops here when no file came, because the next line reads `files[0]`.
      ASSERT_EQ(files.size(), 1u);
      // The Tarvel gets the name without the build id and its hyphen, and the size and checksum
      // show that the bytes arrived whole.
      EXPECT_EQ(files[0], (kit::UploadedFile{"file", "game-1.0-7.apk", "application/zip", w.bytes.size(), w.sha}));
    } else {
      EXPECT_TRUE(files.empty());
    }
    EXPECT_EQ(!w.tarvel().requests().empty(), row.tarvel_touched) << "nothing is probed for a foreign claim";
  }
}

// The download takes a token of its own right before its GET: the one checked at the start may have run out
// while a report was on its way.
TEST(InstallPipeline, TheDownloadTakesAFreshToken) {
  // The second time-out is raised from its default of 700 ms to 5 s, since the first report's
  // reply is held back for 1.5 s and must not be given up on.
  World w({.access_ttl_ms = 61'000}, {2s, 5s});
  // The stored token is good for 61 s, enough for the sign-in check. The first report then takes 1.5 s, and
  // the service stops taking that token meanwhile.
  auto first = w.session.access_token;
  w.service.script("PATCH", "/v1/desktop/tarvel-jobs/*", kit::Handler([&w, first](kit::RecordedRequest const&) {
                     w.service.revoke_access(first);
                     kit::Reply r;
                     r.status = 204;
                     r.delay_before_headers = 1500ms;
                     return r;
                   }),
                   1);
  auto c = w.claim("01HJOB00000000000000000001");
  auto outcome = w.run(c);
  EXPECT_EQ(outcome_text(outcome), R"(installed: {"ok":true})");
  auto gets = w.service.requests("GET", "/v1/builds/*");
  // Exactly one GET: the token was renewed ahead of the request, not after a first attempt with
  // the old one had been turned down.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_NE(gets[0].header("authorization"), "Bearer " + first);
}

// The download's own token cannot be had (its refresh fails): the download did not start, for the reason of
// the failure, and nothing was fetched.
TEST(InstallPipeline, ADownloadTokenThatCannotBeHadStopsTheDownloadBeforeItStarts) {
  // The refresh request gets no HTTP reply at all, just a connection reset.
  kit::Reply reset;
  reset.no_reply = true;
  reset.cut = kit::Reply::Cut::reset;
  struct Row {
    std::string name;
    kit::Reply refresh;
    // In the "no reply" row it ends at the bracket, leaving open how the broken connection is
    // worded.
    std::string prefix;  // of the failure's message
    bool reported;       // the service heard of the failure (not without a session)
  } rows[] = {
      {"the service is down", kit::FakeService::error(503, "unavailable", "The service is down."),
       "The download did not start (The service is down).", true},
      {"the session was ended", kit::FakeService::error(401, "unauthorized", "Session ended."),
       "The download did not start (Sign in to Corvelle first).", false},
      {"no reply", reset, "The download did not start (", true},
  };
  kit::FakeServiceOptions short_tokens;
  short_tokens.access_ttl_ms = 61'000;
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The stored token is good for 61 s, enough for the start of the run; the first report takes 1.5 s, so the
    // download needs a new one.
    World w(short_tokens, {2s, 5s});
    // After this delay the stored token has at most 59.5 s left, which no longer counts as enough
    // for a download.
    kit::Reply slow_report;
    slow_report.status = 204;
    slow_report.delay_before_headers = 1500ms;
    w.service.script("PATCH", "/v1/desktop/tarvel-jobs/*", slow_report);
    w.service.script("POST", "/v1/auth/refresh", row.refresh);
    auto c = w.claim("01HJOB00000000000000000001");
    auto outcome = w.run(c);
    auto const* failed = outcome.get_if<PipelineOutcome::Failed>();
    ASSERT_TRUE(failed) << outcome_text(outcome);
    EXPECT_EQ(failed->failure.message.rfind(row.prefix, 0), 0u) << failed->failure.message;
    EXPECT_EQ(failed->failure.message.find("could not be reached"), std::string::npos) << failed->failure.message;
    // One refresh in all, although in two of the rows a failure report still goes out after it.
    EXPECT_EQ(w.service.requests("POST", "/v1/auth/refresh").size(), 1u);
    EXPECT_EQ(w.service.downloads(build_id), 0u);
    auto reports = w.service.patches(c.claim.job.id);
    // The downloading report is expected in each row, because it was sent before the token had to
    // be renewed.
    std::vector<std::string> want{downloading0};
    if (row.reported) want.push_back(report("failed", failed->failure.message));
    EXPECT_EQ(reports, want);
    EXPECT_TRUE(w.files_left().empty());
  }
}

// A Host that cancels the job when the page is told of a step, as a user pressing cancel then would.
struct CancellingHost : kit::RecordingHost {
  InstallStep at;
  std::shared_ptr<core::JobCancel> cancel;
  // Empty until the step is reached; it then keeps the reply to the first request.
  std::optional<core::JobCancel::Request> answer;
  CancellingHost(InstallStep s, std::shared_ptr<core::JobCancel> c) : at(s), cancel(std::move(c)) {}
  void job_progress(core::JobProgress p) override {
    // The request is made inside the pipeline's own call, before the step is recorded, so it falls
    // at an exact point of the run and needs no timing. A step can be reported more than once;
    // `!answer` keeps a later report from asking again and overwriting the first reply.
    if (p.step == at && !answer) answer = cancel->request_cancel();
    kit::RecordingHost::job_progress(std::move(p));
  }
};

// The two rows stand on either side of the point of no return. At `verifying` a cancel is still
// accepted; once `installing` is told it is refused, and the job must then end as installed and be
// reported so.
TEST(InstallPipeline, CancelBeforeTheCommitEndsCancelledAndAfterItIsTooLate) {
  struct Row {
    InstallStep at;
    core::JobCancel::Request answer;
    std::string outcome;
    std::string final_patch;
  } rows[] = {
      {InstallStep::verifying, core::JobCancel::Request::requested, "cancelled", report("cancelled")},
      {InstallStep::installing, core::JobCancel::Request::too_late, R"(installed: {"ok":true})",
       report("installed", R"({"ok":true})")},
  };
  for (auto const& row : rows) {
    World w;
    auto cancel = std::make_shared<core::JobCancel>();
    auto host = std::make_shared<CancellingHost>(row.at, cancel);
    auto c = w.claim("01HJOB00000000000000000001");
    // The cancelling host takes the place of the World's own, and it must share its `cancel` with
    // the pipeline for the request to have an effect.
    auto outcome = w.run(c, false, false, cancel, host);
    EXPECT_EQ(outcome_text(outcome), row.outcome);
    EXPECT_EQ(host->answer, row.answer);
    // The last report has to agree with the outcome; the earlier ones are covered by the
    // scenarios.
    EXPECT_EQ(w.service.patches(c.claim.job.id).back(), row.final_patch);
    EXPECT_TRUE(w.files_left().empty());
  }
}

TEST(InstallPipeline, CancelDuringAStalledDownloadEndsAtOnce) {
  World w;
  // 8 MiB in chunks of 1 MiB with 30 s between them: the first chunk arrives and the next is far
  // beyond what the test waits for.
  const std::uint64_t size = 8u << 20;
  auto sha = w.service.set_generated_build(build_id, size);
  auto stalled = kit::Reply::generated(size);
  stalled.chunk_size = 1u << 20;
  stalled.delay_between_chunks = 30s;
  w.service.script("GET", "/v1/builds/*", stalled);
  // The served build was replaced above, so the claim must carry its checksum and size instead of
  // those of the World's own bytes.
  auto c = w.claim("01HJOB00000000000000000001", 0,
                   {{"build", bj::object{{"sha256", sha}, {"size", static_cast<std::int64_t>(size)}}}});
  auto cancel = std::make_shared<core::JobCancel>();
  // On a thread of its own, because `run` blocks. The lambda refers to locals, which is sound even
  // if an assertion returns early: the future was declared after them, and its destructor waits
  // for the run to end.
  auto job = std::async(std::launch::async, [&] { return w.run(c, false, false, cancel); });
  // The first chunk is on disk, the rest stalls.
  auto partial = w.artifacts() / (build_id + "." + c.claim.job.id + ".part");
  ASSERT_TRUE(kit::eventually(
      [&] {
        std::error_code ec;
        // For a missing file `file_size` returns the largest value of its type, which would pass
        // the comparison; `!ec` is what rules that out.
        return fs::file_size(partial, ec) >= (1u << 20) && !ec;
      },
      20s))
      << "the download never started";
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(cancel->request_cancel(), core::JobCancel::Request::requested);
  ASSERT_EQ(job.wait_for(20s), std::future_status::ready);
  // A bound well below the 30 s between chunks, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "not held until the stall ends";
  // A stall left alone ends as a failure, as the "service stalls mid-body" case shows, so
  // "cancelled" proves that the request ended the run.
  EXPECT_EQ(outcome_text(job.get()), "cancelled");
  EXPECT_TRUE(w.files_left().empty()) << "no partial file";
  EXPECT_EQ(w.service.patches(c.claim.job.id), (std::vector<std::string>{downloading0, report("cancelled")}));
}

TEST(InstallPipeline, OneBuildToTwoTarvelsAtOnceDownloadsOnce) {
  World w;
  // Takes index 1 and the name "Tarvel 1", which the second claim below refers to.
  w.add_tarvel({});
  const std::uint64_t size = 4u << 20;
  auto sha = w.service.set_generated_build(build_id, size);
  auto slow = kit::Reply::generated(size);
  // 4 MiB in chunks of 256 KiB makes 16 chunks with 15 pauses of 20 ms, so the download lasts
  // about 300 ms or longer.
  slow.chunk_size = 256u << 10;
  slow.delay_between_chunks = 20ms;  // the second job arrives while the first downloads
  w.service.script("GET", "/v1/builds/*", slow);
  bj::object build{{"build", bj::object{{"sha256", sha}, {"size", static_cast<std::int64_t>(size)}}}};
  auto a = w.claim("01HJOB00000000000000000001", 0, build);
  auto b = w.claim("01HJOB00000000000000000002", 1, build);
  // Both runs share one core, and with it the `build_files` record that lets the second wait for
  // the first one's download.
  auto first = std::async(std::launch::async, [&] { return w.run(a); });
  auto second = std::async(std::launch::async, [&] { return w.run(b); });
  EXPECT_EQ(outcome_text(first.get()), R"(installed: {"ok":true})");
  EXPECT_EQ(outcome_text(second.get()), R"(installed: {"ok":true})");
  EXPECT_EQ(w.service.downloads(build_id), 1u);
  for (std::size_t i : {0u, 1u}) {
    auto files = w.tarvel(i).uploaded_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].sha256, sha);
    EXPECT_EQ(files[0].length, size);
  }
  EXPECT_TRUE(w.files_left().empty());
  // The shared file may be deleted once neither job needs it. No users and an empty directory show
  // that both let go of it, whichever finished first.
  EXPECT_EQ(w.t.core().build_files.users(build_id), 0u);
}

// Peers that die or stall: the failure names what happened and comes within the time-outs.
TEST(InstallPipeline, PeersThatBreakOffOrStall) {
  // The connection is reset after 100000 of the 300000 bytes, so the reply has begun but cannot be
  // completed.
  auto cut = [] {
    auto r = kit::Reply::generated(300000);
    r.cut = kit::Reply::Cut::reset;
    r.cut_after = 100000;
    return r;
  };
  // One chunk of 64 KiB arrives and then nothing for 30 s. Since data had started to come, this is
  // an interrupted download.
  auto stall_body = [] {
    auto r = kit::Reply::generated(300000);
    r.chunk_size = 64u << 10;
    r.delay_between_chunks = 30s;
    return r;
  };
  // Here not even the headers arrive, so the failure must say that the download did not start.
  auto stall_head = [] {
    auto r = kit::Reply::generated(300000);
    r.delay_before_headers = 30s;
    return r;
  };
  auto tarvel_stall = [] {
    auto r = kit::Reply::json(200, "{}");
    r.delay_before_headers = 30s;
    return r;
  };
  struct Row {
    std::string name;
    // A row fills one of these two; the side left empty behaves normally.
    std::optional<kit::Reply> download;
    std::optional<kit::Reply> upload;
    std::string prefix;  // of the failure's message
  } rows[] = {
      {"service resets mid-body", cut(), std::nullopt, "The download was interrupted ("},
      {"service stalls mid-body", stall_body(), std::nullopt, "The download was interrupted (it stopped arriving)."},
      {"service stalls before its reply", stall_head(), std::nullopt,
       "The download did not start (it stopped arriving)."},
      {"Tarvel never answers the upload", std::nullopt, tarvel_stall(), "the Tarvel did not answer in time"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    if (row.download) w.service.script("GET", "/v1/builds/*", *row.download);
    if (row.upload) w.tarvel().answer("POST", "/v1/apps", *row.upload);
    auto c = w.claim("01HJOB00000000000000000001", 0,
                     {{"build", bj::object{{"sha256", kit::generated_sha256(300000)}, {"size", 300000}}}});
    // With a scripted download the service's stored build is not served. Without one it has to be
    // replaced, so that the bytes match the checksum in the claim and the run gets as far as the
    // upload.
    if (!row.download) w.service.set_generated_build(build_id, 300000);
    auto started = std::chrono::steady_clock::now();
    auto outcome = w.run(c);
    // Half of the 30 s stall: a run that simply waited for the peer would not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    auto const* failed = outcome.get_if<PipelineOutcome::Failed>();
    ASSERT_TRUE(failed) << outcome_text(outcome);
    EXPECT_EQ(failed->failure.message.rfind(row.prefix, 0), 0u) << failed->failure.message;
    // Compared with the message just received, so the service and the user are told the same
    // thing, including the part the prefix leaves open.
    EXPECT_EQ(w.service.patches(c.claim.job.id).back(), report("failed", failed->failure.message));
    EXPECT_TRUE(w.files_left().empty());
  }
}

// A run killed (SIGKILL) in the middle of the download leaves its partial file: the next run of the build
// deletes it and installs. One killed after the finished file was in place leaves that file: it is reused.
TEST(InstallPipeline, ARunKilledMidDownloadOrAfterTheRename) {
  for (bool after_rename : {false, true}) {
    SCOPED_TRACE(after_rename ? "killed during the upload" : "killed during the download");
    World w;
    const std::uint64_t size = 3u << 20;
    auto sha = w.service.set_generated_build(build_id, size);
    bj::object build{{"build", bj::object{{"sha256", sha}, {"size", static_cast<std::int64_t>(size)}}}};
    // Claimed before the child starts and kept for the run that follows the kill.
    auto first = w.claim("01HJOB00000000000000000001", 0, build);
    if (after_rename) {
      auto held = kit::Reply::json(200, "{}");
      // Holding back the reply to the upload leaves the child at a point where its download is
      // finished and renamed but the install is not.
      held.delay_before_headers = 60s;
      w.tarvel().answer("POST", "/v1/apps", held);
    } else {
      auto stalled = kit::Reply::generated(size);
      stalled.chunk_size = 1u << 20;
      stalled.delay_between_chunks = 60s;
      w.service.script("GET", "/v1/builds/*", stalled);
    }
    // The child claims a second job of the same build for the same Tarvel (the first is claimed here already).
    auto fp = first.fingerprint;
    // Put into the service but not claimed here: the child does that itself.
    w.service.put_job(bj::object{{"id", "01HJOB00000000000000000009"}, {"tarvelId", "01HTARVEL1"}, {"appId", app_id},
                                 {"buildId", build_id}, {"status", "queued"}},
                      kit::game_claim(fp, app_id, build_id, size, sha));
    std::string session, access;
    // The first `value()` is for the read, the second for the secret being there. If either is
    // missing, this throws before a child is started.
    session = w.t.secrets().get("session").value().value();
    access = w.t.secrets().get("session-access").value().value();
    // A process of its own, started fresh (a fork of this one would inherit the state of its threads).
    kit::ChildProcess child(CORVELLE_PIPELINE_HELPER,
                            {w.service.base(), w.t.root().string(), w.t.data_dir().string(),
                             w.t.core().cache_dir.string(), kit::FakeService::ca_pem(), session, access,
                             "tarvel-token." + fp, w.tarvel().token(), "01HJOB00000000000000000009", fp});

    // Wait for the point to kill at: the partial file with its first chunk, or the upload under way.
    auto partial = w.artifacts() / (build_id + ".01HJOB00000000000000000009.part");
    ASSERT_TRUE(kit::eventually(
        [&] {
          std::error_code ec;
          // An upload request means that the finished file is in place, because the upload starts
          // after the rename. In the other case the first 1 MiB chunk of the partial file is the
          // sign, and `!ec` again rules out a missing file.
          return after_rename ? w.tarvel_requests("POST", "/v1/apps") > 0
                              : fs::file_size(partial, ec) >= (1u << 20) && !ec;
        },
        30s))
        << "the child never got there";
    child.kill();
    // Exactly one file in either case: after the rename no partial file may be left beside the
    // finished one.
    EXPECT_EQ(w.files_left(), std::vector<std::string>{after_rename ? build_file : partial.filename().string()});

    // The next run of the build.
    w.tarvel().answer("POST", "/v1/apps", kit::Reply::json(200, R"({"ok":true})"));
    // A different job from the child's, so cleaning up and reusing must go by the build and not by
    // the job id.
    auto outcome = w.run(first);
    EXPECT_EQ(outcome_text(outcome), R"(installed: {"ok":true})");
    // The child's download is counted too: 1 and no more when its file is reused, 1 + 1 when the
    // partial file had to be thrown away.
    EXPECT_EQ(w.service.downloads(build_id), after_rename ? 1u : 2u) << "a finished file is reused";
    EXPECT_TRUE(w.files_left().empty());
  }
}

// What a run killed mid-download left behind is cleaned up by the next run of the build, and a finished
// file it left is reused.
TEST(InstallPipeline, LeftoversOfAKilledRun) {
  World w;
  // Partial files are planted with and without a job id in the name, and both must go. The third
  // belongs to another build, which may be downloading at the same moment, so it has to stay.
  kit::TestCore::write_file(w.artifacts() / (build_id + ".01HOTHERJOB.part"), "half");
  kit::TestCore::write_file(w.artifacts() / (build_id + ".part"), "half");
  kit::TestCore::write_file(w.artifacts() / "01HBUILDOTHER.01HJOB.part", "not ours");
  auto c = w.claim("01HJOB00000000000000000001");
  EXPECT_EQ(outcome_text(w.run(c)), R"(installed: {"ok":true})");
  EXPECT_EQ(w.files_left(), std::vector<std::string>{"01HBUILDOTHER.01HJOB.part"}) << "other builds are not touched";
}

// A full disk (here a file size limit) fails the download with its kind; nothing is left or reported installed.
TEST(InstallPipeline, AFullDiskFailsTheDownload) {
  World w;
  const std::uint64_t size = 4u << 20;
  auto sha = w.service.set_generated_build(build_id, size);
  // Claimed before the limit is set, so the limit covers little more than the run itself.
  auto c = w.claim("01HJOB00000000000000000001", 0,
                   {{"build", bj::object{{"sha256", sha}, {"size", static_cast<std::int64_t>(size)}}}});
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. When it is ignored, a write past the limit fails with an
  // error instead, which the pipeline can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The soft limit alone is lowered, to 1 MiB against a build of 4 MiB. The hard limit stays, so
  // the old value can be set again without privileges.
  small.rlim_cur = 1u << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process. No assertion stands between setting and restoring it,
  // because an early return would leave it in force for the tests that follow.
  auto outcome = w.run(c);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(outcome_text(outcome), "failed: The download could not be written (file too large). / -");
  EXPECT_TRUE(w.files_left().empty());
  EXPECT_TRUE(w.tarvel().uploaded_files().empty());
  // The service hears the same reason as the user, so the job does not stay open as downloading.
  EXPECT_EQ(w.service.patches(c.claim.job.id).back(),
            report("failed", "The download could not be written (file too large)."));
}

}  // namespace
}  // namespace corvelle
