// Outside connections through real proxies, with the proxy set the way a user sets it (https_proxy and
// friends in the environment, read by GIO's default resolver). The fake service, the download host and soketi
// live in the far namespace of a kit::FarSubnet, on loopback addresses that only that side reaches: their
// names resolve (this process's own hosts file) to addresses at which nothing listens on this side, so a
// connection that does not go through the proxy fails. tinyproxy (HTTP CONNECT) and microsocks (SOCKS5) listen
// at the far end of the link. Fake Tarvels stay on this side, where only a direct connection reaches them.
#include "agent/agent.hpp"
#include "cloud/operations.hpp"
#include "cloud/redirect.hpp"
#include "cloud/session.hpp"
#include "util/clock.hpp"
#include "json/record.hpp"
#include "kit/desktop/seal.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_service.hpp"
#include "kit/fake_tarvel.hpp"
#include "kit/far_subnet.hpp"
#include "kit/game_claim.hpp"
#include "kit/minisign_tool.hpp"
#include "kit/multipart_digest.hpp"
#include "kit/proxies.hpp"
#include "kit/recording_host.hpp"
#include "kit/soketi.hpp"
#include "kit/test_ca.hpp"
#include "kit/test_core.hpp"
#include "kit/update_feed.hpp"
#include "net/system_proxy.hpp"
#include "pipeline/install.hpp"
#include "realtime/channel.hpp"
#include "tarvel/known.hpp"
#include "update/updater.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace corvelle {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr char far_host[] = "10.77.0.2";  // where the proxies listen
constexpr char api_name[] = "api.corvelle.test";
constexpr char api_address[] = "127.77.0.10";
constexpr char files_name[] = "files.corvelle.test";
constexpr char files_address[] = "127.77.0.11";
constexpr char realtime_name[] = "realtime.corvelle.test";
constexpr char realtime_address[] = "127.77.0.12";

const std::string app_id = "01HAPP0000000000000000000A";
const std::string build_id = "01HBUILD000000000000000001";

// The subnet and the hosts file, made once per process.
struct Net {
  Net() {
    far.add_address(far_host);
    kit::use_hosts(std::string("127.0.0.1\tlocalhost\n") + api_address + "\t" + api_name + "\n" + files_address +
                   "\t" + files_name + "\n" + realtime_address + "\t" + realtime_name + "\n");
  }
  kit::FarSubnet far;
};

std::unique_ptr<Net> the_net;

Net& net() {
  if (!the_net) the_net = std::make_unique<Net>();
  return *the_net;
}

class NetEnd : public testing::Environment {
  void TearDown() override { the_net.reset(); }
};
testing::Environment* const net_end = testing::AddGlobalTestEnvironment(new NetEnd);

// Makes `make()` on the far side.
template <class F>
auto far(F&& make) {
  return net().far.run_far(std::forward<F>(make));
}

constexpr std::array<char const*, 8> proxy_variables{"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                                     "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

// The environment's proxy settings for one test; all cleared before and after.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(std::vector<std::pair<std::string, std::string>> const& vars) {
    clear();
    for (auto const& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() { clear(); }

 private:
  static void clear() {
    for (auto const* name : proxy_variables) ::unsetenv(name);
  }
};

std::unique_ptr<kit::Tinyproxy> start_tinyproxy(std::optional<kit::Credentials> auth = std::nullopt) {
  return far([&] {
    auto p = std::make_unique<kit::Tinyproxy>(
        kit::TinyproxyOptions{.address = far_host, .allow = {kit::FarSubnet::near_address}, .basic_auth = auth});
    if (auto why = p->start()) throw std::runtime_error(*why);
    return p;
  });
}

std::unique_ptr<kit::Microsocks> start_microsocks(std::optional<kit::Credentials> login = std::nullopt) {
  return far([&] {
    auto p = std::make_unique<kit::Microsocks>(kit::MicrosocksOptions{.address = far_host, .login = login});
    if (auto why = p->start()) throw std::runtime_error(*why);
    return p;
  });
}

// One computer (a Core with its service client and a paired fake Tarvel on this side) and the far side's
// service and download host, all fresh for the test.
struct Scene {
  Scene()
      : service(far([] {
          return std::make_unique<kit::FakeService>(
              kit::FakeServiceOptions{.address = api_address, .cert_names = {api_name}});
        })),
        files(far([] {
          return std::make_unique<kit::HttpServer>(
              kit::ServerOptions{.address = files_address, .tls = true, .cert_names = {files_name}});
        })),
        t(core_options()) {}

  ~Scene() {
    t.rt().stop();
    far([&] {
      files.reset();
      service.reset();
      return 0;
    });
  }

  std::string service_base() const { return "https://" + std::string(api_name) + ":" + port_of(service->base()); }
  std::string files_origin() const { return "https://" + std::string(files_name) + ":" + port_of(files->url("/")); }
  cloud::Cloud& cloud() { return *t.core().cloud; }

  template <class T>
  T run(runtime::Task<T> task) {
    return t.run(std::move(task));
  }

  void sign_in() {
    auto pair = service->issue_session();
    EXPECT_TRUE(t.secrets().set("session", json::write(cloud::StoredSession::from(pair))));
    EXPECT_TRUE(t.secrets().set("session-access", json::write(cloud::AccessToken::from(pair))));
  }

  // A fake Tarvel on this side, remembered and paired; gives its fingerprint.
  std::string pair_tarvel() {
    tarvel = std::make_unique<kit::FakeTarvel>();
    tarvel->list_after_upload(R"({"id":"a1","packageName":"com.example.game","versionCode":7})", 0);
    auto fp = tarvel::TarvelInfo{{}, "Tarvel One", "Living room", {}}.fingerprint().value();
    EXPECT_TRUE(tarvel::known::KnownTarvels::save(
        t.core().known_path, {{fp, "Living room", "Tarvel One", "TarvelOS 3.1", tarvel->address(), 1, "01HTARVEL1"}}));
    EXPECT_TRUE(t.secrets().set("tarvel-token." + fp, tarvel->token()));
    return fp;
  }

  // Claims a job for the build (whose bytes the download gives) and runs the install; gives the outcome's text.
  std::string install(std::string const& fingerprint, std::string const& bytes) {
    std::string job_id = "01HJOB" + std::to_string(++jobs) + std::string(19, '0');
    service->put_job(bj::object{{"id", job_id}, {"tarvelId", "01HTARVEL1"}, {"appId", app_id}, {"buildId", build_id},
                                {"status", "queued"}},
                     kit::game_claim(fingerprint, app_id, build_id, bytes.size(), kit::sha256_hex(bytes)));
    auto claimed = run(cloud::claim_job(cloud(), job_id));
    if (!claimed) return "claim failed: " + claimed.error().text();
    auto reporter = std::make_shared<core::JobReporter>(host);
    pipeline::PipelineInputs in{t.core_ptr(), *claimed, fingerprint, std::make_shared<core::JobCancel>(), reporter};
    auto outcome = run(pipeline::run_install_pipeline(std::move(in)));
    if (outcome.get_if<core::PipelineOutcome::Installed>()) return "installed";
    if (auto const* f = outcome.get_if<core::PipelineOutcome::Failed>()) return "failed: " + f->failure.message;
    return "another outcome";
  }

  // The service's GET of the build answers with a redirect to `location`.
  void redirect_build(unsigned status, std::string location) {
    service->script("GET", "/v1/builds/" + build_id + "/download",
                    kit::Reply::text(status, "", "text/plain").header("Location", std::move(location)));
  }

  // Service calls as the page's library read makes them: "ok" or the failure's text.
  std::string library_call() {
    auto r = run(cloud::library(cloud()));
    return r ? "ok" : r.error().text();
  }

  std::unique_ptr<kit::FakeService> service;
  std::unique_ptr<kit::HttpServer> files;
  kit::TestCore t;
  std::shared_ptr<kit::RecordingHost> host = kit::RecordingHost::make();
  std::unique_ptr<kit::FakeTarvel> tarvel;
  int jobs = 0;

 private:
  static std::string port_of(std::string const& url) {
    auto colon = url.rfind(':');
    return url.substr(colon + 1, url.find('/', colon) - colon - 1);
  }

  kit::TestCoreOptions core_options() {
    kit::TestCoreOptions o;
    o.timings.app_list_poll_interval = 50ms;
    o.timings.app_list_wait = 2s;
    o.make_cloud = [this](runtime::Executor ex, store::SecretStoreHandle secrets) {
      auto http = cloud::new_client(std::move(ex), kit::TestCa::instance().ca_pem()).value();
      return std::make_shared<cloud::Cloud>(service_base(), std::move(http), std::move(secrets));
    };
    return o;
  }
};

enum class Kind { http, socks5 };

// Whatever the kind of proxy: a sign-in, service calls, an install whose build comes from the download host,
// and an update check all go through it; the Tarvel is reached directly.
class ThroughAProxy : public ::testing::TestWithParam<Kind> {};

TEST_P(ThroughAProxy, SignInServiceCallsInstallAndUpdateCheck) {
  std::unique_ptr<kit::Tinyproxy> http;
  std::unique_ptr<kit::Microsocks> socks;
  std::string url;
  if (GetParam() == Kind::http) {
    http = start_tinyproxy();
    url = http->url();
  } else {
    socks = start_microsocks();
    url = socks->url();
  }
  // http_proxy and all_proxy too: the Tarvel client must not take them.
  ProxyEnvironment env({{"https_proxy", url}, {"http_proxy", url}, {"all_proxy", url}});
  Scene s;

  auto start = s.run(cloud::start_device_sign_in(s.cloud()));
  ASSERT_TRUE(start) << start.error().text();
  auto outcome = s.run(cloud::poll_device_sign_in(s.cloud(), cloud::device_poll_plan(*start, core::now_unix_ms())));
  ASSERT_EQ(outcome.kind, cloud::SignInOutcome::Kind::signed_in) << (outcome.error ? outcome.error->text() : "");
  EXPECT_EQ(s.library_call(), "ok");

  auto fp = s.pair_tarvel();
  std::string bytes = kit::generated_bytes(0, 300000);
  s.files->route("GET", "/builds/1", [bytes](kit::RecordedRequest const&) {
    return kit::Reply::text(200, bytes, "application/octet-stream");
  });
  s.redirect_build(302, s.files_origin() + "/builds/1");
  EXPECT_EQ(s.install(fp, bytes), "installed");
  EXPECT_EQ(s.tarvel->uploads().size(), 1u);

  kit::MinisignKey key;
  kit::UpdateFeed feed(*s.files, key, s.files_origin());
  feed.publish({.version = "0.1.32", .bytes = "#!/bin/sh\nexit 0\n"});
  update::UpdaterSettings settings;
  settings.download_base = s.files_origin();
  settings.public_key = key.public_key_base64();
  settings.current_version = "0.1.31";
  settings.installed = s.t.root() / "corvelle";
  settings.extra_ca_pem = kit::TestCa::instance().ca_pem();
  settings.proxy = net::system_proxy_resolver();
  auto updater = update::Updater::make(s.t.rt().executor(), settings);
  ASSERT_TRUE(updater) << updater.error();
  auto offer = s.run(updater->check());
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "0.1.32");

  if (http) {
    // Every tunnel went to the far side's hosts by name; none to the Tarvel.
    auto targets = http->connects();
    EXPECT_FALSE(targets.empty());
    for (auto const& target : targets) {
      bool named =
          target.rfind(std::string(api_name) + ":", 0) == 0 || target.rfind(std::string(files_name) + ":", 0) == 0;
      EXPECT_TRUE(named) << target;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThroughAProxy, ::testing::Values(Kind::http, Kind::socks5),
                         [](auto const& info) { return info.param == Kind::http ? "http" : "socks5"; });

// The realtime channel subscribes through the proxy (wss to soketi, its authorisation from the service).
class RealtimeThroughAProxy : public ::testing::TestWithParam<Kind> {};

TEST_P(RealtimeThroughAProxy, GoesLive) {
  std::unique_ptr<kit::Tinyproxy> http;
  std::unique_ptr<kit::Microsocks> socks;
  std::string url;
  if (GetParam() == Kind::http) {
    http = start_tinyproxy();
    url = http->url();
  } else {
    socks = start_microsocks();
    url = socks->url();
  }
  ProxyEnvironment env({{"https_proxy", url}});
  kit::SoketiOptions so{.tls = true, .address = realtime_address, .name = realtime_name};
  auto soketi = far([&] { return std::make_unique<kit::Soketi>(so); });
  auto why = far([&] { return soketi->start(); });
  if (why) {
    if (std::getenv("CORVELLE_REQUIRE_SOKETI")) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  Scene s;
  s.sign_in();
  s.service->sign_realtime(so.key, so.secret);
  s.service->set_library(
      bj::object{{"teams", bj::array{}}, {"realtime", bj::object{{"key", so.key}, {"wsUrl", soketi->ws_url()}}}});

  agent::AgentConfig c;
  c.app_version = "1.4.0";
  c.update_watch_path = s.t.data_dir() / "update-watch.json";
  c.core = s.t.core_ptr();
  c.host = s.host;
  c.executor = s.t.rt().executor();
  auto agent = agent::Agent::make(std::move(c));
  realtime::ConnectionSettings settings;
  settings.timings.close_limit = 500ms;
  settings.extra_anchor_pem = kit::TestCa::instance().ca_pem();
  std::weak_ptr<agent::Agent> weak = agent;
  auto task = boost::asio::co_spawn(
      runtime::task_executor(s.t.rt().executor()),
      realtime::run_realtime("1.4.0", 100ms, s.t.core_ptr(), s.host, agent->realtime, weak, settings),
      boost::asio::use_future);
  EXPECT_TRUE(kit::eventually([&] { return agent->realtime->live.load(); }, 20s)) << [&] {
    std::string out;
    for (auto const& l : s.host->logs()) out += l + "\n";
    return out;
  }();
  if (http) {
    auto targets = http->connects();
    std::string soketi_at = std::string(realtime_name) + ":" + std::to_string(soketi->port());
    EXPECT_NE(std::find(targets.begin(), targets.end(), soketi_at), targets.end());
  }
  // The task ends with the agent, once the connection ends.
  agent.reset();
  soketi->stop();
  EXPECT_EQ(task.wait_for(15s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealtimeThroughAProxy, ::testing::Values(Kind::http, Kind::socks5),
                         [](auto const& info) { return info.param == Kind::http ? "http" : "socks5"; });

// Proxies that ask for a sign-in, refuse it, are down or cannot be used: the service call fails at once with
// the usual text and the proxy named as the cause, never its password; no_proxy naming the service sends the
// call past the proxy (where nothing answers on this side).
TEST(ProxyFailures, TextsNameTheProxyAndNeverItsPassword) {
  kit::Credentials const right{"alice", "s3cret-pw"};
  kit::Credentials const wrong{"alice", "not-it-pw"};
  auto http = start_tinyproxy(right);
  auto socks = start_microsocks(right);
  auto open_http = start_tinyproxy();
  std::uint16_t down = far([] { return kit::free_port(far_host); });
  std::string const http_at = std::string(far_host) + ":" + std::to_string(http->port());
  std::string const socks_at = std::string(far_host) + ":" + std::to_string(socks->port());
  std::string const down_at = std::string(far_host) + ":" + std::to_string(down);
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string expected;
  };
  std::vector<Row> rows{
      {"http, no sign-in given", {{"https_proxy", http->url()}},
       "Corvelle could not be reached (the proxy " + http_at +
           " refused the connection (HTTP 407 Proxy Authentication Required))."},
      {"http, wrong password", {{"https_proxy", http->url(wrong)}},
       "Corvelle could not be reached (the proxy " + http_at + " refused the connection (HTTP 401 Unauthorized))."},
      {"http, signed in", {{"https_proxy", http->url(right)}}, "ok"},
      {"socks5, no sign-in given", {{"https_proxy", socks->url()}},
       "Corvelle could not be reached (the proxy " + socks_at + " asks for a sign-in this program cannot give)."},
      {"socks5, wrong password", {{"https_proxy", socks->url(wrong)}},
       "Corvelle could not be reached (the proxy " + socks_at + " refused the user name and password)."},
      {"socks5, signed in", {{"https_proxy", socks->url(right)}}, "ok"},
      {"http proxy down", {{"https_proxy", "http://" + down_at}},
       "Corvelle could not be reached (the proxy " + down_at + " could not be reached (connection refused))."},
      {"socks5 proxy down", {{"https_proxy", "socks5://" + down_at}},
       "Corvelle could not be reached (the proxy " + down_at + " could not be reached (connection refused))."},
      {"socks4 proxy", {{"https_proxy", "socks4://" + down_at}},
       "Corvelle could not be reached (the proxy " + down_at + " uses socks4, which this program cannot use)."},
      {"no_proxy names the service", {{"https_proxy", open_http->url()}, {"no_proxy", api_name}},
       "Corvelle could not be reached (connection refused)."},
  };
  for (auto const& row : rows) {
    ProxyEnvironment env(row.env);
    Scene s;
    s.sign_in();
    auto started = std::chrono::steady_clock::now();
    std::string text = s.library_call();
    EXPECT_EQ(text, row.expected) << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << row.name;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << row.name;
    EXPECT_EQ(text.find("not-it"), std::string::npos) << row.name;
  }
  EXPECT_TRUE(open_http->connects().empty());
}

// Each request asks anew, and an idle connection serves only requests that would go the same way: a changed
// setting is followed by the very next request.
TEST(ProxyFailures, EveryRequestFollowsTheSettingOfItsMoment) {
  auto http = start_tinyproxy();
  auto socks = start_microsocks();
  Scene s;
  s.sign_in();
  std::vector<std::pair<std::string, std::string>> steps{
      {http->url(), "ok"}, {socks->url(), "ok"}, {"", "Corvelle could not be reached (connection refused)."},
      {http->url(), "ok"}};
  for (auto const& [proxy, expected] : steps) {
    std::vector<std::pair<std::string, std::string>> vars;
    if (!proxy.empty()) vars.emplace_back("https_proxy", proxy);
    ProxyEnvironment env(vars);
    EXPECT_EQ(s.library_call(), expected) << (proxy.empty() ? "direct" : proxy);
  }
}

// The Tarvel client never asks the proxy rule: a Tarvel on this side answers with every proxy variable set to
// a proxy that would send its requests elsewhere.
TEST(ProxyFailures, TheTarvelClientGoesDirect) {
  auto http = start_tinyproxy();
  ProxyEnvironment env({{"http_proxy", http->url()}, {"all_proxy", http->url()}, {"https_proxy", http->url()}});
  Scene s;
  s.pair_tarvel();
  auto address = tarvel::TarvelAddress::parse(s.tarvel->address());
  ASSERT_TRUE(address);
  auto probed = s.run(tarvel::api::probe(*address, 4s, s.t.core().lan_client, tarvel::DiscoverySource::typed));
  EXPECT_TRUE(probed) << tarvel::api::probe_error(probed.error(), *address).message;
  EXPECT_TRUE(http->connects().empty());
}

// Build downloads follow the service's redirects to the download host: the token goes only to the service.
TEST(DownloadRedirects, FollowedToHttpsAndTheTokenStaysWithTheService) {
  auto http = start_tinyproxy();
  ProxyEnvironment env({{"https_proxy", http->url()}});
  std::string const bytes = kit::generated_bytes(7, 200000);
  struct Row {
    std::string name;
    std::function<void(Scene&)> arrange;
    std::string outcome;
    std::size_t service_gets, files_gets;
  };
  auto serve = [bytes](Scene& s, std::string path) {
    s.files->route("GET", path, [bytes](kit::RecordedRequest const&) {
      return kit::Reply::text(200, bytes, "application/octet-stream");
    });
  };
  // The download host redirects /hop/k to /hop/k+1 until `last`, which has the build.
  auto hops = [bytes](Scene& s, int last) {
    s.files->route("GET", "/hop/*", [bytes, last](kit::RecordedRequest const& r) {
      int k = std::stoi(r.path.substr(5));
      if (k >= last) return kit::Reply::text(200, bytes, "application/octet-stream");
      return kit::Reply::text(302, "").header("Location", "/hop/" + std::to_string(k + 1));
    });
  };
  std::vector<Row> rows{
      {"302", [&](Scene& s) { serve(s, "/b"); s.redirect_build(302, s.files_origin() + "/b"); }, "installed", 1, 1},
      {"307", [&](Scene& s) { serve(s, "/b"); s.redirect_build(307, s.files_origin() + "/b"); }, "installed", 1, 1},
      {"a chain of 3, the first at the service",
       [&](Scene& s) {
         s.redirect_build(302, "/v1/builds/" + build_id + "/mirror");
         s.service->script("GET", "/v1/builds/" + build_id + "/mirror",
                           kit::Reply::text(307, "").header("Location", s.files_origin() + "/a"));
         s.files->route("GET", "/a", [](kit::RecordedRequest const&) {
           return kit::Reply::text(301, "").header("Location", "/b");
         });
         serve(s, "/b");
       },
       "installed", 2, 2},
      {"10 redirects",
       [&](Scene& s) { hops(s, 10); s.redirect_build(302, s.files_origin() + "/hop/1"); }, "installed", 1, 10},
      {"a loop of 11",
       [&](Scene& s) { hops(s, 1000); s.redirect_build(302, s.files_origin() + "/hop/1"); },
       "failed: The download did not start (the service redirected the download more than 10 times).", 1, 10},
      {"an http target",
       [&](Scene& s) { serve(s, "/b"); s.redirect_build(302, "http://" + std::string(files_name) + "/b"); },
       "failed: The download did not start (the service redirected the download to an address that is not https).",
       1, 0},
  };
  for (auto const& row : rows) {
    Scene s;
    s.sign_in();
    auto fp = s.pair_tarvel();
    row.arrange(s);
    EXPECT_EQ(s.install(fp, bytes), row.outcome) << row.name;
    auto service_gets = s.service->requests("GET", "/v1/builds/*");
    EXPECT_EQ(service_gets.size(), row.service_gets) << row.name;
    for (auto const& r : service_gets)
      EXPECT_EQ(r.header("authorization").value_or("").rfind("Bearer ", 0), 0u) << row.name << " " << r.path;
    auto files_gets = s.files->requests();
    EXPECT_EQ(files_gets.size(), row.files_gets) << row.name;
    for (auto const& r : files_gets) EXPECT_FALSE(r.header("authorization")) << row.name << " " << r.path;
  }
}

}  // namespace
}  // namespace corvelle
