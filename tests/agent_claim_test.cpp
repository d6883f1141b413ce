// Claiming install jobs against the fake service: the refusals and what each one leaves behind, a Tarvel
// that is busy with a claim, starting a queued job, and what a job link logs and opens.
#include "agent/claim.hpp"
#include "agent/registration.hpp"
#include "agent/round.hpp"
#include "kit/agent_fixture.hpp"
#include "kit/eventually.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <future>

namespace agent = corvelle::agent;
namespace cloud = corvelle::cloud;
namespace core = corvelle::core;
namespace kit = corvelle::kit;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Op = kit::RecordingHost::Op;

namespace {

// Nine fixed characters and the first 17 of the fingerprint make a 26-character id. It depends on
// the fingerprint alone, so jobs and the pairing agree on it without storing it.
std::string service_id(std::string const& fp) { return "01HTARVEL" + fp.substr(0, 17); }

// Goes through JSON text and the client's own reader, so the job looks as if the service had sent
// it. A job that does not read makes value() throw.
cloud::TarvelJob as_job(bj::object const& o) { return corvelle::json::read<cloud::TarvelJob>(bj::serialize(o)).value(); }

struct Claims : ::testing::Test {
  kit::AgentFixture f;
  kit::FakeTarvel tarvel;
  std::string fp;

  // The id given to the service is computed from the fingerprint before pairing. Later code
  // computes it again from the one pair returns, so the two must be equal for jobs to find their
  // Tarvel.
  void SetUp() override {
    f.sign_in();
    fp = f.pair(tarvel, service_id(kit::AgentFixture::fingerprint_of(tarvel)));
  }

  // Puts the job on the service and also returns it, so that a test can hand the same object to
  // start_job. The note array is an additional key for the claimed copy to keep.
  bj::object queued(std::string id, std::string app = "01HAPP00000000000000000000") {
    bj::object job{{"id", id}, {"tarvelId", service_id(fp)}, {"appId", app}, {"status", "queued"}, {"kind", "install"},
                   {"note", bj::array{1, 2}}};
    f.service.put_job(job);
    return job;
  }
};

TEST_F(Claims, RefusalsLeaveTheRightMarks) {
  struct Case {
    char const* name;
    kit::Reply reply;
    bool never_again;
    bool due_now;
    std::string logged;
  };
  // Stands for a connection that is cut with no answer at all, as opposed to the 503 row, where
  // the service does reply.
  kit::Reply reset;
  reset.no_reply = true;
  reset.cut = kit::Reply::Cut::reset;
  // Two rows share status 403 but end differently, so the error code has to decide:
  // tarvel_not_reached leaves the job claimable and makes the Tarvel due at once, while forbidden
  // bars the job for good. Both 404 and 409 bar it too. A 503 or a reset leaves neither mark, so
  // the job can be tried again later.
  Case cases[] = {
      {"not reached", kit::FakeService::error(403, "tarvel_not_reached", "No desktop reached that Tarvel."), false, true,
       "No desktop reached that Tarvel."},
      {"forbidden", kit::FakeService::error(403, "forbidden", "Not yours."), true, false, "Not yours."},
      {"gone", kit::FakeService::error(404, "not_found", "No such job."), true, false, "No such job."},
      {"taken", kit::FakeService::error(409, "already_claimed", "Taken."), true, false, "Taken."},
      {"down", kit::FakeService::error(503, "unavailable", "Down."), false, false, "Down."},
      {"reset", reset, false, false, "Corvelle could not be reached"},
  };
  int n = 0;
  for (auto const& c : cases) {
    std::string id = "01HJOB" + std::to_string(++n);
    queued(id);
    // Dropping the Tarvel's schedule first means that an entry found after the claim was put there
    // by this refusal and not by the pairing or an earlier row.
    f.agent()->with_state([&](agent::AgentState& s) { s.schedules.erase(fp); });
    f.service.script("POST", "/v1/desktop/tarvel-jobs/" + id + "/claim", c.reply);
    auto r = f.run(agent::claim_job(f.agent(), id, fp, std::string("Living room")));
    ASSERT_FALSE(r) << c.name;
    auto s = f.state();
    // A refused claim has to give the Tarvel back. A mark left here would make the next row return
    // early as busy, without sending its request.
    EXPECT_TRUE(s.busy_tarvels.empty()) << c.name;
    EXPECT_TRUE(s.running_jobs.empty()) << c.name;
    EXPECT_EQ(s.never_claim.contains(id), c.never_again) << c.name;
    EXPECT_EQ(s.schedules.contains(fp), c.due_now) << c.name;
    if (c.due_now) EXPECT_EQ(s.schedules.at(fp), (agent::TarvelSchedule{f.clock.now(), 0, agent::Reach::unknown}));
    auto logs = f.host->logs();
    ASSERT_FALSE(logs.empty());
    // rfind from position 0 tests for a prefix, so a row may give just the start of the message,
    // as the reset row does.
    EXPECT_EQ(logs.back().rfind("job " + id + " not claimed: " + c.logged, 0), 0u) << logs.back();
    EXPECT_EQ(f.t.core().running_jobs.size(), 0u);
  }

  // A Tarvel busy here: no request, no log line, nothing changes.
  f.host->clear();
  // Sets the busy mark by hand in place of a running claim. The answer is then a success that
  // holds nothing, which callers must tell apart from the errors above.
  f.agent()->with_state([&](agent::AgentState& s) { s.busy_tarvels.insert(fp); });
  auto before = f.service.requests().size();
  auto busy = f.run(agent::claim_job(f.agent(), "01HJOB9", fp, std::nullopt));
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  EXPECT_EQ(f.service.requests().size(), before);
  EXPECT_TRUE(f.host->calls().empty());
  EXPECT_FALSE(f.state().running_jobs.contains("01HJOB9"));
}

TEST_F(Claims, StartJobAndBusyTarvel) {
  // Not paired here, or unknown to the service: not_paired.
  auto stranger = as_job(bj::object{{"id", "01HJOBS"}, {"tarvelId", "01HTARVELELSEWHERE"}, {"appId", "A"},
                                    {"status", "queued"}});
  EXPECT_EQ(f.run(agent::start_job(f.agent(), stranger)).error(),
            core::CoreError::make(core::codes::not_paired, "Pair this Tarvel first."));

  // The first claim holds the Tarvel from its first step: a second job for it answers nothing and wakes the agent.
  auto first = as_job(queued("01HJOB1"));
  auto second = as_job(queued("01HJOB2"));
  // Answers recorded before the start belong to one job id. They show in the log of 01HJOB1 as
  // "removing it first" and are gone from pending_answers afterwards, while 01HJOB2, which has
  // none, logs the plain line.
  f.agent()->record_answers("01HJOB1", {true, false});
  // While the flag is true the service keeps back its reply to the claim, which leaves the first
  // job in the middle of claiming for as long as the test needs.
  auto hold = std::make_shared<std::atomic<bool>>(true);
  f.service.hold("POST", "/v1/desktop/tarvel-jobs/01HJOB1/claim", hold);
  auto answer = std::make_shared<std::promise<core::CoreResult<std::optional<cloud::TarvelJob>>>>();
  auto got = answer->get_future();
  // The handle, job and promise are passed as parameters because a coroutine copies those into its
  // frame. Captures would live in the temporary lambda and be gone once the coroutine suspends.
  corvelle::runtime::spawn(f.t.rt().executor(), [](agent::AgentHandle a, cloud::TarvelJob j,
                                                    decltype(answer) p) -> corvelle::runtime::Task<void> {
    p->set_value(co_await agent::start_job(a, j));
  }(f.agent(), first, answer));
  // The spawned claim runs on its own, so the test waits until its request has reached the
  // service. Starting the second job earlier could let that one take the Tarvel.
  EXPECT_TRUE(
      kit::eventually([&] { return !f.service.requests("POST", "/v1/desktop/tarvel-jobs/01HJOB1/claim").empty(); }));
  EXPECT_TRUE(f.state().running_jobs.contains("01HJOB1"));
  (void)f.agent()->wake_signal.try_take();
  // The wake signal was emptied just before, so the one taken below is not left over from an
  // earlier step. The wake matters because this job was not claimed and a later round has to pick
  // it up.
  auto nothing = f.run(agent::start_job(f.agent(), second));
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(*nothing);
  EXPECT_TRUE(f.agent()->wake_signal.try_take());
  EXPECT_TRUE(f.service.requests("POST", "/v1/desktop/tarvel-jobs/01HJOB2/claim").empty());

  hold->store(false);
  // The wait has a limit, so a claim that never returns fails the test before get() could block on
  // it.
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  auto claimed = got.get();
  ASSERT_TRUE(claimed && *claimed) << (claimed ? "nothing" : claimed.error().message);
  // The copy keeps every key of the job as the service sent it; only the status changed.
  auto expected = first;
  expected.status = "claimed";
  EXPECT_EQ(cloud::write_job(**claimed), cloud::write_job(expected));
  EXPECT_TRUE(f.host->wait_for(Op::install_finished));
  auto logs = f.host->logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "job 01HJOB1: installing A Game 1.0 on Living room, removing it first"),
            logs.end());
  EXPECT_TRUE(f.state().pending_answers.empty());

  // Once the first install ended, a round claims the second job.
  EXPECT_TRUE(kit::eventually([&] { return f.state().busy_tarvels.empty(); }));
  f.run(agent::run_round(f.agent()));
  EXPECT_EQ(f.service.requests("POST", "/v1/desktop/tarvel-jobs/01HJOB2/claim").size(), 1u);
  // The host was not cleared after the first install, so two finishes are awaited here.
  EXPECT_TRUE(f.host->wait_for(Op::install_finished, 2));
  logs = f.host->logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "job 01HJOB2: installing A Game 1.0 on Living room"), logs.end());
}

TEST_F(Claims, JobLinks) {
  queued("01HJOBQ");                                        // queued: claimed here
  queued("01HJOBN");                                        // in never_claim: a link still claims it
  f.service.put_job(bj::object{{"id", "01HJOBI"}, {"tarvelId", service_id(fp)}, {"appId", "01HAPP00000000000000000000"},
                               {"status", "installing"}});
  f.service.put_job(bj::object{{"id", "01HJOBL"}, {"tarvelId", service_id(fp)}, {"appId", "01happlower000000000000000"},
                               {"status", "failed"}});
  f.service.put_job(bj::object{{"id", "01HJOBU"}, {"tarvelId", "01HTARVELELSEWHERE"}, {"appId", "A"},
                               {"status", "queued"}});
  f.agent()->with_state([](agent::AgentState& s) { s.never_claim.insert("01HJOBN"); });

  struct Case {
    std::string id;
    std::string line;
    std::optional<std::string> page;
  };
  // 01HJOBX was never put on the service, hence "Not found." The queued job comes last because
  // claiming it starts an install that occupies the Tarvel, and the other rows should not depend
  // on that.
  Case cases[] = {
      {"01HJOBI", "job 01HJOBI is installing", "/library/game/01HAPP00000000000000000000"},
      {"01HJOBL", "job 01HJOBL is failed", std::nullopt},
      {"01HJOBU", "job 01HJOBU was not started: Pair this Tarvel first.", "/library/tarvels"},
      {"01HJOBX", "job 01HJOBX was not started: Not found.", std::nullopt},
      {"01HJOBQ", "job 01HJOBQ is claimed", "/library/game/01HAPP00000000000000000000"},
  };
  for (auto const& c : cases) {
    auto out = f.run(agent::run_job_link(f.agent(), c.id));
    EXPECT_EQ(out.log_line, c.line);
    EXPECT_EQ(out.page, c.page) << c.id;
    if (c.id == "01HJOBQ") EXPECT_TRUE(f.host->wait_for(Op::install_finished));
  }
  // The finished call is not enough to go on: the Tarvel must also be free, or the link for
  // 01HJOBN would find it busy and claim nothing.
  EXPECT_TRUE(kit::eventually([&] { return f.state().busy_tarvels.empty(); }));
  EXPECT_EQ(f.run(agent::run_job_link(f.agent(), "01HJOBN")).log_line, "job 01HJOBN is claimed");
  // A link to a job that is already installing only reports its status and must not try to claim
  // it.
  EXPECT_TRUE(f.service.requests("POST", "/v1/desktop/tarvel-jobs/01HJOBI/claim").empty());

  // Nobody signed in: the sign-in message, no page.
  kit::AgentFixture nobody;
  // A fixture of its own that never called sign_in. The sign-in refusal must win even though this
  // service has no such job.
  auto out = nobody.run(agent::run_job_link(nobody.agent(), "01HJOBQ"));
  EXPECT_EQ(out.log_line, "job 01HJOBQ was not started: Sign in to Corvelle first.");
  EXPECT_FALSE(out.page);
}

}  // namespace
