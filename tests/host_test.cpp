/*
 * Fixes the JSON texts of the install steps and remove-first reasons, then tries out the recording
 * Host that stands in for the application. The first test walks tables kept in enumerator order,
 * so it holds the numeric values as well as the texts in both directions. The second sets answers
 * on the concrete recorder and asks for them through a `core::Host` pointer, then calls it from
 * four threads while a fifth waits for the calls. The recorded calls are compared after those
 * threads are joined.
 */
#include "shared/host.hpp"
#include "kit/recording_host.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvelle {
namespace {

using core::InstallStep;
using core::RemoveFirstReason;
using Op = kit::RecordingHost::Op;

TEST(HostRecords, JsonTextsRoundTripAndNothingElseReads) {
  const std::vector<std::pair<InstallStep, std::string_view>> steps{
      {InstallStep::preparing, "preparing"}, {InstallStep::downloading, "downloading"},
      {InstallStep::verifying, "verifying"}, {InstallStep::removing, "removing"},
      {InstallStep::installing, "installing"}, {InstallStep::finishing, "finishing"},
      {InstallStep::done, "done"},           {InstallStep::failed, "failed"},
      {InstallStep::cancelled, "cancelled"}};
  // The table index is also the expected enumerator value: `removing` stands at index 3 and must
  // convert to 3, so inserting or reordering a step fails here.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(steps[i].first), i);
    EXPECT_EQ(core::json_text(steps[i].first), steps[i].second);
    EXPECT_EQ(core::install_step_from_text(steps[i].second), steps[i].first);
  }
  const std::vector<std::pair<RemoveFirstReason, std::string_view>> reasons{
      {RemoveFirstReason::older_build, "older_build"},
      {RemoveFirstReason::signature_changed, "signature_changed"},
      {RemoveFirstReason::switch_refused, "switch_refused"}};
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(reasons[i].first), i);
    EXPECT_EQ(core::json_text(reasons[i].first), reasons[i].second);
    EXPECT_EQ(core::remove_first_reason_from_text(reasons[i].second), reasons[i].first);
  }
  // Matching is exact: a capital letter, a trailing space or a hyphen in place of the underscore
  // is enough to read as nothing.
  for (std::string_view bad : {"", "Done", "done ", "older-build", "null"}) {
    EXPECT_FALSE(core::install_step_from_text(bad)) << bad;
    EXPECT_FALSE(core::remove_first_reason_from_text(bad)) << bad;
  }
}

TEST(RecordingHost, AnswersAsSetAndRecordsCallsFromManyThreadsInOrderPerThread) {
  auto host = kit::RecordingHost::make();
  std::shared_ptr<core::Host> as_host = host;
  EXPECT_FALSE(as_host->background_enabled());
  EXPECT_FALSE(as_host->update_failure());
  EXPECT_EQ(as_host->quiet_hours().start, 180);
  host->set_background_enabled(true);
  host->set_update_failure(core::UpdateFailure{"download", "1.2.3"});
  // The start of 1500 must come back as set, neither clamped nor wrapped.
  host->set_quiet_hours({1500, 60});
  host->set_minute_of_day(1439);
  EXPECT_TRUE(as_host->background_enabled());
  EXPECT_EQ(as_host->update_failure()->version, "1.2.3");
  EXPECT_EQ(as_host->quiet_hours().start, 1500);
  EXPECT_EQ(as_host->minute_of_day(), 1439);
  EXPECT_EQ(host->count(Op::background_enabled), 2u);
  // Questions are counted but are not events: two calls of `background_enabled` give a count of 2
  // and still no event.
  EXPECT_TRUE(host->events().empty());

  // A waiter started before the calls sees them arrive.
  std::thread waiter([&] { EXPECT_TRUE(host->wait_for(Op::log, 400, std::chrono::seconds(20))); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        as_host->log(std::to_string(t) + ":" + std::to_string(i));
        cloud::TarvelJob job;
        job.id = "job" + std::to_string(t);
        // `i` restarts at 0 in each thread, and the job id names the thread, so `bytes_done`
        // doubles as a sequence number per job.
        as_host->job_progress({job, InstallStep::downloading, std::uint64_t(i), 100u, std::nullopt});
      }
    });
  for (auto& th : threads) th.join();
  waiter.join();

  as_host->install_finished({{}, "Game", std::nullopt, core::InstallNotice::NeedsRemoval{RemoveFirstReason::older_build}});
  as_host->new_build_ready({"app", "build", "Game", "2.0", "Den"});
  as_host->tarvel_apps_changed("T1");
  as_host->tarvels_changed();

  EXPECT_EQ(host->logs().size(), 400u);
  auto progress = host->progress();
  ASSERT_EQ(progress.size(), 400u);
  // The threads may interleave in any way, so order is checked within a job id. A new id starts at
  // 0 in the map, and the increment then expects 1, 2 and so on up to 99.
  std::map<std::string, std::uint64_t> next;
  for (auto const& p : progress) EXPECT_EQ(*p.bytes_done, next[p.job.id]++) << p.job.id;
  ASSERT_EQ(host->notices().size(), 1u);
  EXPECT_EQ(std::get<core::InstallNotice::NeedsRemoval>(host->notices()[0].outcome).reason,
            RemoveFirstReason::older_build);
  EXPECT_EQ(host->build_notices().at(0).tarvel_name, "Den");
  EXPECT_EQ(host->apps_changed(), std::vector<std::string>{"T1"});
  EXPECT_EQ(host->events().back().op, Op::tarvels_changed);

  // A call that never comes: the wait gives up at its deadline.
  EXPECT_FALSE(host->wait_for(Op::tarvels_changed, 2, std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace corvelle
