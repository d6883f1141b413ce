// The Tarvel list and game list commands against a real Core and Agent, the fake service over TLS and fake
// Tarvels on their own loopback addresses.
#include "app_fixture.hpp"

#include "commands/tarvel_commands.hpp"
#include "commands/tarvel_pages.hpp"
#include "json/writer.hpp"
#include "kit/agent_fixture.hpp"
#include "native/native.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace corvelle {
namespace {

namespace bj = boost::json;

// Gives the commands the Core and Agent that belong to af, so what a test pairs or stores through
// af is what they see. f is declared last and so destroyed first, before the objects its app was
// handed.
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
  // Held by pointer so that it can be shut down in the middle of the test: it must be running
  // while it is paired and gone when the list is asked for.
  auto off = std::make_unique<kit::FakeTarvel>(kit::FakeTarvelOptions{.name = "Bedroom"});
  af.pair(on, "01HTARVE1NE000000000000AAB", "Living room");
  af.pair(*off, std::nullopt, "Bedroom");
  af.pair(refusing, std::nullopt, "Den");
  // Read before the reset below, because the address is expected in the list even though the
  // Tarvel no longer exists.
  auto off_address = off->address();
  off.reset();
  // From here on the Tarvel takes a different token than the one stored at pairing. It still
  // answers, so the list has to tell apart being reachable and being paired.
  refusing.set_token("another");

  auto reply = tarvels();
  ASSERT_TRUE(reply) << reply.error();
  auto items = bj::parse(*reply).as_object().at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  // Keys in the page's order.
  std::vector<std::string> keys;
  // A Boost.JSON object keeps its keys in the order they were parsed, so walking through it shows
  // the order in which the command wrote them.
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
  // The fixture's records start with a seenAt of 1, as the switched-off Tarvel further down still
  // shows. A larger value here proves that the check wrote a new time.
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
  // The last id is one character short with 25 instead of 26, and the one before it is the right
  // length but in lower case. Missing arguments and an empty object both end at the missing
  // tarvelId, while an array is refused as a whole.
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
  // The key the command does not know must be ignored, so the call gets past the argument checks
  // and fails only for want of a session.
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
  // The first app shares its package name with the library's game and the second does not. The
  // expected list has one entry, with the library's id 01HAPP in place of the Tarvel's a1 and the
  // version as the Tarvel gave it; a2 is left out.
  tarvel.add_app(R"({"id":"a1","packageName":"com.example.a","versionCode":12,"versionName":"1.2"})");
  tarvel.add_app(R"({"id":"a2","packageName":"com.example.other"})");
  auto listed = apps(args);
  ASSERT_TRUE(listed) << listed.error();
  auto body = bj::parse(*listed).as_object();
  // The service's id of the Tarvel as the sync gave it, which this computer now remembers.
  auto stored = tarvel::known::KnownTarvels::load(af.t.core().known_path).at(0).tarvel_id;
  // The sync may have replaced the id given at pairing, so the answer is compared with what the
  // file holds now and not with the id in the request.
  ASSERT_TRUE(stored);
  EXPECT_EQ(body.at("tarvelId").as_string(), *stored);
  EXPECT_GT(body.at("readAt").as_int64(), 0);
  EXPECT_EQ(bj::serialize(body.at("items")), R"([{"appId":"01HAPP","versionCode":12,"versionName":"1.2"}])");
}

}  // namespace
}  // namespace corvelle

namespace corvelle {
namespace {

TEST_F(TarvelCommands, ProbesTheTypedAddress) {
  kit::FakeTarvel tarvel;
  std::unique_ptr<kit::HttpServer> web;
  // The web server has to sit on the port Tarvels use, because an address typed without a port is
  // tried there. The callback reports false when the server cannot be started on the offered
  // address, instead of letting the exception end the test.
  auto web_host = kit::bind_own_loopback([&](std::string const& address) {
    try {
      web = std::make_unique<kit::HttpServer>(kit::ServerOptions{.address = address, .port = kit::fake_tarvel_port});
      return true;
    } catch (std::exception const&) {
      return false;
    }
  });
  web->fallback([](kit::RecordedRequest const&) { return kit::Reply::text(200, "<html>router</html>", "text/html"); });
  // The arguments go through the JSON writer, so any address, blank or 256 characters long,
  // arrives as a properly escaped string.
  auto probe = [&](std::string const& address) {
    json::Writer w;
    w.begin_object().key("address").string(address).end_object();
    return af.run(commands::cv_probe_tarvel(*f.app, w.take()));
  };

  // Typed with spaces around it and without a port; the answer below has the trimmed address with
  // the port filled in.
  auto found = probe("  " + tarvel.host() + " ");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, R"({"address":")" + tarvel.address() +
                        R"(","fingerprint":")" + kit::AgentFixture::fingerprint_of(tarvel) +
                        R"(","name":"Living room","model":"Tarvel One","os":"TarvelOS 3.1","transport":"typed","paired":false})");
  EXPECT_TRUE(tarvel::known::KnownTarvels::load(af.t.core().known_path).empty()) << "a probe remembers nothing";

  // Pairing stores the Tarvel's token, and that alone changes the next probe's answer from paired
  // false to true.
  af.pair(tarvel);
  auto paired = probe(tarvel.address());
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_NE(paired->find(R"("paired":true})"), std::string::npos) << *paired;

  struct Case {
    std::string address;
    std::string code;
    std::string message;
  };
  // An empty message means that only the code is compared. The address of 256 characters is one
  // over the limit, and the public address is refused as an argument, before any connection is
  // tried.
  Case failures[] = {
      {web_host, "not_a_tarvel", "Something answered at " + web_host + ":8843, and it was not a Tarvel."},
      {"   ", "invalid_args", "That request was not understood: address must be between 1 and 255 characters."},
      {std::string(256, 'a'), "invalid_args",
       "That request was not understood: address must be between 1 and 255 characters."},
      {"8.8.8.8", "invalid_args", ""},
  };
  for (auto const& c : failures) {
    auto r = probe(c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().code, c.code) << c.address;
    if (!c.message.empty()) EXPECT_EQ(r.error().message, c.message);
  }
  // A port on the same host where nothing listens, so the address is valid and the connection
  // fails. The answer has to name this port and not the usual one.
  auto closed = std::to_string(kit::closed_port(web_host));
  auto nothing = probe(web_host + ":" + closed);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, "tarvel_unreachable");
  EXPECT_EQ(nothing.error().message, "Nothing answered at " + web_host + ":" + closed + ".");
  EXPECT_EQ(web->requests().size(), 1u) << "the public address was never asked";
}

TEST_F(TarvelCommands, DiscoveryRunsAnswerTheirIdAndLogWhatTheyFound) {
  kit::FakeTarvel tarvel;
  af.pair(tarvel);
  // The ids count up within one app, and null is as good as an empty object for a command without
  // arguments. The answer comes before the search has ended, which is why the log is polled below.
  EXPECT_EQ(af.run(commands::cv_discover(*f.app, "null")).value(), R"({"discoveryId":"d-1"})");
  EXPECT_EQ(af.run(commands::cv_discover(*f.app, "{}")).value(), R"({"discoveryId":"d-2"})");
  auto log_path = f.root / "logs" / "corvelle.log";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = apptest::read_text(log_path);
    std::size_t lines = 0;
    // The search starts at a complete line with its result and then steps on by the shorter
    // beginning of the line, so a count of two means that both runs have written theirs.
    for (auto p = text.find("tarvels: looked for Tarvels ([Remembered]): 1 found\n"); p != std::string::npos;
         p = text.find("tarvels: looked for Tarvels", p + 1))
      ++lines;
    if (lines == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(text.find("tarvels: looked for Tarvels ([Remembered]): 1 found\n"), std::string::npos) << text;
}

TEST(TarvelPages, DiscoveryEvents) {
  core::DiscoveredTarvel t{"10.0.0.5:8843", std::nullopt, std::nullopt, "Tarvel One", std::nullopt,
                           tarvel::DiscoverySource::sweep, true};
  // Fields the search could not fill are written as null and not left out, so the page finds the
  // same keys in each event.
  EXPECT_EQ(commands::tarvel_found_json("d-3", t),
            R"({"discoveryId":"d-3","tarvel":{"address":"10.0.0.5:8843","fingerprint":null,"name":null,)"
            R"("model":"Tarvel One","os":null,"transport":"sweep","paired":false}})");
  tarvel::discover::DiscoveryOutcome o{{tarvel::DiscoverySource::mdns, tarvel::DiscoverySource::sweep,
                                        tarvel::DiscoverySource::remembered},
                                       2};
  EXPECT_EQ(commands::discovery_finished_json("d-3", o),
            R"({"discoveryId":"d-3","tried":["mdns","sweep","remembered"],"found":2})");
  // The log spells the sources with a capital while the event above has them in lower case; both
  // keep the order in which they were tried.
  EXPECT_EQ(commands::discovery_log_line(o), "looked for Tarvels ([Mdns, Sweep, Remembered]): 2 found");
  // An outcome without sources must still give a whole line, with empty brackets and a count of
  // zero.
  EXPECT_EQ(commands::discovery_log_line({}), "looked for Tarvels ([]): 0 found");
}

}  // namespace
}  // namespace corvelle
