// The Tarvel list and game list commands against a real Core and Agent, the fake service over TLS and fake
// Tarvels on their own loopback addresses.
#include "app_fixture.hpp"

#include "commands/tarvel_commands.hpp"
#include "kit/agent_fixture.hpp"
#include "native/native.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace corvelle {
namespace {

namespace bj = boost::json;

struct TarvelCommands : ::testing::Test {
  TarvelCommands() {
    auto native = std::make_shared<native::Native>();
    native->core = af.t.core_ptr();
    native->agent = af.agent();
    f.app->native.set(native);
  }

  commands::Answer tarvels() { return af.run(commands::cv_tarvels(*f.app, "{}")); }
  commands::Answer apps(std::string args) { return af.run(commands::cv_tarvel_apps(*f.app, std::move(args))); }

  kit::AgentFixture af;
  apptest::AppFixture f;
};

TEST_F(TarvelCommands, ListsEveryKnownTarvelWithWhatTheCheckFound) {
  EXPECT_EQ(tarvels().value(), R"({"items":[]})");

  kit::FakeTarvel on;
  kit::FakeTarvel refusing(kit::FakeTarvelOptions{.name = "Den"});
  auto off = std::make_unique<kit::FakeTarvel>(kit::FakeTarvelOptions{.name = "Bedroom"});
  af.pair(on, "01HTARVE1NE000000000000AAB", "Living room");
  af.pair(*off, std::nullopt, "Bedroom");
  af.pair(refusing, std::nullopt, "Den");
  auto off_address = off->address();
  off.reset();
  refusing.set_token("another");

  auto reply = tarvels();
  ASSERT_TRUE(reply) << reply.error();
  auto items = bj::parse(*reply).as_object().at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  // Keys in the page's order.
  std::vector<std::string> keys;
  for (auto const& kv : items[0].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tarvelId", "fingerprint", "name", "model", "os", "here"}));
  keys.clear();
  for (auto const& kv : items[0].at("here").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"paired", "reachable", "address", "seenAt"}));

  auto const& one = items[0].as_object();
  EXPECT_EQ(one.at("tarvelId"), "01HTARVE1NE000000000000AAB");
  EXPECT_EQ(one.at("name"), "Living room");
  EXPECT_EQ(one.at("here").at("paired"), true);
  EXPECT_EQ(one.at("here").at("reachable"), true);
  EXPECT_EQ(one.at("here").at("address").as_string(), on.address());
  EXPECT_GT(one.at("here").at("seenAt").as_int64(), 1);

  // Switched off: as remembered, paired by its stored token.
  auto const& two = items[1].as_object();
  EXPECT_EQ(two.at("tarvelId"), nullptr);
  EXPECT_EQ(two.at("here").at("paired"), true);
  EXPECT_EQ(two.at("here").at("reachable"), false);
  EXPECT_EQ(two.at("here").at("address").as_string(), off_address);
  EXPECT_EQ(two.at("here").at("seenAt"), 1);

  // Answers, but no longer takes this computer's token.
  auto const& three = items[2].as_object();
  EXPECT_EQ(three.at("here").at("paired"), false);
  EXPECT_EQ(three.at("here").at("reachable"), true);
}

TEST_F(TarvelCommands, GameListArgumentsAndSignIn) {
  struct Case {
    std::string args;
    std::string message_part;
  };
  Case refused[] = {
      {"null", "tarvelId"},
      {"{}", "tarvelId"},
      {R"([1])", "arguments must be an object"},
      {R"({"tarvelId":7})", "expected a string"},
      {R"({"tarvelId":"01htarve1ne000000000000aab"})", "tarvelId must be a ULID"},
      {R"({"tarvelId":"01HTARVE1NE000000000000AA"})", "tarvelId must be a ULID"},
  };
  for (auto const& c : refused) {
    auto r = apps(c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().code, "invalid_args") << c.args;
    EXPECT_EQ(r.error().message.rfind("That request was not understood: ", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
  }

  kit::FakeTarvel tarvel;
  af.pair(tarvel, "01HTARVE1NE000000000000AAB");
  std::string args = R"({"tarvelId":"01HTARVE1NE000000000000AAB","extra":[true]})";
  auto signed_out = apps(args);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().code, "signed_out");
  EXPECT_EQ(signed_out.error().message, "Sign in to Corvelle first.");
  for (auto const& r : tarvel.requests()) EXPECT_NE(r.target, "/v1/apps") << "the Tarvel is not asked";
}

// The session is read once per run: this test signs in before anything asks for it.
TEST_F(TarvelCommands, GameListOfTheLibrarysGames) {
  kit::FakeTarvel tarvel;
  af.pair(tarvel, "01HTARVE1NE000000000000AAB");
  std::string args = R"({"tarvelId":"01HTARVE1NE000000000000AAB","extra":[true]})";
  af.sign_in();
  af.service.set_library(bj::parse(
      R"({"teams":[{"apps":[{"id":"01HAPP","platform":"android","packageName":"com.example.a"}]}]})"));
  tarvel.add_app(R"({"id":"a1","packageName":"com.example.a","versionCode":12,"versionName":"1.2"})");
  tarvel.add_app(R"({"id":"a2","packageName":"com.example.other"})");
  auto listed = apps(args);
  ASSERT_TRUE(listed) << listed.error();
  auto body = bj::parse(*listed).as_object();
  // The service's id of the Tarvel as the sync gave it, which this computer now remembers.
  auto stored = tarvel::known::KnownTarvels::load(af.t.core().known_path).at(0).tarvel_id;
  ASSERT_TRUE(stored);
  EXPECT_EQ(body.at("tarvelId").as_string(), *stored);
  EXPECT_GT(body.at("readAt").as_int64(), 0);
  EXPECT_EQ(bj::serialize(body.at("items")), R"([{"appId":"01HAPP","versionCode":12,"versionName":"1.2"}])");
}

}  // namespace
}  // namespace corvelle
