// The service client: URL building, path segments, error bodies, transport failures, the resend rule of
// send_json and the authorised-request policy, against the fake service over TLS.
#include "cloud/client.hpp"
#include "cloud/session.hpp"
#include "kit/cloud_fixture.hpp"
#include "kit/fake_service.hpp"

#include <gtest/gtest.h>

using namespace corvelle;
using namespace std::chrono_literals;
using cloud::CloudError;
using kit::FakeService;
using kit::Reply;

namespace {

// Tests the client in two layers. Tables first check the pure helpers that build URLs and turn
// replies or transport errors into CloudError values. The fixture tests then queue replies with
// service.script, make a call, and read the service's log to see how many requests arrived and
// what they carried; once the queued replies are used up, the fake service answers by itself.
// send_json decides about resending after a broken connection, while authorized and get add the
// token and deal with a refused one, so their tests call store_session first unless they are about
// being signed out.
TEST(ApiUrl, JoinsWithOneSlash) {
  // All leading slashes of the path are dropped before one is put in, so "//v1" cannot produce an
  // empty segment, and an empty path still ends in a slash.
  struct Case {
    std::string base, path, url;
  } const cases[] = {
      {"https://api.test", "v1/me/library", "https://api.test/v1/me/library"},
      {"https://api.test", "/v1/me/library", "https://api.test/v1/me/library"},
      {"https://api.test", "//v1/me/library", "https://api.test/v1/me/library"},
      {"https://api.test", "", "https://api.test/"},
  };
  for (auto const& c : cases) EXPECT_EQ(cloud::api_url(c.base, c.path), c.url) << c.path;
}

TEST(ApiUrl, BaseLosesTrailingSlashes) {
  runtime::Runtime rt{1};
  auto http = cloud::new_client(rt.executor()).value();
  // Both trailing slashes are gone from base(), so URLs joined from it, here and in the fixture
  // tests, get a single slash. No request is sent; the client is needed just to construct the
  // object.
  cloud::Cloud c("https://api.test//", http, std::make_shared<store::MemoryStore>());
  EXPECT_EQ(c.base(), "https://api.test");
  EXPECT_EQ(cloud::api_url(c.base(), "v1/desktop"), "https://api.test/v1/desktop");
}

TEST(EncodePathSegment, KeepsUnreservedAndEncodesTheRest) {
  // The dot is encoded although URLs allow it unescaped, because a segment of ".." would otherwise
  // mean a step up the path. Other characters are encoded byte by byte in upper-case hex, so the
  // two bytes of an accented letter give two escapes.
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"01HZX3K5Q8R9T2V4W6Y8Z0A1B2", "01HZX3K5Q8R9T2V4W6Y8Z0A1B2"},
      {"a.b", "a%2Eb"},
      {"a b", "a%20b"},
      {"\xC3\xA9", "%C3%A9"},
      {"a/b?c#d&e=f", "a%2Fb%3Fc%23d%26e%3Df"},
      {"-_~", "-_~"},
      {"", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(cloud::encode_path_segment(c.in), c.out) << c.in;
}

TEST(ParseErrorBody, ServiceFormAndEverythingElse) {
  std::string html = "<html>" + std::string(294, 'x');  // 300 characters
  // 210 letters of two bytes make 420 bytes. The expected text keeps 400 of them, which is 200
  // letters: the limit counts characters, and a cut at 200 bytes would keep half as many.
  std::string accents;
  for (int i = 0; i < 210; ++i) accents += "\xC3\xA9";
  // The service's own code and message are used when the body is valid JSON and has both; extra
  // members are ignored. A missing message or text after the JSON falls back to code "error" with
  // the status and the raw body. Invalid UTF-8 is replaced, and the unfinished sequence \xE2\x82
  // becomes one replacement character, not two.
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string code, message;
  } const cases[] = {
      {404, R"({"error":{"code":"not_found","message":"No such job.","extra":1},"x":[]})", "not_found", "No such job."},
      {409, R"({"error":{"code":"conflict"}})", "error", R"(Corvelle answered 409: {"error":{"code":"conflict"}})"},
      {500, html, "error", "Corvelle answered 500: " + html.substr(0, 200)},
      {502, "", "error", "Corvelle answered 502: "},
      {400, "bad \xFF byte", "error", "Corvelle answered 400: bad \xEF\xBF\xBD byte"},
      {400, "cut \xE2\x82", "error", "Corvelle answered 400: cut \xEF\xBF\xBD"},
      {503, accents, "error", "Corvelle answered 503: " + accents.substr(0, 400)},
      {401, R"({"error":{"code":"x","message":"m"}} trailing)", "error",
       R"(Corvelle answered 401: {"error":{"code":"x","message":"m"}} trailing)"},
  };
  for (auto const& c : cases) {
    auto e = cloud::parse_error_body(c.status, c.body);
    ASSERT_TRUE(e.is<CloudError::Api>());
    auto const& api = *e.get_if<CloudError::Api>();
    EXPECT_EQ(api.code, c.code) << c.body;
    EXPECT_EQ(api.message, c.message) << c.body;
    EXPECT_EQ(api.status, c.status);
  }
}

TEST(TransportFailure, ResendRuleAndText) {
  // Resending is for failures once the connection stands, while sending or while reading the body.
  // A bad URL, a failed connection or handshake and a timeout are final. should_retry sees just
  // the error; the limit to GET and PUT is checked through send_json further down.
  struct Case {
    net::ErrorKind kind;
    bool retry;
    std::string text;
  } const cases[] = {
      {net::ErrorKind::build, false, "Corvelle could not be reached (bad url)."},
      {net::ErrorKind::connect, false, "Corvelle could not be reached (bad url)."},
      {net::ErrorKind::tls, false, "Corvelle could not be reached (bad url)."},
      {net::ErrorKind::timeout, false, "Corvelle could not be reached (it took too long to answer)."},
      {net::ErrorKind::send, true, "Corvelle could not be reached (bad url)."},
      {net::ErrorKind::body, true, "Corvelle could not be reached (bad url)."},
  };
  for (auto const& c : cases) {
    // The same detail goes into each row, which shows that the timeout text replaces it while the
    // other kinds quote it in brackets.
    net::Error e{c.kind, "bad url"};
    EXPECT_EQ(cloud::should_retry(e), c.retry) << net::kind_name(c.kind);
    EXPECT_EQ(cloud::transport_error_text(e).text(), c.text);
  }
}

class CloudClient : public kit::CloudFixture {
 protected:
  // Goes straight to send_json and past authorized, so these tests need no session and see the
  // transport rule by itself.
  cloud::Result<json::Value> send_any(std::string method, std::string path, std::optional<std::string> body = {}) {
    auto request = cloud::json_request(std::move(method), cloud::api_url(cloud->base(), path), std::move(body));
    return run(cloud::send_json<json::Value>(*cloud, std::move(request)));
  }
};

// A valid 200 whose connection is reset at cut_after = 5, long before the JSON ends. The failure
// thus comes from the transport while the body is read, not from the status.
Reply reset_mid_body() {
  Reply r = Reply::json(200, R"({"items":[1,2,3,4,5,6,7,8,9,10]})");
  r.cut = Reply::Cut::reset;
  r.cut_after = 5;
  return r;
}

TEST_F(CloudClient, ResetMidBodyIsResentOnlyForGetAndPut) {
  struct Case {
    std::string method;
    // The service has already received the request when its reply breaks off, so sending it again
    // may carry it out twice. GET and PUT can be repeated without a further effect; a repeated
    // POST could create a second object. DELETE is not resent here either.
    bool resent;
  } const cases[] = {{"GET", true}, {"PUT", true}, {"POST", false}, {"PATCH", false}, {"DELETE", false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.method);
    service.clear_log();
    service.script(c.method, "/v1/probe", reset_mid_body());
    // The second reply is queued just for the methods that are resent. For the others it would
    // stay in the queue and fail the scripts_left check at the end.
    if (c.resent) service.script(c.method, "/v1/probe", Reply::json(200, R"({"ok":true})"));
    std::optional<std::string> body;
    if (c.method != "GET") body = R"({"a":1})";
    auto r = send_any(c.method, "v1/probe", body);
    auto log = service.requests(c.method, "/v1/probe");
    if (c.resent) {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[1].body, log[0].body);  // the copy carries the same bytes
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<CloudError::Unreachable>()) << r.error().text();
      EXPECT_EQ(log.size(), 1u);
    }
  }
  EXPECT_EQ(service.scripts_left(), 0u);
}

TEST_F(CloudClient, ASecondFailureIsNotResentAgain) {
  // Three broken replies are queued and two are used. The spare one shows that the client stops by
  // itself rather than because the service ran out of failures.
  service.script("GET", "/v1/probe", reset_mid_body(), 3);
  auto r = send_any("GET", "v1/probe");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CloudError::Unreachable>());
  EXPECT_EQ(service.requests("GET", "/v1/probe").size(), 2u);
}

TEST_F(CloudClient, ConnectionRefusedIsOneAttemptWithoutTheAddress) {
  // Nothing listens on this port, so the connection is refused. A separate Cloud is needed because
  // the fixture's own one points at the running service.
  auto port = kit::closed_port();
  auto http = cloud::new_client(rt.executor(), FakeService::ca_pem()).value();
  cloud::Cloud refused("https://127.0.0.1:" + std::to_string(port), http, memory);
  auto request = cloud::json_request("GET", cloud::api_url(refused.base(), "v1/me/library"), std::nullopt);
  auto r = run(cloud::send_json<json::Value>(refused, std::move(request)));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<CloudError::Unreachable>());
  auto text = r.error().text();
  EXPECT_NE(text.find("refused"), std::string::npos) << text;
  // The message keeps the cause but leaves out host and port, so a change that passes on the raw
  // transport text with its address fails here.
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::to_string(port)), std::string::npos) << text;
}

TEST_F(CloudClient, ATimeOutIsNotResent) {
  auto quick = other_cloud({.request_timeout = 300ms});
  Reply slow = Reply::json(200, "{}");
  // The reply waits ten times longer than the 300 ms limit, so the timeout strikes before the
  // headers. GET may be resent after other failures, which makes the single logged request proof
  // that the timeout prevents it.
  slow.delay_before_headers = 3s;
  service.script("GET", "/v1/slow", slow);
  auto request = cloud::json_request("GET", cloud::api_url(quick->base(), "v1/slow"), std::nullopt);
  auto r = run(cloud::send_json<json::Value>(*quick, std::move(request)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Corvelle could not be reached (it took too long to answer).");
  EXPECT_EQ(service.requests("GET", "/v1/slow").size(), 1u);
}

TEST_F(CloudClient, RepliesAndTheirReading) {
  // The same empty 204 is a success when any JSON will do and an error when a record is expected,
  // as a record cannot be filled from nothing.
  struct Case {
    std::string name;
    Reply reply;
    bool as_record;  // read as a record (DeviceStartResponse) instead of any JSON
    std::string error;  // empty: success
  };
  Reply no_content;
  no_content.status = 204;
  std::vector<Case> const cases = {
      {"204 dropped", no_content, false, ""},
      {"204 record", no_content, true, "Corvelle answered 204 with something unexpected ("},
      {"200 not json", Reply::text(200, "<html>hi</html>"), false, "Corvelle answered 200 with something unexpected ("},
      {"200 wrong shape", Reply::json(200, R"({"deviceCode":1})"), true,
       "Corvelle answered 200 with something unexpected ("},
      {"500 html", FakeService::html(500, "<html>down</html>"), false, "Corvelle answered 500: <html>down</html>"},
      {"404 service", FakeService::error(404, "not_found", "No such thing."), false, "No such thing."},
      {"429", FakeService::error(429, "rate_limited", "Slow down."), false, "Slow down."},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("POST", "/v1/x", c.reply);
    auto request = cloud::json_request("POST", cloud::api_url(cloud->base(), "v1/x"), std::string("{}"));
    // The two branches return different Result types, so the error is copied out here and checked
    // once for both.
    std::optional<CloudError> error;
    if (c.as_record) {
      auto r = run(cloud::send_json<cloud::DeviceStartResponse>(*cloud, std::move(request)));
      if (!r) error = r.error();
    } else {
      auto r = run(cloud::send_json<json::Value>(*cloud, std::move(request)));
      if (!r) error = r.error();
    }
    if (c.error.empty()) {
      EXPECT_FALSE(error) << error->text();
    } else {
      ASSERT_TRUE(error);
      // rfind with position 0 tests for a prefix. The expected texts that end in "(" are followed
      // by the reader's own detail, which the test leaves open.
      EXPECT_EQ(error->text().rfind(c.error, 0), 0u) << error->text();
    }
  }
}

TEST_F(CloudClient, AuthorisedCallCarriesTheTokenAndOnlyTheHeadersItNeeds) {
  auto pair = store_session();
  auto r = run(cloud::authorized<json::Value>(*cloud, "PUT", "v1/me/push-devices", std::string(R"({"a":1})")));
  ASSERT_TRUE(r) << r.error().text();
  // This path starts with a slash and the one above does not; both reach the service in the same
  // form.
  auto got = run(cloud::get<json::Value>(*cloud, "/v1/me/library"));
  ASSERT_TRUE(got) << got.error().text();

  auto log = service.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + pair.access_token);
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[0].header("user-agent"), "Corvelle-Desktop/0.1.0");
  EXPECT_EQ(log[0].body, R"({"a":1})");
  EXPECT_EQ(log[1].path, "/v1/me/library");
  EXPECT_EQ(log[1].header("authorization"), "Bearer " + pair.access_token);
  EXPECT_FALSE(log[1].header("content-type"));
  EXPECT_TRUE(log[1].body.empty());
}

TEST_F(CloudClient, SignedOutSendsNothing) {
  auto r = run(cloud::get<json::Value>(*cloud, "v1/me/library"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CloudError::SignedOut>());
  EXPECT_EQ(r.error().text(), "Sign in to Corvelle first.");
  // Counts requests at the server itself, whatever their path, so an attempt to refresh a session
  // that does not exist would show up too.
  EXPECT_EQ(service.server().request_count(), 0u);
}

TEST_F(CloudClient, OneRefusedTokenIsForgottenAndTheCallMadeAgain) {
  auto pair = store_session();
  // One refusal is queued, so the second call gets the fake service's normal answer. In between,
  // the client drops the stored token and fetches a new one, seen below as a single refresh and a
  // different Authorization header.
  service.script("GET", "/v1/me/library", FakeService::error(401, "unauthorized", "Sign in again."));
  auto r = run(cloud::get<json::Value>(*cloud, "v1/me/library"));
  ASSERT_TRUE(r) << r.error().text();
  auto calls = service.requests("GET", "/v1/me/library");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("authorization"), "Bearer " + pair.access_token);
  EXPECT_NE(calls[1].header("authorization"), calls[0].header("authorization"));
  EXPECT_EQ(service.requests("POST", "/v1/auth/refresh").size(), 1u);
}

TEST_F(CloudClient, TwoRefusalsEndWithTheSecond) {
  store_session();
  int n = 0;
  // Numbering the refusals shows which one the caller gets. The first leads to a refresh and a
  // second call; the second refusal is returned as it is, which keeps a service that refuses every
  // token from causing an endless loop.
  service.script(
      "GET", "/v1/me/library",
      [&n](kit::RecordedRequest const&) {
        return FakeService::error(401, "unauthorized", "refusal " + std::to_string(++n));
      },
      2);
  auto r = run(cloud::get<json::Value>(*cloud, "v1/me/library"));
  ASSERT_FALSE(r);
  auto error = r.error();
  auto const* api = error.get_if<CloudError::Api>();
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 401);
  EXPECT_EQ(api->message, "refusal 2");
  EXPECT_EQ(service.requests("GET", "/v1/me/library").size(), 2u);
  EXPECT_EQ(service.requests("POST", "/v1/auth/refresh").size(), 1u);  // forgotten once
}

TEST_F(CloudClient, OtherFailuresAreNotTriedAgain) {
  store_session();
  // A 403 refuses the action, not the token, so a new token would not help and the call is made
  // once.
  service.script("GET", "/v1/me/library", FakeService::error(403, "forbidden", "Not yours."));
  auto r = run(cloud::get<json::Value>(*cloud, "v1/me/library"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Not yours.");
  EXPECT_EQ(service.requests("GET", "/v1/me/library").size(), 1u);
}

}  // namespace
