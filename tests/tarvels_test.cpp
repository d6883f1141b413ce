// The core's operations on a Tarvel and the library: the sync request, reading and syncing a Tarvel's
// games against the fake service, identifying a typed address, remembering a paired Tarvel, the list.
#include "core/tarvels.hpp"
#include "json/record.hpp"
#include "kit/fake_service.hpp"
#include "kit/fake_tarvel.hpp"
#include "kit/test_core.hpp"
#include "tarvel/known.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include "cloud/records_session.hpp"

namespace known = corvelle::tarvel::known;
namespace kit = corvelle::kit;
namespace core = corvelle::core;
namespace cloud = corvelle::cloud;
using corvelle::tarvel::TarvelApp;
using corvelle::tarvel::TarvelInfo;

namespace {

// The result is unwrapped on the spot, so the JSON passed in has to read as a whole Library.
cloud::Library library(std::string const& json) { return corvelle::json::read<cloud::Library>(json).value(); }

// The app's own id is its package name, or "x" without one. It never equals a library id such as
// "A", so a match in the tests below has to come from the package name.
TarvelApp app(std::optional<std::string> package, std::optional<std::int64_t> code, std::optional<std::string> name) {
  TarvelApp a;
  a.package_name = std::move(package);
  a.id = a.package_name.value_or("x");
  a.version_code = code;
  a.version_name = std::move(name);
  return a;
}

TEST(Tarvels, SyncedAppsInLibraryOrder) {
  // "A" is listed in both teams with different packages, one package is padded with spaces, and
  // "Com.C" differs from the Tarvel's "com.c" only by case.
  auto lib = library(R"({"teams":[
    {"apps":[{"id":"A","platform":"android","packageName":" com.a "},{"id":"B","platform":"android","packageName":"com.b"}]},
    {"apps":[{"id":"A","platform":"android","packageName":"com.other"},{"id":"C","platform":"android","packageName":"Com.C"}]}]})");
  // Deliberately not in library order, and with com.a twice: the first has no version code and an
  // empty version name, the second has both.
  std::vector<TarvelApp> apps = {app("com.b", 7, " 1.2 "), app("com.a", std::nullopt, ""), app("com.a", 9, "dup"),
                                 app("com.c", 1, "1")};
  auto synced = core::synced_apps(apps, lib);
  // A leads because the library does, though the Tarvel reported com.b first. A's values come from
  // the first com.a, its empty name turned into no value, so 9 and "dup" are dropped. " 1.2 " is
  // trimmed, and C is absent because package names compare by case.
  EXPECT_EQ(synced, (std::vector<core::SyncedApp>{{"A", std::nullopt, std::nullopt}, {"B", 7, "1.2"}}));
  ASSERT_TRUE(core::find_app(lib, "A"));
  // The first listing of a repeated id wins, and its package name comes back untrimmed: the spaces
  // are ignored only while matching.
  EXPECT_EQ(core::find_app(lib, "A")->package_name, " com.a ");
  // Four listings with A repeated leave A, B and C.
  EXPECT_EQ(core::distinct_in_order(lib).size(), 3u);
}

TEST(Tarvels, SyncRequest) {
  std::string long_name(130, 'n');
  auto r = core::sync_request(TarvelInfo{{}, "M", long_name, "  os  "}, {{"A", 3, "v"}});
  EXPECT_EQ(r.name, std::string(120, 'n'));
  // Putting "M|" and the name in the model field, and the os in the name field, joins to the same
  // text as the real fields, as long as an absent part adds no separator.
  auto hash = TarvelInfo{{}, "M|" + long_name, "  os  ", {}}.fingerprint();  // the hash of model|name|os, uncut
  EXPECT_EQ(r.tarvel_info_hash, hash);
  // Compared as exact text, so key order counts. The os is sent trimmed although the hash was
  // taken over its spaces.
  EXPECT_EQ(core::write_sync_request(r), R"({"name":")" + std::string(120, 'n') + R"(","model":"M","os":"os","tarvelInfoHash":")" +
                                             *hash + R"(","apps":[{"appId":"A","versionCode":3,"versionName":"v"}]})");

  // With nothing known the name falls back to "Tarvel", and the other absent values are written as
  // null, not left out.
  auto bare = core::sync_request(TarvelInfo{}, {{"A", std::nullopt, std::nullopt}});
  EXPECT_EQ(core::write_sync_request(bare),
            R"({"name":"Tarvel","model":null,"os":null,"tarvelInfoHash":null,"apps":[{"appId":"A","versionCode":null,"versionName":null}]})");
  // A name of spaces counts as missing, so the trimmed model takes its place.
  EXPECT_EQ(core::sync_request(TarvelInfo{{}, " Box ", "  ", {}}, {}).name, "Box");
}

// Member order matters: the cloud built for t refers to service, so service is declared first and
// destroyed after t.
struct TarvelsTest : ::testing::Test {
  kit::FakeService service;
  kit::TestCoreOptions with_service() {
    kit::TestCoreOptions o;
    o.make_cloud = [this](corvelle::runtime::Executor ex, corvelle::store::SecretStoreHandle s) {
      return kit::make_cloud(ex, service, std::move(s));
    };
    return o;
  }
  kit::TestCore t{with_service()};
  kit::FakeTarvel tarvel;
  // Has to be built from the model and name the fake Tarvel reports, since the test compares it
  // with the identified fingerprint.
  std::string fp = TarvelInfo{{}, "Tarvel One", "Living room", {}}.fingerprint().value();

  // Both records come from one issued pair, so the session and its access token belong together.
  void sign_in() {
    auto pair = service.issue_session();
    ASSERT_TRUE(t.secrets().set("session", corvelle::json::write(cloud::StoredSession::from(pair))));
    ASSERT_TRUE(t.secrets().set("session-access", corvelle::json::write(cloud::AccessToken::from(pair))));
  }
};

// Pairing's last step: remembered, then its games are read and synced; the service's id is stored.
TEST_F(TarvelsTest, IdentifyRememberAndSync) {
  auto id = t.run(core::identify_tarvel(t.core(), tarvel.address()));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->fingerprint, fp);
  // The calls below are handed the fingerprint, not the token, so the token is stored under that
  // fingerprint first.
  ASSERT_TRUE(t.secrets().set("tarvel-token." + fp, tarvel.token()));

  // Nobody signed in: the Tarvel is remembered all the same, with the failure beside it.
  kit::TestCore nobody(with_service());
  auto signed_out = nobody.run(core::remember_tarvel(nobody.core(), fp, id->probe));
  ASSERT_TRUE(signed_out) << signed_out.error();
  EXPECT_EQ(signed_out->apps_error, core::CoreError::make(core::codes::signed_out, "Sign in to Corvelle first."));
  EXPECT_TRUE(signed_out->entry.here.paired && signed_out->entry.here.reachable);
  EXPECT_EQ(signed_out->entry.name, "Living room");

  // Read back from disk, which shows the entry was saved despite the failed sync.
  EXPECT_EQ(known::KnownTarvels::load(nobody.core().known_path).at(0).name, "Living room");

  // Signing in has to wait until the signed-out case above has run.
  sign_in();
  // The library knows the game as 01HAPP and the Tarvel knows it as a1; only the package name
  // com.example.a links them.
  service.set_library(boost::json::parse(
      R"({"teams":[{"apps":[{"id":"01HAPP","platform":"android","packageName":"com.example.a"}]}]})"));
  tarvel.add_app(R"({"id":"a1","packageName":"com.example.a","versionCode":12,"versionName":"1.2"})");
  auto done = t.run(core::remember_tarvel(t.core(), fp, id->probe));
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(done->apps_error) << *done->apps_error;
  auto sent = service.requests("PUT", "/v1/desktop/tarvels/" + fp);
  // Both cores talk to the same service, so a single PUT also shows that the signed-out attempt
  // sent none.
  ASSERT_EQ(sent.size(), 1u);
  auto body = boost::json::parse(sent[0].body).as_object();
  EXPECT_EQ(body.at("name"), "Living room");
  EXPECT_EQ(boost::json::serialize(body.at("apps")), R"([{"appId":"01HAPP","versionCode":12,"versionName":"1.2"}])");
  EXPECT_EQ(done->entry.tarvel_id, known::KnownTarvels::load(t.core().known_path).at(0).tarvel_id);
  // The comparison above would also hold if both ids were empty, so this one requires an id.
  EXPECT_TRUE(done->entry.tarvel_id);

  auto entries = t.run(core::list_tarvels(t.core(), true));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].here.paired && entries[0].here.reachable);

  auto resolved = t.run(core::resolve_tarvel(t.core(), fp));
  ASSERT_TRUE(resolved);
  // Goes from the library's id to the Tarvel's own: 01HAPP, then com.example.a, then a1.
  auto game = t.run(core::find_installed_game(t.core(), *resolved, "01HAPP"));
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(game->id, "a1");
  EXPECT_EQ(t.run(core::find_installed_game(t.core(), *resolved, "01HNOPE")).error().message,
            "That game is not in your library.");

  // An app list this computer cannot read is a refusal that keeps the reply's status.
  tarvel.set_apps_body(R"({"apps":"none"})");
  // The body is valid JSON, but "apps" is a string where a list belongs, so the failure lies in
  // reading a reply that arrived with status 200.
  auto unreadable = t.run(core::tarvel_apps(t.core(), fp));
  ASSERT_TRUE(unreadable.has_error());
  EXPECT_EQ(unreadable.error(),
            core::CoreError::from_tarvel(core::codes::tarvel_refused,
                                         "The Tarvel answered its app list with something this app cannot read.",
                                         std::nullopt, 200));
}

TEST_F(TarvelsTest, IdentifyRefusesLoopbackWhenTheSwitchIsOff) {
  kit::TestCoreOptions o;
  o.switches.loopback = false;
  kit::TestCore strict(o);
  // The refusal is expected as a bad argument, not as a failed connection, so nothing needs to
  // listen at this address.
  auto r = strict.run(core::identify_tarvel(strict.core(), "127.0.0.1"));
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().code, "invalid_args");
}

}  // namespace
