// Install jobs claimed by the agent and run through the real pipeline against the fake service and a fake
// Tarvel: what each way of ending leaves behind (the final job and progress, the log line, the notice, the sync
// and the Tarvel's next check), a sync that fails after an install, and a cancel that arrives right after the
// claim answered.
#include "agent/claim.hpp"
#include "kit/agent_fixture.hpp"
#include "kit/eventually.hpp"
#include "kit/game_claim.hpp"
#include "kit/multipart_digest.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>


namespace agent = corvelle::agent;
namespace cloud = corvelle::cloud;
namespace core = corvelle::core;
namespace kit = corvelle::kit;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Op = kit::RecordingHost::Op;

namespace {

const std::string app_id = "01HAPP0000000000000000000A";
const std::string build_id = "01HBUILD000000000000000001";
const std::string tarvel_id = "01HTARVELJOBS";

// Short pauses keep the tests quick: polling every 20 ms within a wait of 1 s gives the app list
// about fifty chances to show the game. The 5 s limits turn a hang into a failure.
kit::AgentFixtureOptions fast() {
  kit::AgentFixtureOptions o;
  o.core_timings.report_retry_pause = 10ms;
  o.core_timings.app_list_poll_interval = 20ms;
  o.core_timings.app_list_wait = 1s;
  o.core_timings.request_timeout = 5s;
  o.core_timings.install_timeout = 5s;
  return o;
}

// Sets up the whole path of an install: the service knows the Tarvel, the build's bytes and the
// library entry, and the Tarvel lists the game after an upload. The bytes are generated from fixed
// arguments and are used both for the download and for the size and checksum in the claim, so an
// unaltered job passes the checksum test.
struct Jobs : ::testing::Test {
  kit::AgentFixture f{fast()};
  kit::FakeTarvel tarvel;
  std::string fp;
  std::string bytes = kit::generated_bytes(11, 200000);

  void SetUp() override {
    f.sign_in();
    fp = f.pair(tarvel, tarvel_id);
    f.service.set_tarvel(fp, bj::object{{"id", tarvel_id}, {"fingerprint", fp}, {"name", "Living room"}});
    f.service.set_build(build_id, bytes);
    // The notices take the name "A Game" from this library entry, as the queued job itself carries
    // no name. Its package name is the same as in the list the Tarvel shows after the upload.
    f.service.set_library(bj::parse(R"({"teams":[{"apps":[{"id":")" + app_id +
                                    R"(","name":"A Game","platform":"android","packageName":"com.example.game"}]}]})"));
    tarvel.list_after_upload(R"({"id":"a1","packageName":"com.example.game","versionCode":7,"versionName":"1.0"})", 0);
  }

  // Stores the job together with the answer its claim will get, and claim_extra changes that
  // answer for one case. The old message and the progress of 0.5 are there on purpose: they show
  // whether an ending replaces, clears or keeps them.
  cloud::TarvelJob queue(std::string id, bj::object claim_extra = {}) {
    bj::object job{{"id", id}, {"tarvelId", tarvel_id}, {"appId", app_id}, {"buildId", build_id}, {"status", "queued"},
                   {"tarvelMessage", "from before"}, {"progress", 0.5}};
    f.service.put_job(job, kit::game_claim(fp, app_id, build_id, bytes.size(), kit::sha256_hex(bytes), claim_extra));
    return corvelle::json::read<cloud::TarvelJob>(bj::serialize(job)).value();
  }

  // Waits for the finish and then for the wake that follows it, and takes that wake so it cannot
  // satisfy the next wait. A failed ASSERT leaves only this helper, and the calling test goes on.
  void wait_for_end() {
    ASSERT_TRUE(f.host->wait_for(Op::install_finished));
    EXPECT_TRUE(kit::eventually([&] { return f.agent()->wake_signal.try_take(); }));
  }
};

// The finishing time differs on each run, so it is checked to be an integer and then removed,
// which lets the rest be compared as exact text. The contains test comes first because at() throws
// on a missing key.
std::string without_finished_at(std::string job_json) {
  auto v = bj::parse(job_json).as_object();
  EXPECT_TRUE(v.contains("finishedAt") && v.at("finishedAt").is_int64()) << job_json;
  v.erase("finishedAt");
  return bj::serialize(v);
}

// Anything that matches none of the three tested kinds reads as "cancelled", so a new outcome
// needs a branch here or the tests would mistake it for a cancel.
std::string outcome_text(core::InstallNotice::Outcome const& o) {
  if (std::holds_alternative<core::InstallNotice::Installed>(o)) return "installed";
  if (auto const* n = std::get_if<core::InstallNotice::NeedsRemoval>(&o))
    return "needs removal " + std::string(core::json_text(n->reason));
  if (auto const* f = std::get_if<core::InstallNotice::Failed>(&o)) return "failed: " + f->message;
  return "cancelled";
}

TEST_F(Jobs, EachEndingLeavesItsMarks) {
  const std::string mismatch =
      "The downloaded file does not match the checksum recorded for this build. Nothing was installed.";
  // final_job is compared as text, so the order of its keys counts as well as their values. The
  // claim object holds the changes to the claim's answer, and synced says whether the Tarvel's
  // state should be sent to the service afterwards.
  struct Row {
    std::string name;
    std::function<void()> arrange;
    bj::object claim;
    std::string final_job;  // without finishedAt
    core::InstallStep step;
    std::string log_tail;
    std::string notice;
    bool synced;
  };
  // Row two scripts no upload reply, and the body the Tarvel sends by itself, {"ok":true}, has no
  // message, so the raw body becomes the job's text. Row three ends as failed with a reason in
  // removeFirst and the old message cleared to null. Row five claims a checksum of 64 times the
  // letter e, which the downloaded bytes do not have.
  std::vector<Row> rows{
      {"installed", [&] { tarvel.script_upload(kit::Reply::json(200, R"({"appId":"a1","message":"Installed."})")); }, {},
       R"({"id":"J1","tarvelId":"01HTARVELJOBS","appId":"01HAPP0000000000000000000A","buildId":"01HBUILD000000000000000001",)"
       R"("status":"installed","progress":null,"tarvelMessage":"Installed.","claimedBy":"01HDESKTOP0000000000000000","removeFirst":null})",
       core::InstallStep::done, ": installed", "installed", true},
      {"installed without words", [] {}, {},
       R"({"id":"J2","tarvelId":"01HTARVELJOBS","appId":"01HAPP0000000000000000000A","buildId":"01HBUILD000000000000000001",)"
       R"("status":"installed","progress":null,"tarvelMessage":"{\"ok\":true}","claimedBy":"01HDESKTOP0000000000000000","removeFirst":null})",
       core::InstallStep::done, ": installed", "installed", true},
      {"needs removal", [] {}, {{"installedCertificate", "ab12"}},
       R"({"id":"J3","tarvelId":"01HTARVELJOBS","appId":"01HAPP0000000000000000000A","buildId":"01HBUILD000000000000000001",)"
       R"("status":"failed","progress":null,"tarvelMessage":null,"claimedBy":"01HDESKTOP0000000000000000","removeFirst":"signature_changed"})",
       core::InstallStep::failed, ": not installed \u2014 the game would have to be removed first",
       "needs removal signature_changed", false},
      {"failed with the Tarvel's words",
       [&] { tarvel.script_upload(kit::Reply::json(503, R"({"message":"Disk error."})")); }, {},
       R"({"id":"J4","tarvelId":"01HTARVELJOBS","appId":"01HAPP0000000000000000000A","buildId":"01HBUILD000000000000000001",)"
       R"("status":"failed","progress":null,"tarvelMessage":"Disk error.","claimedBy":"01HDESKTOP0000000000000000","removeFirst":null})",
       core::InstallStep::failed, ": failed \u2014 Disk error.", "failed: Disk error.", false},
      {"failed", [] {}, {{"build", bj::object{{"sha256", std::string(64, 'e')}}}},
       R"({"id":"J5","tarvelId":"01HTARVELJOBS","appId":"01HAPP0000000000000000000A","buildId":"01HBUILD000000000000000001",)"
       R"("status":"failed","progress":null,"tarvelMessage":")" + mismatch +
           R"(","claimedBy":"01HDESKTOP0000000000000000","removeFirst":null})",
       core::InstallStep::failed, ": failed \u2014 " + mismatch, "failed: " + mismatch, false},
  };
  // The counter makes the ids J1 to J5, which are also written inside each row's final_job. Moving
  // or inserting a row means renumbering those texts.
  int n = 0;
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    std::string id = "J" + std::to_string(++n);
    // The host's records and the schedules are emptied for each row, so the single notice, the
    // last log line and any schedule entry found below belong to this row.
    f.host->clear();
    f.agent()->with_state([](agent::AgentState& s) { s.schedules.clear(); });
    row.arrange();
    // The service keeps its requests across rows, so the syncs are counted before the start and
    // compared as a difference: one more after an install, none after a failure.
    auto syncs = f.service.requests("PUT", "/v1/desktop/tarvels/" + fp).size();
    // start_job returns once the claim is answered, while the install is still going on. The
    // results can be read only after wait_for_end.
    auto started = f.run(agent::start_job(f.agent(), queue(id, row.claim)));
    ASSERT_TRUE(started && *started);
    wait_for_end();

    auto progress = f.host->progress();
    ASSERT_FALSE(progress.empty());
    auto const& last = progress.back();
    EXPECT_EQ(last.step, row.step);
    // The closing progress carries no byte counts, so a finished or failed job is not shown with a
    // leftover transfer figure.
    EXPECT_FALSE(last.bytes_done || last.bytes_total);
    EXPECT_EQ(without_finished_at(cloud::write_job(last.job)), row.final_job);
    auto notices = f.host->notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(outcome_text(notices[0].outcome), row.notice);
    EXPECT_EQ(notices[0].game, "A Game");
    EXPECT_EQ(notices[0].tarvel_name, "Living room");
    // The notice and the last progress must tell the same story, including the finishing time that
    // the comparison above left out.
    EXPECT_EQ(cloud::write_job(notices[0].job), cloud::write_job(last.job));
    auto logs = f.host->logs();
    EXPECT_EQ(logs.back(), "job " + id + row.log_tail);
    EXPECT_EQ(f.service.requests("PUT", "/v1/desktop/tarvels/" + fp).size(), syncs + (row.synced ? 1 : 0));
    auto s = f.state();
    EXPECT_TRUE(s.busy_tarvels.empty() && s.running_jobs.empty());
    EXPECT_EQ(f.t.core().running_jobs.size(), 0u);
    if (row.synced) {
      // An install puts the next check exactly 60 seconds after the fixture's clock, and the
      // apps_changed call names the Tarvel by its service id, not by its fingerprint.
      EXPECT_EQ(s.schedules.at(fp).next_check, f.clock.now() + 60s);
      EXPECT_EQ(f.host->apps_changed(), (std::vector<std::string>{tarvel_id}));
    } else {
      // The schedules were emptied before the start, so a missing entry shows that a failed job
      // plans no check of its own.
      EXPECT_FALSE(s.schedules.contains(fp));
      EXPECT_TRUE(f.host->apps_changed().empty());
    }
  }
}

TEST_F(Jobs, AFailedSyncStillEndsInstalled) {
  // The sync comes after the game is on the Tarvel, so its failure must not turn the job into a
  // failed one. The next check is still set 60 seconds ahead, as after a sync that worked.
  f.service.script("PUT", "/v1/desktop/tarvels/*", kit::FakeService::error(500, "oops", "Oops."), 2);
  ASSERT_TRUE(f.run(agent::start_job(f.agent(), queue("J1"))).value());
  wait_for_end();
  EXPECT_EQ(f.service.job("J1")->at("status"), "installed");
  auto notices = f.host->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(outcome_text(notices[0].outcome), "installed");
  EXPECT_EQ(f.state().schedules.at(fp).next_check, f.clock.now() + 60s);
  EXPECT_EQ(f.host->logs().back(), "job J1: installed");
}

// The page's cancel can come as soon as the claim answered: the job is already cancellable here.
TEST_F(Jobs, CancelRightAfterTheClaimAnswered) {
  // Holding the download keeps the install from getting past it. Without this the job could finish
  // before the cancel is asked for, and the test would depend on timing.
  auto hold = std::make_shared<std::atomic<bool>>(true);
  kit::Reply held = kit::Reply::text(200, bytes, "application/octet-stream");
  held.hold = hold;
  f.service.script("GET", "/v1/builds/*", held);
  auto started = f.run(agent::start_job(f.agent(), queue("J1")));
  ASSERT_TRUE(started && *started);
  EXPECT_EQ((*started)->status, "claimed");
  // There is no waiting here: the handle must already be registered when start_job returns, or a
  // cancel sent at that moment would find no job.
  auto handle = f.t.core().running_jobs.find("J1");
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->request_cancel(), core::JobCancel::Request::requested);
  // The download is let go only after the cancel was accepted, so whatever the install does next
  // happens with the cancel already in place.
  hold->store(false);
  wait_for_end();
  auto patches = f.service.requests("PATCH", "/v1/desktop/tarvel-jobs/J1");
  ASSERT_FALSE(patches.empty());
  // The last report holds the status alone and neither a message nor progress.
  EXPECT_EQ(patches.back().body, R"({"status":"cancelled"})");
  // A cancel at this stage must leave the Tarvel as it was, with nothing uploaded and no game
  // removed. The job on the service is ended by the PATCH and not deleted.
  EXPECT_TRUE(tarvel.uploaded_files().empty());
  for (auto const& r : tarvel.requests()) EXPECT_NE(r.method, "DELETE");
  EXPECT_TRUE(f.service.requests("DELETE", "/v1/me/tarvel-jobs/*").empty());
  auto notices = f.host->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(outcome_text(notices[0].outcome), "cancelled");
  EXPECT_EQ(notices[0].job.tarvel_message, "from before");  // a cancelled job keeps the claim's words
  EXPECT_EQ(f.host->logs().back(), "job J1: cancelled");
}

}  // namespace
