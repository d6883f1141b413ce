// Job reports to the service (their JSON, their retries against the fake service), the progress throttle
// with an injected clock, and the reporting loop beside a transfer.
#include "cloud/session.hpp"
#include "core/job_report.hpp"
#include "json/record.hpp"
#include "kit/cloud_fixture.hpp"
#include "kit/recording_host.hpp"
#include "pipeline/progress.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvelle {
namespace {

using namespace std::chrono_literals;
using core::InstallStep;
using core::JobReport;
using core::JobStatus;
using core::RemoveFirstReason;
using pipeline::StepEvent;

// Optional members that hold nothing are left out, while a NaN progress is written as null,
// because JSON has no number for it. A whole fraction keeps its decimal part, so 1.0 is written as
// 1.0 and not as 1. The rows compare exact text, which also fixes the key order: status, progress,
// tarvelMessage, removeFirst.
TEST(JobReportJson, WritesKeysInOrderWithAFractionalProgress) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    JobReport report;
    std::string json;
  } rows[] = {
      {{JobStatus::failed, std::nullopt, "x", std::nullopt}, R"({"status":"failed","tarvelMessage":"x"})"},
      {{JobStatus::installing, 0.0, std::nullopt, std::nullopt}, R"({"status":"installing","progress":0.0})"},
      {{JobStatus::downloading, 1.0, std::nullopt, std::nullopt}, R"({"status":"downloading","progress":1.0})"},
      {{JobStatus::downloading, 0.25, std::nullopt, std::nullopt}, R"({"status":"downloading","progress":0.25})"},
      {{JobStatus::downloading, 1.0 / 3, std::nullopt, std::nullopt},
       R"({"status":"downloading","progress":0.3333333333333333})"},
      {{JobStatus::downloading, 1e-7, std::nullopt, std::nullopt}, R"({"status":"downloading","progress":1.0e-07})"},
      {{JobStatus::downloading, nan, std::nullopt, std::nullopt}, R"({"status":"downloading","progress":null})"},
      {{JobStatus::failed, std::nullopt, "M\u00e9 \"q\"", RemoveFirstReason::signature_changed},
       R"({"status":"failed","tarvelMessage":"M\u00e9 \"q\"","removeFirst":"signature_changed"})"},
      {{JobStatus::installed, std::nullopt, std::nullopt, std::nullopt}, R"({"status":"installed"})"},
      {{JobStatus::cancelled, std::nullopt, std::nullopt, std::nullopt}, R"({"status":"cancelled"})"},
  };
  for (auto const& row : rows) {
    auto text = core::write_job_report(row.report);
    // Compare as parsed JSON where the writer's escaping may legitimately differ, exactly otherwise.
    if (row.json.find('\\') != std::string::npos) {
      EXPECT_EQ(boost::json::parse(text), boost::json::parse(row.json)) << text;
      // Comparing parsed objects ignores the order of members, so this checks separately that
      // status still comes first, at index 1 just after the brace.
      EXPECT_EQ(text.find("\"status\""), 1u);
    } else {
      EXPECT_EQ(text, row.json);
    }
  }
  // Every status name has to survive the way from text to status and back, so the two mappings
  // cannot drift apart.
  for (auto s : {"queued", "claimed", "downloading", "installing", "installed", "failed", "cancelled", "expired"})
    EXPECT_EQ(core::json_text(*core::job_status_from_text(s)), s);
  // An unknown name gives an empty result instead of falling back to some status.
  EXPECT_FALSE(core::job_status_from_text("paused"));
}

// The throttle, driven by a clock the test moves.
struct Throttle : ::testing::Test {
  // Records what reaches the page; send() judges an event by whether this record grew.
  std::shared_ptr<kit::RecordingHost> host = kit::RecordingHost::make();
  std::shared_ptr<core::JobReporter> reporter = std::make_shared<core::JobReporter>(host);
  // Starts at the clock's epoch and moves only in send(), so the window checks do not depend on
  // how fast the test runs.
  std::chrono::steady_clock::time_point now{};
  cloud::TarvelJob job = [] {
    cloud::TarvelJob j;
    j.id = "01HJOB";
    j.tarvel_id = "T";
    j.app_id = "A";
    j.status = "claimed";
    j.progress = 0.5;  // whatever the claim said, the page sees the step's own
    return j;
  }();
  // Members are initialised in declaration order, so job and reporter must stay above the sink
  // that is built from them. The lambda reads now afresh at each call, which is how a step of the
  // test's clock reaches the throttle.
  pipeline::ProgressSink sink{job, reporter, 100ms, [this] { return now; }};

  // Sends the event `after` the previous one; gives whether it reached the page.
  bool send(std::chrono::milliseconds after, StepEvent e) {
    // The clock moves before the event goes in, so the event counts as happening at the new time.
    // The record is read as soon as the sink returns, so a message must have reached the host by
    // then.
    now += after;
    auto before = host->progress().size();
    sink(e);
    return host->progress().size() > before;
  }
};

// All rows go through one sink, so their order matters. Downloading passes at 10 ms; the events at
// 60 and 109 are dropped and do not restart the window, so the one at 110, exactly 100 ms after
// the last that passed, goes through. At 112 the end flag beats the window, yet at 312 the same
// counts are dropped though the window is long over. Installing passes at 326, only 4 ms after
// verifying, because the step changed.
TEST_F(Throttle, DropsWithinAStepAndRepeatsButPassesStepChangesTransferEndsAndTheFirst) {
  using D = std::optional<std::uint64_t>;
  struct Row {
    std::chrono::milliseconds after;
    StepEvent event;
    bool passes;
    std::string why;
  } rows[] = {
      {0ms, {InstallStep::preparing, {}, {}, false}, true, "the first message of a job"},
      {10ms, {InstallStep::downloading, D(0), D(100), false}, true, "a change of step"},
      {50ms, {InstallStep::downloading, D(10), D(100), false}, false, "50 ms after the last that passed"},
      {49ms, {InstallStep::downloading, D(20), D(100), false}, false, "99 ms after it"},
      {1ms, {InstallStep::downloading, D(30), D(100), false}, true, "100 ms after it"},
      {1ms, {InstallStep::downloading, D(150), D(150), false}, false, "done = total alone is no end of transfer"},
      {1ms, {InstallStep::downloading, D(150), D(150), true}, true, "the event that ends the transfer"},
      {200ms, {InstallStep::downloading, D(150), D(150), true}, false, "the same counts again tell nothing new"},
      {10ms, {InstallStep::verifying, {}, {}, false}, true, "verifying right after downloading"},
      {1ms, {InstallStep::done, {}, {}, false}, false, "steps after finishing are not the sink's"},
      {1ms, {InstallStep::failed, {}, {}, false}, false, "failed"},
      {1ms, {InstallStep::cancelled, {}, {}, true}, false, "cancelled"},
      {1ms, {InstallStep::installing, D(0), D(0), false}, true, "installing"},
      {200ms, {InstallStep::installing, D(5), D(0), false}, true, "a window later"},
  };
  for (auto const& row : rows) EXPECT_EQ(send(row.after, row.event), row.passes) << row.why;
}

// Progress is done over total: 25 of 100 gives 0.25, a total of 0 gives 0.0 instead of a division,
// 150 of 100 is capped at 1.0, and an unknown done count gives none. Steps without counts have
// fixed values: verifying is a full download, removing an empty install, finishing a full one.
// Preparing leaves the status claimed but clears the 0.5 from the claim.
TEST_F(Throttle, EachStepSetsTheJobsStatusAndProgress) {
  using D = std::optional<std::uint64_t>;
  struct Row {
    StepEvent event;
    std::string status;
    std::optional<double> progress;
  } rows[] = {
      {{InstallStep::preparing, {}, {}, false}, "claimed", std::nullopt},
      {{InstallStep::downloading, D(25), D(100), false}, "downloading", 0.25},
      {{InstallStep::downloading, D(25), D(0), false}, "downloading", 0.0},
      {{InstallStep::downloading, D(150), D(100), false}, "downloading", 1.0},
      {{InstallStep::downloading, {}, D(100), false}, "downloading", std::nullopt},
      {{InstallStep::verifying, {}, {}, false}, "downloading", 1.0},
      {{InstallStep::removing, {}, {}, false}, "installing", 0.0},
      {{InstallStep::installing, D(1), D(4), false}, "installing", 0.25},
      {{InstallStep::finishing, {}, {}, false}, "installing", 1.0},
  };
  for (auto const& row : rows) {
    // One second is well past the 100 ms window, so no row is throttled. This must be an ASSERT:
    // had the event been dropped, back() would give the previous row's message.
    ASSERT_TRUE(send(1s, row.event));
    auto p = host->progress().back();
    EXPECT_EQ(p.job.status, row.status) << core::json_text(row.event.step);
    EXPECT_EQ(p.job.progress, row.progress) << core::json_text(row.event.step);
    EXPECT_EQ(p.step, row.event.step);
    EXPECT_EQ(p.bytes_done, row.event.bytes_done);
    EXPECT_EQ(p.bytes_total, row.event.bytes_total);
    EXPECT_FALSE(p.remove_first);
    EXPECT_EQ(p.job.id, "01HJOB");
    EXPECT_EQ(reporter->latest()->step, row.event.step) << "the reporter keeps the last progress";
  }
}

// Reports against the fake service.
struct Reports : kit::CloudFixture {
  // The id contains a slash on purpose, for the path check in the retry test. The 20 ms is the
  // first pause between attempts, and later pauses double from it.
  core::ReportTarget target() { return {"01HJOB/1", cloud, 20ms}; }
  std::size_t sent() { return service.requests("PATCH", "/v1/desktop/tarvel-jobs/*").size(); }
};

// A final status is sent up to four times when the service answers 5xx. In the first row three 503
// replies are used up and the fourth send gets the fake's own answer, so it succeeds; in the
// second all four sends fail. 404 and 409 end the attempts at once, and downloading or installing
// is not retried even on a 503.
TEST_F(Reports, FinalReportsRetryServerFailuresAndProgressReportsDoNot) {
  store_session();
  service.put_job(boost::json::object{{"id", "01HJOB/1"}, {"tarvelId", "T"}, {"appId", "A"}, {"status", "claimed"}});
  struct Row {
    JobStatus status;
    std::vector<kit::Reply> replies;  // scripted, in order; then the fake's own answer
    std::size_t sends;
    bool ok;
  } rows[] = {
      {JobStatus::failed, {kit::FakeService::error(503, "busy", "Busy."), kit::FakeService::error(503, "busy", "Busy."),
                           kit::FakeService::error(503, "busy", "Busy.")}, 4, true},
      {JobStatus::cancelled, {kit::FakeService::error(500, "x", "X."), kit::FakeService::error(502, "x", "X."),
                              kit::FakeService::error(503, "x", "X."), kit::FakeService::error(504, "x", "X.")}, 4, false},
      {JobStatus::installed, {kit::FakeService::error(404, "not_found", "Gone.")}, 1, false},
      {JobStatus::failed, {kit::FakeService::error(409, "conflict", "No.")}, 1, false},
      {JobStatus::downloading, {kit::FakeService::error(503, "busy", "Busy.")}, 1, false},
      {JobStatus::installing, {[] { kit::Reply r; r.no_reply = true; r.cut = kit::Reply::Cut::reset; return r; }()},
       1, false},
  };
  for (auto& row : rows) {
    // sent() counts from the log, so it is emptied for each row. After the loop the log therefore
    // holds only requests of the last row.
    service.clear_log();
    for (auto& r : row.replies) service.script("PATCH", "/v1/desktop/tarvel-jobs/*", r);
    JobReport report{row.status, std::nullopt, std::nullopt, std::nullopt};
    auto started = std::chrono::steady_clock::now();
    auto r = run(core::report_job_state(target(), report));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.has_value(), row.ok) << core::json_text(row.status);
    // A reset connection may be resent once inside the client's own single attempt.
    if (row.status == JobStatus::installing) {
      EXPECT_LE(sent(), 2u);
    } else {
      EXPECT_EQ(sent(), row.sends) << core::json_text(row.status);
    }
    // Four sends have three pauses between them, 20 + 40 + 80 = 140 ms. Only the lower bound is
    // checked, since scheduling can add any amount.
    if (row.sends == 4) {
      EXPECT_GE(took, 20ms + 40ms + 80ms) << "pauses double";
    }
    while (service.scripts_left() > 0) run(core::report_job_state(target(), report));
  }
  EXPECT_EQ(service.requests("PATCH", "/v1/desktop/tarvel-jobs/*").at(0).path, "/v1/desktop/tarvel-jobs/01HJOB/1")
      << "the job id is one path segment";
}

TEST_F(Reports, AFailedJobReportsTheErrorsTextAndKeepsTheTarvelsWords) {
  store_session();
  service.put_job(boost::json::object{{"id", "01HJOB/1"}, {"tarvelId", "T"}, {"appId", "A"}, {"status", "claimed"}});
  auto error = core::CoreError::from_tarvel(core::codes::tarvel_refused, "The Tarvel refused.", "disk full", 507);
  auto f = run(core::report_job_failed(target(), error));
  // The message joins the error's own text and the Tarvel's words, while tarvel_message keeps
  // those words alone.
  EXPECT_EQ(f.message, "The Tarvel refused. \u2014 the Tarvel said: disk full");
  EXPECT_EQ(f.tarvel_message, "disk full");
  auto body = boost::json::parse(service.patches("01HJOB/1").at(0)).as_object();
  // The report carries the joined message under tarvelMessage, not the bare words. Equality of the
  // whole object also shows that no progress or removeFirst was sent.
  EXPECT_EQ(body, (boost::json::object{{"status", "failed"}, {"tarvelMessage", f.message}}));

  // Without words from the Tarvel the message stays as it was and the second member is empty.
  auto plain = run(core::report_job_failed(target(), core::CoreError::make(core::codes::signed_out, "Sign in.")));
  EXPECT_EQ(plain, (core::InstallFailure{"Sign in.", std::nullopt}));
}

TEST_F(Reports, TheLoopReportsOnlyAGrowingFractionAndStopsWithTheWork) {
  store_session();
  service.put_job(boost::json::object{{"id", "01HJOB/1"}, {"tarvelId", "T"}, {"appId", "A"}, {"status", "claimed"}});
  // The work stores into this cell and the reporting loop reads it; nothing else passes between
  // them.
  auto fraction = pipeline::make_fraction_cell();
  // The coroutine reaches its captures through this closure object, so the closure must outlive
  // the task. Keeping it in a named local does that; a temporary would be gone before the first
  // resume.
  auto work = [&]() -> runtime::Task<int> {
    co_await runtime::sleep(300ms);  // nothing moved: no report
    fraction->store(0.5);
    co_await runtime::sleep(300ms);
    fraction->store(0.5);  // the same: no second report
    co_await runtime::sleep(300ms);
    fraction->store(0.75);
    co_await runtime::sleep(300ms);
    co_return 7;
  };
  // The loop looks every 50 ms, so each 300 ms stretch of the work leaves room for several looks.
  // The stretches at no value and at a repeated 0.5 send nothing, which leaves two reports, and
  // the work's own result of 7 comes through unchanged.
  auto r = run(pipeline::with_progress_reports(work(), target(), fraction, JobStatus::installing, 50ms));
  EXPECT_EQ(r, 7);
  auto patches = service.patches("01HJOB/1");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0], R"({"status":"installing","progress":0.5})");
  EXPECT_EQ(patches[1], R"({"status":"installing","progress":0.75})");
}

}  // namespace
}  // namespace corvelle
