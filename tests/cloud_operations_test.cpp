// Every account call: its method, path, query and body as the service receives them, and its reply record.
#include "cloud/operations.hpp"
#include "kit/cloud_fixture.hpp"
#include "kit/fake_service.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

using namespace corvelle;
using cloud::CloudError;
using kit::FakeService;
using kit::Reply;
namespace bj = boost::json;

namespace {

// Runs the account calls against the fake service with a session already stored by SetUp. A test
// first places jobs, rings, a library or a build in the service, makes the calls through run, then
// looks at the returned record or at the request that last() takes from the log. Downloads are
// handled apart, since they yield a stream with a status instead of a record and have their own
// rules for refused and expiring tokens. Tests that compare counts or the last request depend on
// what was sent before, so the order of calls and log clearing matters.
class CloudOperations : public kit::CloudFixture {
 protected:
  void SetUp() override { store_session(); }

  // ASSERT cannot be used in a function that returns a value, so an empty log is reported with
  // EXPECT and an empty record is returned; back() on an empty vector is undefined.
  kit::RecordedRequest last() {
    auto log = service.requests();
    EXPECT_FALSE(log.empty());
    return log.empty() ? kit::RecordedRequest{} : log.back();
  }
  // The download's status and body (a stream cannot leave block_on: it has no empty state).
  cloud::Result<std::pair<unsigned, std::string>> download(std::string build_id) {
    // The lambda captures nothing and gets its inputs as parameters, because a coroutine keeps its
    // parameters in its own frame but not the captures of the lambda object. The Cloud is passed
    // by reference and has to outlive the run.
    auto fetch = [](cloud::Cloud& c, std::string id) -> runtime::Task<cloud::Result<std::pair<unsigned, std::string>>> {
      auto stream = co_await cloud::build_download(c, std::move(id));
      if (!stream) co_return stream.error();
      auto body = co_await stream->read_all();
      // A connection that breaks while the body is read is reported as Unreachable, so callers see
      // one error type for both steps.
      if (!body) co_return CloudError::Unreachable{body.error().text()};
      // The status is handed back without a check, so a refused download is a successful Result
      // here and the test must look at the number.
      co_return std::pair<unsigned, std::string>(stream->status(), std::move(*body));
    };
    return run(fetch(*cloud, std::move(build_id)));
  }
  // The status must be "queued" for a claim to succeed. "kind" is included so that a test can read
  // it back through extra_text.
  void put_queued_job(std::string id, std::string tarvel = "01HTARVEL00000000000000001") {
    service.put_job(bj::object{{"id", id}, {"tarvelId", tarvel}, {"appId", "01HAPP0000000000000000000A"},
                               {"status", "queued"}, {"kind", "install"}});
  }
};

// What each call puts on the wire.
TEST_F(CloudOperations, RequestsOnTheWire) {
  // Two jobs, because the rows share the service's state: J2 takes the status report, so J1 is
  // still queued when the claim comes. J1 is then read before the last row cancels it.
  put_queued_job("J1");
  put_queued_job("J2");
  struct Case {
    std::string name;
    // The operations return different Result types; reducing each to a bool lets them share one
    // table.
    std::function<bool()> call;  // true when the call succeeded
    std::string method, target;
    std::optional<std::string> body;  // none: no body and no Content-Type
  };
  // Reports the error's text before the type is lost, since the loop below just sees true or
  // false.
  auto ok = [](auto const& r) {
    if (!r) ADD_FAILURE() << r.error().text();
    return bool(r);
  };
  auto& c = *cloud;
  // Points that are easy to miss: realtime_config reads the library address, not one of its own.
  // Query values are escaped like path segments, so "T 1" becomes T%201 and "T.1" becomes T%2E1.
  // An option that is off or missing is left out altogether: no active=0 and no null buildId.
  // JobSource::automatic is sent as "auto".
  std::vector<Case> const cases = {
      {"register desktop", [&] { return ok(run(cloud::register_desktop(c, R"({"name":"pc"})"))); }, "PUT",
       "/v1/desktop", R"({"name":"pc"})"},
      {"report job", [&] { return ok(run(cloud::report_job(c, "J2", R"({"status":"downloading"})"))); }, "PATCH",
       "/v1/desktop/tarvel-jobs/J2", R"({"status":"downloading"})"},
      {"claim job", [&] { return ok(run(cloud::claim_job(c, "J1"))); }, "POST", "/v1/desktop/tarvel-jobs/J1/claim",
       std::nullopt},
      {"sync tarvel", [&] { return ok(run(cloud::sync_tarvel(c, std::string(64, 'f'), R"({"name":"T"})"))); },
       "PUT", "/v1/desktop/tarvels/" + std::string(64, 'f'), R"({"name":"T"})"},
      {"update rings", [&] { return ok(run(cloud::update_rings(c))); }, "GET",
       "/v1/desktop/update-rings?purposes=update,feedback", std::nullopt},
      {"answer ring", [&] { return ok(run(cloud::answer_ring(c, "ask.1", "T1"))); }, "POST",
       "/v1/desktop/update-rings/ask%2E1", R"({"tarvel":"T1"})"},
      {"library", [&] { return ok(run(cloud::library(c))); }, "GET", "/v1/me/library", std::nullopt},
      {"library of a tarvel", [&] { return ok(run(cloud::get_library(c, std::string("T 1")))); }, "GET",
       "/v1/me/library?tarvel=T%201", std::nullopt},
      {"realtime config", [&] { return ok(run(cloud::realtime_config(c))); }, "GET", "/v1/me/library", std::nullopt},
      {"register push", [&] { return ok(run(cloud::register_push_device(c, R"({"provider":"fcm"})"))); }, "PUT",
       "/v1/me/push-devices", R"({"provider":"fcm"})"},
      {"unregister push", [&] { return ok(run(cloud::unregister_push_device(c, "apns", "tok"))); }, "DELETE",
       "/v1/me/push-devices", R"({"provider":"apns","token":"tok"})"},
      {"realtime auth", [&] { return ok(run(cloud::realtime_auth(c, "1.2", "private-user-U"))); }, "POST",
       "/v1/me/realtime/auth", R"({"socketId":"1.2","channelNames":["private-user-U"]})"},
      {"jobs", [&] { return ok(run(cloud::jobs(c, std::nullopt, false))); }, "GET", "/v1/me/tarvel-jobs",
       std::nullopt},
      {"active jobs", [&] { return ok(run(cloud::jobs(c, std::nullopt, true))); }, "GET",
       "/v1/me/tarvel-jobs?active=1", std::nullopt},
      {"jobs of a tarvel", [&] { return ok(run(cloud::jobs(c, std::string("T.1"), true))); }, "GET",
       "/v1/me/tarvel-jobs?tarvel=T%2E1&active=1", std::nullopt},
      {"jobs of a tarvel, all", [&] { return ok(run(cloud::jobs(c, std::string("T1"), false))); }, "GET",
       "/v1/me/tarvel-jobs?tarvel=T1", std::nullopt},
      {"create job", [&] {
         return ok(run(cloud::create_job(c, "T1", "A1", std::string("B1"), cloud::JobSource::desktop)));
       },
       "POST", "/v1/me/tarvel-jobs", R"({"tarvelId":"T1","appId":"A1","buildId":"B1","source":"desktop"})"},
      {"create job without build", [&] {
         return ok(run(cloud::create_job(c, "T1", "A1", std::nullopt, cloud::JobSource::automatic)));
       },
       "POST", "/v1/me/tarvel-jobs", R"({"tarvelId":"T1","appId":"A1","source":"auto"})"},
      {"job", [&] { return ok(run(cloud::job(c, "J1"))); }, "GET", "/v1/me/tarvel-jobs/J1", std::nullopt},
      {"cancel job", [&] { return ok(run(cloud::cancel_job(c, "J1"))); }, "DELETE", "/v1/me/tarvel-jobs/J1",
       std::nullopt},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.name);
    // Clearing before the call makes last() the request of this row; with an old entry left in the
    // log, a call that sent nothing could be judged by its predecessor.
    service.clear_log();
    EXPECT_TRUE(k.call());
    auto r = last();
    EXPECT_EQ(r.method, k.method);
    EXPECT_EQ(r.target, k.target);
    EXPECT_TRUE(r.header("authorization").has_value());
    if (k.body) {
      EXPECT_EQ(r.body, *k.body);
      EXPECT_EQ(r.header("content-type"), "application/json");
    } else {
      EXPECT_TRUE(r.body.empty());
      EXPECT_FALSE(r.header("content-type"));
      // A request without a body may leave out Content-Length or send "0"; both pass, and another
      // value fails.
      EXPECT_FALSE(r.header("content-length").value_or("0") != "0");
    }
  }
}

TEST_F(CloudOperations, AnIdentifierStaysOneSegment) {
  struct Case {
    std::string id, target;
  } const cases[] = {
      {"a.b", "/v1/me/tarvel-jobs/a%2Eb"},
      {"a/b", "/v1/me/tarvel-jobs/a%2Fb"},
      {"../x", "/v1/me/tarvel-jobs/%2E%2E%2Fx"},
  };
  for (auto const& c : cases) {
    // The job is stored under the raw id. Getting it back shows that the service decodes the
    // segment to the same text, so the escaping loses nothing; unescaped, "a/b" would be two
    // segments.
    service.put_job(bj::object{{"id", c.id}, {"tarvelId", "T"}, {"appId", "A"}, {"status", "queued"}});
    auto r = run(cloud::job(*cloud, c.id));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(last().target, c.target);
  }
  EXPECT_EQ(cloud::build_download_url(*cloud, "b.1"), cloud->base() + "/v1/builds/b%2E1/download");
}

TEST_F(CloudOperations, RepliesAreReadIntoTheirRecords) {
  // The jobs belong to different Tarvels, so the filter for T2 has something to leave out and must
  // return J2 alone.
  put_queued_job("J1", "T1");
  put_queued_job("J2", "T2");
  service.set_rings(bj::array{bj::object{{"ask", "R1"},
                                         {"purpose", "feedback"},
                                         {"appId", "A"},
                                         {"packageName", "p"},
                                         {"code", std::string(32, 'a')},
                                         {"tarvels", bj::array{"T1"}},
                                         {"until", 5}}});
  // One document serves two calls: library reads its teams and realtime_config its realtime part.
  service.set_library(bj::parse(R"({"teams":[{"apps":[{"id":"A","platform":"web","packageName":"p"}]}],
                                   "realtime":{"key":"k","wsUrl":"wss://rt.test"}})"));

  auto jobs = run(cloud::jobs(*cloud, std::string("T2"), true));
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->at(0).id, "J2");
  EXPECT_EQ(jobs->at(0).extra_text("kind"), "install");

  auto claim = run(cloud::claim_job(*cloud, "J1"));
  ASSERT_TRUE(claim) << claim.error().text();
  EXPECT_EQ(claim->job.status, "claimed");
  // The first claim moved J1 out of "queued", so the same call now gets a 409, which reaches the
  // caller as an Api error with its status.
  auto again = run(cloud::claim_job(*cloud, "J1"));
  ASSERT_FALSE(again);
  auto again_error = again.error();
  ASSERT_TRUE(again_error.is<CloudError::Api>());
  EXPECT_EQ(again_error.get_if<CloudError::Api>()->status, 409);

  auto rings = run(cloud::update_rings(*cloud));
  ASSERT_TRUE(rings);
  ASSERT_EQ(rings->size(), 1u);
  EXPECT_EQ(rings->at(0).purpose, cloud::RingPurpose::feedback);

  auto lib = run(cloud::library(*cloud));
  ASSERT_TRUE(lib);
  ASSERT_EQ(lib->teams.size(), 1u);
  auto rt_config = run(cloud::realtime_config(*cloud));
  ASSERT_TRUE(rt_config);
  ASSERT_TRUE(rt_config->realtime);
  EXPECT_EQ(rt_config->realtime->ws_url, "wss://rt.test");

  auto auth = run(cloud::realtime_auth(*cloud, "9.9", "private-x"));
  ASSERT_TRUE(auth);
  // The signature contains the socket id passed above, so this also shows that the argument
  // reached the service.
  EXPECT_EQ(auth->auth.at("private-x"), "sig:9.9");

  auto desktop = run(cloud::register_desktop(*cloud, R"({"name":"pc","background":true})"));
  ASSERT_TRUE(desktop);
  EXPECT_TRUE(desktop->background);

  auto sync = run(cloud::sync_tarvel(*cloud, std::string(64, 'b'), R"({"name":"Den"})"));
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->tarvel.name, "Den");
  EXPECT_TRUE(sync->due.empty());

  auto created = run(cloud::create_job(*cloud, "T1", "A1", std::nullopt, cloud::JobSource::desktop));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, "queued");
  EXPECT_FALSE(created->build_id);
}

TEST_F(CloudOperations, ABadElementFailsTheWholeList) {
  // This ring has an "ask" and none of the other members given in the test above. The call fails
  // as a whole instead of skipping the entry, and the error names status 200 because the reply
  // itself was a success.
  service.set_rings(bj::array{bj::object{{"ask", "R1"}}});
  auto rings = run(cloud::update_rings(*cloud));
  ASSERT_FALSE(rings);
  EXPECT_TRUE(rings.error().is<CloudError::Unexpected>());
  EXPECT_EQ(rings.error().text().rfind("Corvelle answered 200 with something unexpected (", 0), 0u);
}

TEST_F(CloudOperations, BuildDownload) {
  service.set_build("B1", "package bytes");
  auto got = download("B1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->first, 200u);
  EXPECT_EQ(got->second, "package bytes");

  // A refusal comes back as the reply itself: no second attempt.
  service.script("GET", "/v1/builds/*", FakeService::error(401, "unauthorized", "no"));
  auto refused = download("B1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->first, 401u);
  // One request for the good download and one for the refused. Ordinary calls answer a 401 with a
  // new token and another try, which would make three here.
  EXPECT_EQ(service.requests("GET", "/v1/builds/*").size(), 2u);
}

TEST_F(CloudOperations, BuildDownloadAsksForAMinuteOfValidity) {
  // A stored token with 45 s left serves ordinary calls but not the download.
  service.set_token_lifetimes(45'000, 3'600'000);
  auto short_lived = store_session();
  // Has to come after store_session, so that the stored token keeps its 45 s while a refreshed one
  // lasts an hour. Set earlier, the stored token would be long-lived and the download would have
  // no reason to refresh.
  service.set_token_lifetimes(3'600'000, 7'200'000);
  service.set_build("B1", "x");
  auto lib = run(cloud::library(*cloud));
  ASSERT_TRUE(lib);
  // Still no refresh: 45 s are enough for an ordinary call. The download asks for 60 s, so the
  // same token is too short for it and the count below rises to one.
  EXPECT_EQ(service.requests("POST", "/v1/auth/refresh").size(), 0u);
  auto stream = download("B1");
  ASSERT_TRUE(stream);
  EXPECT_EQ(service.requests("POST", "/v1/auth/refresh").size(), 1u);
  auto sent = service.requests("GET", "/v1/builds/*");
  ASSERT_EQ(sent.size(), 1u);
  // The request must carry the new token; refreshing and then sending the old one would pass the
  // two counts above.
  EXPECT_NE(sent[0].header("authorization"), "Bearer " + short_lived.access_token);
}

TEST_F(CloudOperations, SignedOutCallsSendNothing) {
  auto signed_out = std::make_shared<store::MemoryStore>();
  auto c = kit::make_cloud(rt.executor(), service, signed_out);
  service.clear_log();
  // download() works on the fixture's cloud member, so without this line it would use the session
  // stored by SetUp and succeed in sending a request.
  cloud = c;
  auto a = run(cloud::create_job(*c, "T", "A", std::nullopt, cloud::JobSource::desktop));
  auto b = download("B");
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_TRUE(a.error().is<CloudError::SignedOut>());
  EXPECT_TRUE(b.error().is<CloudError::SignedOut>());
  EXPECT_EQ(service.server().request_count(), 0u);
}

}  // namespace
