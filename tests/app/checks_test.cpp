// The release and site checks against the kit's HTTPS servers: the answers that count, the ones that are skipped,
// redirects followed under one deadline, and failures of every kind.
#include "kit/http_server.hpp"
#include "kit/test_ca.hpp"
#include "shell/checks.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace corvelle;
using namespace std::chrono_literals;
using kit::Reply;

namespace {

class Checks : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};

  net::HttpClient client(bool trust_test_ca = true) {
    net::ClientOptions o;
    o.connect_timeout = 5s;
    if (trust_test_ca) o.extra_ca_pem = kit::TestCa::instance().ca_pem();
    return net::HttpClient::make(rt.executor(), std::move(o)).value();
  }
  static kit::ServerOptions tls() {
    kit::ServerOptions o;
    o.tls = true;
    return o;
  }
  static url::Url parse(std::string const& s) { return url::parse(s).value(); }
};

TEST_F(Checks, ReleaseRecord) {
  struct Case {
    char const* name;
    std::function<Reply()> reply;
    std::optional<release::Version> minimum;
  };
  Case const cases[] = {
      {"newer minimum", [] { return Reply::json(200, R"({"minimum":"0.2.0","latest":"0.3.1"})"); },
       release::Version{0, 2, 0}},
      {"padded", [] { return Reply::json(200, R"({"minimum":" 0.1.31 "})"); }, release::Version{0, 1, 31}},
      {"leading zeros", [] { return Reply::json(200, R"({"minimum":"00.01.031"})"); }, release::Version{0, 1, 31}},
      {"bad UTF-8 elsewhere", [] { return Reply::text(200, "{\"note\":\"\xff\",\"minimum\":\"1.2.3\"}"); },
       release::Version{1, 2, 3}},
      {"pre-release", [] { return Reply::json(200, R"({"minimum":"0.1.31-rc"})"); }, std::nullopt},
      {"a number", [] { return Reply::json(200, R"({"minimum":1})"); }, std::nullopt},
      {"not JSON", [] { return Reply::text(200, "minimum: 0.2.0"); }, std::nullopt},
      {"an array", [] { return Reply::json(200, R"(["0.2.0"])"); }, std::nullopt},
      {"no minimum", [] { return Reply::json(200, R"({"latest":"0.2.0"})"); }, std::nullopt},
      {"404", [] { return Reply::json(404, R"({"minimum":"0.2.0"})"); }, std::nullopt},
      {"503", [] { return Reply::json(503, R"({"minimum":"0.2.0"})"); }, std::nullopt},
      {"cut body", [] {
         auto r = Reply::json(200, R"({"minimum":"0.2.0"})");
         r.cut = Reply::Cut::close;
         r.cut_after = 5;
         return r;
       }, std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    kit::HttpServer server(tls());
    server.route("GET", "/desktop/latest.json", [&c](kit::RecordedRequest const&) { return c.reply(); });
    auto answer = runtime::block_on(rt, shell::release_check(client(), parse(server.url(""))));
    EXPECT_EQ(answer.minimum, c.minimum);
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST_F(Checks, ReleaseFollowsRedirectsAndGivesUpAfterFourSeconds) {
  kit::HttpServer server(tls());
  server.route("GET", "/desktop/latest.json",
               [](kit::RecordedRequest const&) { return Reply::text(302, "").header("Location", "../moved.json"); });
  server.route("GET", "/moved.json", [](kit::RecordedRequest const&) { return Reply::json(200, R"({"minimum":"0.2.0"})"); });
  auto answer = runtime::block_on(rt, shell::release_check(client(), parse(server.url(""))));
  EXPECT_EQ(answer.minimum, (release::Version{0, 2, 0}));

  // A stall in the body counts against the same 4 s as the headers.
  kit::HttpServer slow(tls());
  slow.route("GET", "/desktop/latest.json", [](kit::RecordedRequest const&) {
    auto r = Reply::json(200, std::string(R"({"minimum":"0.2.0"})") + std::string(200, ' '));
    r.chunk_size = 8;
    r.delay_between_chunks = 1000ms;
    return r;
  });
  auto t0 = std::chrono::steady_clock::now();
  auto stalled = runtime::block_on(rt, shell::release_check(client(), parse(slow.url(""))));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(stalled.minimum.has_value());
  EXPECT_GE(took, 3500ms);
  EXPECT_LT(took, 15s);
}

TEST_F(Checks, Site) {
  struct Case {
    char const* name;
    std::function<Reply(kit::RecordedRequest const&)> reply;
    shell::SiteAnswer answer;
    std::size_t requests;
  };
  using shell::SiteAnswer;
  Case const cases[] = {
      {"200", [](auto const&) { return Reply::text(200, "library"); }, SiteAnswer::Reachable, 1},
      {"404", [](auto const&) { return Reply::text(404, "no"); }, SiteAnswer::Reachable, 1},
      {"401", [](auto const&) { return Reply::text(401, "no"); }, SiteAnswer::Reachable, 1},
      {"503", [](auto const&) { return Reply::text(503, "down"); }, SiteAnswer::Unreachable, 1},
      {"500", [](auto const&) { return Reply::text(500, "broken"); }, SiteAnswer::Unreachable, 1},
      {"body never comes", [](auto const&) {
         auto r = Reply::text(200, std::string(100, 'x'));
         r.chunk_size = 1;
         r.delay_between_chunks = 5000ms;
         return r;
       }, SiteAnswer::Reachable, 1},
      {"redirects to a 200", [](kit::RecordedRequest const& r) {
         if (r.path == "/library") return Reply::text(301, "").header("Location", "/signin?next=%2Flibrary");
         if (r.path == "/signin") return Reply::text(307, "").header("Location", "//" + *r.header("host") + "/x");
         return Reply::text(200, "ok");
       }, SiteAnswer::Reachable, 3},
      {"redirects to a 503", [](kit::RecordedRequest const& r) {
         if (r.path == "/library") return Reply::text(302, "").header("Location", "/down");
         return Reply::text(503, "down");
       }, SiteAnswer::Unreachable, 2},
      {"a loop", [](auto const&) { return Reply::text(302, "").header("Location", "/library"); },
       SiteAnswer::Unreachable, 11},
      {"to ftp", [](auto const&) { return Reply::text(302, "").header("Location", "ftp://127.0.0.1/"); },
       SiteAnswer::Unreachable, 1},
      {"unreadable Location", [](auto const&) { return Reply::text(302, "").header("Location", "https://[::1/"); },
       SiteAnswer::Unreachable, 1},
      {"3xx without Location", [](auto const&) { return Reply::text(304, ""); }, SiteAnswer::Reachable, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    kit::HttpServer server(tls());
    server.fallback(c.reply);
    auto t0 = std::chrono::steady_clock::now();
    auto answer = runtime::block_on(rt, shell::site_check(client(), parse(server.url("/library"))));
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(server.request_count(), c.requests);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  }
}

TEST_F(Checks, SiteTransportFailures) {
  using shell::SiteAnswer;
  // Nothing listens.
  auto closed = parse("https://127.0.0.1:" + std::to_string(kit::closed_port()) + "/library");
  EXPECT_EQ(runtime::block_on(rt, shell::site_check(client(), closed)), SiteAnswer::Unreachable);

  // A certificate from a CA the client does not trust.
  kit::HttpServer server(tls());
  server.fallback([](auto const&) { return Reply::text(200, "ok"); });
  EXPECT_EQ(runtime::block_on(rt, shell::site_check(client(false), parse(server.url("/library")))),
            SiteAnswer::Unreachable);
  EXPECT_EQ(runtime::block_on(rt, shell::site_check(client(true), parse(server.url("/library")))),
            SiteAnswer::Reachable);

  // Headers that never come: the 8 s deadline ends it.
  kit::HttpServer stalled(tls());
  stalled.fallback([](auto const&) {
    auto r = Reply::text(200, "late");
    r.delay_before_headers = 30s;
    return r;
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime::block_on(rt, shell::site_check(client(), parse(stalled.url("/library")))),
            SiteAnswer::Unreachable);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 20s);
}

}  // namespace
