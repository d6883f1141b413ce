// The real program behind a proxy, set the way a GNOME user sets it (org.gnome.system.proxy, manual, through
// `gsettings`): the store, the download host and the service live in the far namespace of a kit::FarSubnet,
// where only tinyproxy reaches them, so the storefront shows, the sign-in completes and a game installs only if
// the web view and every connection of the program go through the proxy. The Tarvel, also on the far side,
// is reached directly across the link.
#include "e2e/app_state.hpp"
#include "kit/desktop/desktop.hpp"
#include "kit/fake_tarvel.hpp"
#include "kit/far_subnet.hpp"
#include "kit/proxies.hpp"
#include "tarvel/api.hpp"
#include "tarvel/known.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>

namespace corvelle::kit {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr char proxy_host[] = "10.77.0.2";
constexpr char tarvel_host[] = "10.77.0.5";
constexpr char tarvel_id[] = "01HTARVE1NE000000000000AAB";
constexpr char game_id[] = "01HGAME0000000000000000AB1";
constexpr char build_id[] = "01HBU11D000000000000000AB1";
constexpr char job_id[] = "01HJ0B00000000000000000AB1";
constexpr char tarvel_token[] = "tarvel-token-77c1e04b9a";
constexpr char package[] = "com.example.moss";

TEST(ProxyE2e, StorefrontSignInAndInstallThroughGnomesProxySettings) {
  FarSubnet far;
  Desktop desk;
  far.add_address(proxy_host);
  far.add_address(tarvel_host);
  // Every test host moves to the far side: at their addresses on this side nothing answers any more.
  far.run_far([&] {
    for (auto h : {TestHost::store, TestHost::other, TestHost::download}) desk.bring_up(h);
    desk.service();
    return 0;
  });
  auto proxy = far.run_far([] {
    TinyproxyOptions o{.address = proxy_host, .allow = {FarSubnet::near_address}, .basic_auth = std::nullopt};
    auto p = std::make_unique<Tinyproxy>(o);
    if (auto why = p->start()) throw std::runtime_error(*why);
    return p;
  });
  auto tarvel = far.run_far([] {
    FakeTarvelOptions o;
    o.host = tarvel_host;
    o.token = tarvel_token;
    return std::make_unique<FakeTarvel>(o);
  });
  tarvel->list_after_upload(R"({"id":"moss.1","packageName":"com.example.moss","versionCode":7})", 0);
  desk.add_secret(tarvel_token);

  // Paired with the Tarvel: its record and token where the app keeps them.
  auto fingerprint = tarvel::TarvelInfo{{}, "Tarvel One", "Living room", {}}.fingerprint().value();
  tarvel::known::KnownTarvel record{fingerprint, "Living room", "Tarvel One", "TarvelOS 3.1",
                                    std::string(tarvel_host) + ":8843", 1, tarvel_id};
  ASSERT_TRUE(tarvel::known::KnownTarvels::save(desk.data_home() / "app.corvelle.desktop" / "tarvels.json", {record}));
  ASSERT_TRUE(app_keychain().set("tarvel-token." + fingerprint, tarvel_token));

  // The service's side of the install; its download answers with a redirect to the download host.
  auto& service = desk.service();
  service.set_tarvel(fingerprint, bj::object{{"id", tarvel_id}, {"fingerprint", fingerprint}, {"name", "Living room"}});
  std::uint64_t const size = 2u << 20;
  std::string const sha = service.set_generated_build(build_id, size);
  desk.download().put(std::string("/builds/") + build_id, Reply::generated(size));
  service.script("GET", std::string("/v1/builds/") + build_id + "/download",
                 Reply::text(302, "").header("Location", desk.origin(TestHost::download) + "/builds/" + build_id));
  bj::object job{{"id", job_id}, {"tarvelId", tarvel_id}, {"appId", game_id}, {"buildId", build_id},
                 {"status", "queued"}, {"kind", "install"}};
  bj::object claim{{"tarvelFingerprint", fingerprint},
                   {"app", bj::object{{"id", game_id}, {"slug", "moss"}, {"name", "Moss"}, {"platform", "android"},
                                      {"packageName", package}}},
                   {"build", bj::object{{"id", build_id}, {"versionName", "1.0"}, {"versionCode", 7},
                                        {"size", size}, {"sha256", sha}}}};
  service.script("POST", "/v1/me/tarvel-jobs", Handler([&service, job, claim](RecordedRequest const&) {
                   service.put_job(job, claim);
                   return Reply::json(201, bj::serialize(job));
                 }),
                 0);

  // GNOME's proxy settings, as the user sets them; the program and its web view read them from this home.
  std::vector<std::string> const gnome = {"GSETTINGS_BACKEND=keyfile", "XDG_CURRENT_DESKTOP=GNOME"};
  std::vector<std::vector<std::string>> settings{
      {"gsettings", "set", "org.gnome.system.proxy", "mode", "manual"},
      {"gsettings", "set", "org.gnome.system.proxy.https", "host", proxy_host},
      {"gsettings", "set", "org.gnome.system.proxy.https", "port", std::to_string(proxy->port())},
      {"gsettings", "set", "org.gnome.system.proxy.http", "host", proxy_host},
      {"gsettings", "set", "org.gnome.system.proxy.http", "port", std::to_string(proxy->port())},
  };
  for (auto const& argv : settings) {
    auto& set = desk.start(argv, gnome);
    ASSERT_EQ(set.wait_exit(20s), 0) << set.output();
  }

  auto& app = desk.start({CORVELLE_EXE_CORVELLE_E2E}, gnome);
  ASSERT_TRUE(desk.puppet().wait_mark("painted", 60s)) << app.output() << app_log(desk);

  auto started = desk.puppet().invoke("cv_session_start", bj::parse(R"({"openBrowser":false})"));
  ASSERT_TRUE(started.resolved()) << started.describe();
  auto signed_in = desk.puppet().wait_event(
      "cv:session", [](auto const& e) { return e.payload.at("status") == "signed_in"; }, 30s);
  ASSERT_TRUE(signed_in) << app_log(desk);

  bj::value install_args = bj::object{{"tarvelId", tarvel_id}, {"appId", game_id}};
  auto installed = desk.puppet().invoke("cv_install", install_args, 60s);
  ASSERT_TRUE(installed.resolved()) << installed.describe();
  auto done = desk.puppet().wait_event(
      "cv:job", [](auto const& e) { return e.payload.at("step") == "done"; }, 60s);
  ASSERT_TRUE(done) << app_log(desk);
  EXPECT_EQ(done->payload.at("job").at("status"), "installed") << done->payload;
  auto files = tarvel->uploaded_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sha256, sha);

  // The build came from the download host, without the service's token.
  auto downloads = desk.download().requests(std::string("/builds/") + build_id);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_FALSE(downloads[0].header("authorization"));
  // The web view and the program went through the proxy to each host by name.
  auto targets = proxy->connects();
  for (auto h : {TestHost::store, TestHost::api, TestHost::download}) {
    std::string target = Desktop::host_name(h) + ":443";
    EXPECT_NE(std::find(targets.begin(), targets.end(), target), targets.end()) << target;
  }

  app.stop(10s);
  far.run_far([&] {
    tarvel.reset();
    return 0;
  });
}

}  // namespace
}  // namespace corvelle::kit
