// Installing a game end to end: the real program on a sealed desktop, signed in and paired with a fake Tarvel
// that sits at 10.77.0.5 behind a veth pair (a network namespace of its own), the fake service as
// api.corvelle.test, driven through the puppet storefront. The install is claimed here and runs its steps to
// the Tarvel; a removal asked for first is confirmed in the real dialog; cancels land before the build goes to
// the Tarvel and are refused after; the result is a notification only while the window is out of view.
#include "e2e/app_state.hpp"
#include "kit/desktop/desktop.hpp"
#include "kit/fake_tarvel.hpp"
#include "kit/far_subnet.hpp"
#include "tarvel/api.hpp"
#include "tarvel/known.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>

namespace corvelle::kit {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char tarvel_id[] = "01HTARVE1NE000000000000AAB";
constexpr char game_id[] = "01HGAME0000000000000000AB1";
constexpr char tarvel_host[] = "10.77.0.5";
constexpr char tarvel_token[] = "tarvel-token-5e1f0c9d2a7b";
constexpr char package[] = "com.example.moss";
constexpr char installed_app[] = R"({"id":"moss.1","packageName":"com.example.moss","versionCode":7,"versionName":"1.0"})";
static_assert(sizeof tarvel_id == 27 && sizeof game_id == 27, "ids are ULIDs");

// A ULID with this prefix and number.
std::string ulid(std::string const& prefix, int n) {
  std::string digits = std::to_string(n);
  return prefix + std::string(26 - prefix.size() - digits.size(), '0') + digits;
}

bj::value count(std::uint64_t n) { return bj::value(static_cast<std::int64_t>(n)); }

// The build the next job is made for.
struct Build {
  std::string id;
  std::uint64_t size = 0;
  std::string sha256;
};

// What the service's job creation hands out: the jobs it made, each with the claim of the build planned then.
struct JobPlan {
  std::mutex mu;
  Build build;
  int made = 0;
};

// One desktop with the app signed in and the Tarvel paired, ready for installs.
class InstallScene {
 public:
  InstallScene() : plan_(std::make_shared<JobPlan>()) {
    far_.add_address(tarvel_host);
    tarvel_ = far_.run_far([] {
      FakeTarvelOptions o;
      o.host = tarvel_host;
      o.token = tarvel_token;
      return std::make_unique<FakeTarvel>(o);
    });
    // Each accepted upload shows in the Tarvel's list at once, so the install's last step ends quickly.
    tarvel_->list_after_upload(installed_app, 0);
    desk.add_secret(tarvel_token);
    fingerprint = tarvel::TarvelInfo{{}, "Tarvel One", "Living room", {}}.fingerprint().value();

    auto& service = desk.service();
    service.set_tarvel(fingerprint, bj::object{{"id", tarvel_id}, {"fingerprint", fingerprint}, {"name", "Living room"}});
    service.set_library(bj::parse(std::string(R"({"teams":[{"apps":[{"id":")") + game_id +
                                  R"(","name":"Moss","platform":"android","packageName":")" + package + R"("}]}]})"));
    auto plan = plan_;
    auto fp = fingerprint;
    // Jobs made here carry a claim for this Tarvel (the fake's own claim names no Tarvel of ours).
    service.script("POST", "/v1/me/tarvel-jobs",
                   Handler([plan, fp, &service](RecordedRequest const& r) {
                     bj::error_code ec;
                     auto body = bj::parse(r.body, ec);
                     if (ec || !body.is_object()) return FakeService::error(400, "bad_request", "Not JSON.");
                     std::lock_guard lk(plan->mu);
                     std::string id = ulid("01HJ0B", ++plan->made);
                     bj::object job{{"id", id},
                                    {"tarvelId", body.as_object().at("tarvelId")},
                                    {"appId", body.as_object().at("appId")},
                                    {"buildId", plan->build.id},
                                    {"status", "queued"},
                                    {"kind", "install"}};
                     bj::object claim{
                         {"tarvelFingerprint", fp},
                         {"app", bj::object{{"id", game_id}, {"slug", "moss"}, {"name", "Moss"},
                                            {"platform", "android"}, {"packageName", package}}},
                         {"build", bj::object{{"id", plan->build.id}, {"versionName", "1.0"}, {"versionCode", 7},
                                              {"size", plan->build.size}, {"sha256", plan->build.sha256}}}};
                     service.put_job(job, claim);
                     return Reply::json(201, bj::serialize(job));
                   }),
                   0);

    // Signed in: the session as the app keeps it, read once at its start.
    store_session(desk);
    // Paired: the Tarvel's record with the service's id, and its token.
    tarvel::known::KnownTarvel record;
    record.fingerprint = fingerprint;
    record.name = "Living room";
    record.model = "Tarvel One";
    record.os = "TarvelOS 3.1";
    record.address = std::string(tarvel_host) + ":8843";
    record.seen_at = 1;
    record.tarvel_id = tarvel_id;
    EXPECT_TRUE(tarvel::known::KnownTarvels::save(desk.data_home() / "app.corvelle.desktop" / "tarvels.json", {record}));
    EXPECT_TRUE(app_keychain().set("tarvel-token." + fingerprint, tarvel_token));
    // The background setting, so that closing the window puts it in the notification area.
    write_file(settings_path(desk), "{\n  \"background\": true\n}");
  }

  ~InstallScene() {
    far_.run_far([this] { tarvel_.reset(); });
  }

  Process& start() {
    auto& app = desk.start({CORVELLE_EXE_CORVELLE_E2E});
    EXPECT_TRUE(desk.puppet().wait_mark("painted", 60s)) << app.output();
    return app;
  }

  // A build of that size at the service, planned for the next job: each install downloads its own.
  Build next_build(std::uint64_t size) {
    Build b{ulid("01HB", ++builds_), size, {}};
    b.sha256 = desk.service().set_generated_build(b.id, size);
    plan(b);
    return b;
  }
  void plan(Build b) {
    std::lock_guard lk(plan_->mu);
    plan_->build = std::move(b);
  }

  FakeTarvel& tarvel() { return *tarvel_; }

  std::string log() { return app_log(desk); }
  bool log_has(std::string const& text, std::chrono::milliseconds timeout = 30s) {
    return kit::log_has(desk, text, timeout);
  }

  // The page's cv_install; the job it answered with (null when it was refused).
  bj::value install(bool remove_first = false) {
    bj::object args{{"tarvelId", tarvel_id}, {"appId", game_id}};
    if (remove_first) args["removeFirst"] = true;
    auto r = desk.puppet().invoke("cv_install", bj::value(args), 60s);
    EXPECT_TRUE(r.resolved()) << r.describe();
    return r.resolved() ? r.value : bj::value();
  }

  std::vector<PuppetEvent> job_events(std::string const& job_id) {
    std::vector<PuppetEvent> out;
    for (auto const& e : desk.puppet().events())
      if (e.event == "cv:job" && e.payload.at("job").at("id") == job_id.c_str()) out.push_back(e);
    return out;
  }
  std::optional<PuppetEvent> wait_step(std::string const& job_id, std::string const& step,
                                       std::chrono::milliseconds timeout = 60s) {
    return desk.puppet().wait_event(
        "cv:job",
        [&](PuppetEvent const& e) { return e.payload.at("job").at("id") == job_id.c_str() && e.payload.at("step") == step.c_str(); },
        timeout);
  }
  // The steps the page heard for the job, each once in arrival order.
  std::vector<std::string> steps(std::string const& job_id) {
    std::vector<std::string> out;
    for (auto const& e : job_events(job_id)) {
      std::string step(e.payload.at("step").as_string());
      if (out.empty() || out.back() != step) out.push_back(step);
    }
    return out;
  }
  // The last event of a step: its byte counts.
  std::pair<bj::value, bj::value> last_bytes(std::string const& job_id, std::string const& step) {
    std::pair<bj::value, bj::value> out;
    for (auto const& e : job_events(job_id))
      if (e.payload.at("step") == step.c_str()) out = {e.payload.at("bytesDone"), e.payload.at("bytesTotal")};
    return out;
  }

  std::vector<RecordedRequest> tarvel_requests(std::string_view method, std::string_view prefix) {
    std::vector<RecordedRequest> out;
    for (auto const& r : tarvel_->requests())
      if (r.method == method && r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

  Desktop desk;

 private:
  FarSubnet far_;
  std::shared_ptr<JobPlan> plan_;
  std::unique_ptr<FakeTarvel> tarvel_;
  int builds_ = 0;

 public:
  std::string fingerprint;
};

std::string const installed_steps[] = {"preparing", "downloading", "verifying", "installing", "finishing", "done"};

TEST(TarvelInstallE2e, InstallsInViewRemovingFirstWhenAskedAndRefusesACancelOnceTheBuildIsGoing) {
  InstallScene s;
  auto& app = s.start();
  auto& desk = s.desk;
  auto& service = desk.service();

  // Claimed here, then every step in order to done, with the bytes of the download and of the upload.
  auto build = s.next_build(3u << 20);
  auto job = s.install();
  ASSERT_TRUE(job.is_object()) << s.log() << app.output();
  EXPECT_EQ(job.at("status"), "claimed");
  EXPECT_EQ(job.at("tarvelId"), tarvel_id);
  EXPECT_EQ(job.at("appId"), game_id);
  std::string first(job.at("id").as_string());
  ASSERT_TRUE(s.wait_step(first, "done")) << s.log();
  EXPECT_EQ(s.steps(first), std::vector<std::string>(std::begin(installed_steps), std::end(installed_steps)));
  EXPECT_EQ(s.last_bytes(first, "downloading"), std::make_pair(count(build.size), count(build.size)));
  EXPECT_EQ(s.last_bytes(first, "installing"), std::make_pair(count(build.size), count(build.size)));
  auto done = s.job_events(first).back().payload;
  EXPECT_EQ(done.at("job").at("status"), "installed");
  EXPECT_TRUE(done.at("bytesDone").is_null() && done.at("removeFirst").is_null()) << done;
  auto files = s.tarvel().uploaded_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].field_name, "file");
  EXPECT_EQ(files[0].length, build.size);
  EXPECT_EQ(files[0].sha256, build.sha256);
  for (auto const& r : s.tarvel_requests("POST", "/v1/apps"))
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + tarvel_token);
  auto apps = desk.puppet().wait_event("cv:tarvel_apps", {}, 30s);
  ASSERT_TRUE(apps);
  EXPECT_EQ(apps->payload, bj::parse(std::string(R"({"tarvelId":")") + tarvel_id + R"("})"));
  EXPECT_TRUE(s.log_has("job " + first + ": installed"));
  EXPECT_TRUE(Desktop::eventually([&] { return service.job(first)->at("status") == "installed"; }, 20s));
  EXPECT_TRUE(s.tarvel_requests("DELETE", "/v1/apps").empty());

  // Removing first: the question comes, and once the user agreed the game goes before the build.
  s.next_build(1u << 20);
  auto asked = std::async(std::launch::async, [&] { return s.install(true); });
  std::string why;
  EXPECT_TRUE(desk.wait_window("^Remove Moss from Living room first\\?$", true, 30s));
  ASSERT_TRUE(desk.press("Remove and install", "push button", &why, 30s)) << why << desk.accessibility_tree();
  auto second_job = asked.get();
  ASSERT_TRUE(second_job.is_object()) << s.log();
  EXPECT_EQ(second_job.at("status"), "claimed");
  std::string second(second_job.at("id").as_string());
  ASSERT_TRUE(s.wait_step(second, "done")) << s.log();
  EXPECT_EQ(s.steps(second), (std::vector<std::string>{"preparing", "downloading", "verifying", "removing",
                                                        "installing", "finishing", "done"}));
  std::vector<std::string> order;
  for (auto const& r : s.tarvel().requests())
    if ((r.method == "DELETE" || r.method == "POST") && r.path.rfind("/v1/apps", 0) == 0)
      order.push_back(r.method + " " + r.path);
  EXPECT_EQ(order, (std::vector<std::string>{"POST /v1/apps", "DELETE /v1/apps/moss.1", "POST /v1/apps"}));
  EXPECT_EQ(s.tarvel().uploaded_files().size(), 2u);

  // Once the build is going to the Tarvel the install can no longer be stopped.
  auto hold = std::make_shared<std::atomic<bool>>(true);
  Reply held = Reply::json(200, R"({"ok":true})");
  held.hold = hold;
  s.tarvel().script_upload(held);
  s.next_build(1u << 20);
  auto third_job = s.install();
  ASSERT_TRUE(third_job.is_object()) << s.log();
  std::string third(third_job.at("id").as_string());
  ASSERT_TRUE(Desktop::eventually([&] { return s.tarvel().uploaded_files().size() == 3u; }, 60s)) << s.log();
  auto late = desk.puppet().invoke("cv_cancel", bj::value(bj::object{{"jobId", third}}));
  hold->store(false);
  ASSERT_TRUE(late.rejected()) << late.describe();
  EXPECT_EQ(late.code(), "too_late");
  EXPECT_EQ(late.message(), "The build is already going to the Tarvel.");
  ASSERT_TRUE(s.wait_step(third, "done")) << s.log();
  EXPECT_EQ(s.job_events(third).back().payload.at("job").at("status"), "installed");
  EXPECT_TRUE(service.requests("DELETE", "/v1/me/tarvel-jobs/*").empty());

  // The window was in view all along: no notification. (Each result's check ran right after its cv:tarvel_apps;
  // the last one gets a moment.)
  EXPECT_TRUE(s.log_has("job " + third + ": installed"));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(desk.notifications().empty()) << bj::serialize(bj::value_from(desk.notifications()));
}

// A build that arrives slowly: the page sees its bytes grow as they arrive, and the service hears of the
// fraction while it grows, not only at the start and the end.
TEST(TarvelInstallE2e, ASlowDownloadShowsItsProgressAsItsBytesArrive) {
  InstallScene s;
  auto& app = s.start();
  auto& service = s.desk.service();

  // 300,000 bytes at 60,000 bytes a second: five seconds.
  auto build = s.next_build(300000);
  Reply paced = Reply::generated(build.size);
  paced.chunk_size = 6000;
  paced.delay_between_chunks = 100ms;
  service.script("GET", "/v1/builds/" + build.id + "/download", paced);
  auto job = s.install();
  ASSERT_TRUE(job.is_object()) << s.log() << app.output();
  std::string id(job.at("id").as_string());
  ASSERT_TRUE(s.wait_step(id, "done")) << s.log();
  EXPECT_EQ(s.job_events(id).back().payload.at("job").at("status"), "installed");

  // Every downloading event counts more bytes than the one before (the last one comes once), and several
  // come between the first and the last.
  std::vector<std::int64_t> done;
  for (auto const& e : s.job_events(id)) {
    if (e.payload.at("step") != "downloading") continue;
    EXPECT_EQ(e.payload.at("bytesTotal"), count(build.size)) << e.payload;
    done.push_back(e.payload.at("bytesDone").as_int64());
  }
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.front(), 0);
  EXPECT_EQ(done.back(), static_cast<std::int64_t>(build.size));
  EXPECT_TRUE(std::adjacent_find(done.begin(), done.end(), std::greater_equal<>()) == done.end())
      << bj::serialize(bj::value_from(done));
  EXPECT_GE(done.size(), 5u) << bj::serialize(bj::value_from(done));

  // The service heard the download's fraction while it grew.
  std::vector<double> reported;
  for (auto const& body : service.patches(id)) {
    auto report = bj::parse(body).as_object();
    if (report.at("status") != "downloading") continue;
    double progress = report.at("progress").to_number<double>();
    if (progress > 0 && progress < 1) reported.push_back(progress);
  }
  EXPECT_GE(reported.size(), 2u) << bj::serialize(bj::value_from(service.patches(id)));
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
}

TEST(TarvelInstallE2e, BehindAClosedWindowACancelledDownloadStaysQuietAndAnInstallIsAnnounced) {
  InstallScene s;
  auto& app = s.start();
  auto& desk = s.desk;
  auto& service = desk.service();
  ASSERT_TRUE(desk.keys("^Corvelle$", "alt+F4"));
  ASSERT_TRUE(desk.wait_window("^Corvelle$", false)) << app.output();
  ASSERT_TRUE(app.running());

  // A slow download, cancelled while its bytes arrive: stopped here, the service told by the job's report
  // (never asked to cancel), nothing sent to the Tarvel.
  auto slow = s.next_build(8u << 20);
  Reply trickle = Reply::generated(slow.size);
  trickle.chunk_size = 64u << 10;
  trickle.delay_between_chunks = 250ms;
  service.script("GET", "/v1/builds/" + slow.id + "/download", trickle);
  auto job = s.install();
  ASSERT_TRUE(job.is_object()) << s.log() << app.output();
  EXPECT_EQ(job.at("status"), "claimed");
  std::string cancelled(job.at("id").as_string());
  auto moving = desk.puppet().wait_event(
      "cv:job",
      [&](PuppetEvent const& e) {
        auto const& p = e.payload;
        return p.at("job").at("id") == cancelled.c_str() && p.at("step") == "downloading" &&
               p.at("bytesDone").is_int64() && p.at("bytesDone").as_int64() > 0;
      },
      60s);
  ASSERT_TRUE(moving) << s.log();
  auto r = desk.puppet().invoke("cv_cancel", bj::value(bj::object{{"jobId", cancelled}}));
  ASSERT_TRUE(r.resolved()) << r.describe();
  EXPECT_TRUE(r.value.is_null());
  auto ended = s.wait_step(cancelled, "cancelled", 30s);
  ASSERT_TRUE(ended) << s.log();
  EXPECT_EQ(ended->payload.at("job").at("status"), "cancelled");
  EXPECT_TRUE(s.log_has("job " + cancelled + ": cancelled"));
  EXPECT_TRUE(Desktop::eventually([&] { return service.job(cancelled)->at("status") == "cancelled"; }, 20s));
  EXPECT_TRUE(service.requests("DELETE", "/v1/me/tarvel-jobs/*").empty());
  EXPECT_TRUE(s.tarvel().uploaded_files().empty());
  EXPECT_TRUE(s.tarvel_requests("POST", "/v1/apps").empty());
  EXPECT_TRUE(s.tarvel_requests("DELETE", "/v1/apps").empty());

  // An install behind the closed window ends in a notification; the cancelled one before it showed none.
  s.next_build(1u << 20);
  auto next = s.install();
  ASSERT_TRUE(next.is_object()) << s.log();
  std::string installed(next.at("id").as_string());
  ASSERT_TRUE(s.wait_step(installed, "done")) << s.log();
  ASSERT_TRUE(desk.wait_notifications(1, 30s)) << s.log();
  std::this_thread::sleep_for(1s);
  auto shown = desk.notifications();
  ASSERT_EQ(shown.size(), 1u) << bj::serialize(bj::value_from(shown));
  EXPECT_EQ(shown[0].at("summary"), "Moss is on Living room");
  EXPECT_EQ(shown[0].at("body"), "Installed and ready to play.");
  EXPECT_EQ(shown[0].at("app_name"), "corvelle-e2e");
  EXPECT_EQ(shown[0].at("hints").at("desktop-entry"), "app.corvelle.desktop");
}

}  // namespace
}  // namespace corvelle::kit
