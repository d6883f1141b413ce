// Resolving a known Tarvel, relocating one that moved, the view of a probed Tarvel and of a known one, all
// against fake Tarvels on loopback (no sweep, no multicast DNS).
#include "core/resolve.hpp"
#include "kit/fake_tarvel.hpp"
#include "kit/test_core.hpp"
#include "tarvel/known.hpp"

#include <gtest/gtest.h>

namespace known = corvelle::tarvel::known;
namespace kit = corvelle::kit;
namespace core = corvelle::core;
namespace api = corvelle::tarvel::api;
using corvelle::tarvel::DiscoverySource;
using corvelle::tarvel::TarvelAddress;
using corvelle::tarvel::TarvelInfo;
using namespace std::chrono_literals;

namespace {

// Uses the program's own calculation, so the tests need no copy of the format. The value() call
// throws if model and name yield no fingerprint.
std::string fingerprint_of(std::string const& model, std::string const& name) {
  return TarvelInfo{{}, model, name, {}}.fingerprint().value();
}

// The identity that a FakeTarvel reports unless a test gives it another name.
std::string const living_room = fingerprint_of("Tarvel One", "Living room");
std::string const nowhere = "127.1.2.3:8843";  // nothing listens there: refused at once

// The 3 s wait comes before the headers, so with the 700 ms limit in quick() the caller gets not
// even a status.
kit::Reply slow_apps() {
  auto r = kit::Reply::json(200, "[]");
  r.delay_before_headers = 3s;
  return r;
}

kit::TestCoreOptions quick() {
  kit::TestCoreOptions o;
  o.timings.request_timeout = 700ms;  // token checks that time out
  return o;
}

// Counts requests whose path is exactly this one; each comparison adds 0 or 1.
std::size_t count(kit::FakeTarvel const& t, std::string const& path) {
  std::size_t n = 0;
  for (auto const& r : t.requests()) n += r.path == path;
  return n;
}

// Every test gets its own TestCore, so no known Tarvel or token is carried over from another test.
struct ResolveTest : ::testing::Test {
  kit::TestCore t{quick()};

  // An ASSERT in a helper returns from the helper only; the test is marked as failed but runs on.
  void remember(known::KnownList list) { ASSERT_TRUE(known::KnownTarvels::save(t.core().known_path, list)); }
  // Tokens are filed under the fingerprint and not the address, which is why one still fits after
  // the Tarvel has moved.
  void store_token(std::string const& fp, std::string const& token) {
    ASSERT_TRUE(t.secrets().set("tarvel-token." + fp, token));
  }
  // Reads the list back from disk, so the tests see what was really saved.
  known::KnownList file() { return known::KnownTarvels::load(t.core().known_path); }
};

// A known Tarvel can be named by its fingerprint, its id or its address as a URL, and each key
// must lead to the same record.
TEST_F(ResolveTest, KnownTarvelAtItsAddressResolvesWithOneProbe) {
  kit::FakeTarvel tarvel;
  // The old name and the seen time of 5 are there to be replaced: the probe brings in "Living
  // room" and a current time, while the id has to survive the update.
  remember({known::KnownTarvel{living_room, "Old", {}, {}, tarvel.address(), 5, "01HID"}});
  store_token(living_room, tarvel.token());

  for (std::string key : {living_room, std::string("01HID"), "http://" + tarvel.address() + "/"}) {
    auto r = t.run(core::resolve_tarvel(t.core(), key));
    ASSERT_TRUE(r) << key << ": " << r.error();
    EXPECT_EQ(r->token, tarvel.token());
    EXPECT_EQ(r->client.address.display(), tarvel.address());
    EXPECT_EQ(r->record.name, "Living room");
    EXPECT_EQ(r->info.model, "Tarvel One");
  }
  // Three keys, three probes. A higher count would mean that discovery ran although the stored
  // address answered.
  EXPECT_EQ(count(tarvel, "/tarvel/info"), 3u) << "one probe per resolution, no discovery";
  EXPECT_EQ(count(tarvel, "/v1/apps"), 0u) << "a stored token is not tried";
  auto after = file();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_GT(after[0].seen_at.value_or(0), 5);
  EXPECT_EQ(after[0].tarvel_id, "01HID");
}

// The Tarvel left its stored address; discovery finds it at an address an earlier tool remembered.
TEST_F(ResolveTest, MovedTarvelIsFoundByDiscovery) {
  kit::FakeTarvel tarvel;
  remember({known::KnownTarvel{living_room, "Living room", {}, {}, nowhere, 5, {}}});
  store_token(living_room, tarvel.token());
  // Only the address in this file matters here: it gives discovery a place to look, as there is no
  // sweep to find the Tarvel.
  kit::TestCore::write_file(t.legacy_config() / "tokens.json", R"({")" + tarvel.address() + R"(":"old"})");

  auto r = t.run(core::resolve_tarvel(t.core(), living_room));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->client.address.display(), tarvel.address());
  // The new address has been saved, so the next resolution can start there.
  EXPECT_EQ(file().at(0).address, tarvel.address());
}

// What answers at the old address is accepted only if its fingerprint matches. "Den" differs from
// the stored "Living room", so it is reported as something else and not used. A record without a
// name is called "That Tarvel".
TEST_F(ResolveTest, NotAnsweringMessages) {
  kit::FakeTarvel someone_else({.name = "Den"});
  struct Case {
    std::optional<std::string> name;
    std::string address;
    std::string message;
  } const cases[] = {
      {"Living room", someone_else.address(),
       "Living room is not answering on this network. Something else answers at its old address."},
      {std::nullopt, nowhere, "That Tarvel is not answering on this network."},
      {"Living room", nowhere, "Living room is not answering on this network."},
  };
  for (auto const& c : cases) {
    remember({known::KnownTarvel{living_room, c.name, {}, {}, c.address, 5, {}}});
    // Kept as raw text, so that any rewriting of the file would show, even one with the same
    // entries.
    auto before = kit::TestCore::read_file(t.core().known_path);
    auto r = t.run(core::resolve_tarvel(t.core(), living_room));
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error(), core::CoreError::make(core::codes::tarvel_unreachable, c.message));
    EXPECT_EQ(kit::TestCore::read_file(t.core().known_path), before) << "a failure leaves the file";
  }
}

// The error tells how far the lookup got. An unknown id, a public address and a device that gives
// no name or model are all unknown; a silent address is unreachable; and a 404 from the info path
// means that it is no Tarvel, with the answer's text and status kept in the error.
TEST_F(ResolveTest, UnknownKeys) {
  kit::FakeTarvel not_a_tarvel;
  not_a_tarvel.answer("GET", "/tarvel/info", kit::Reply::text(404, "no such thing"));
  kit::FakeTarvel no_identity;
  no_identity.set_info_body(R"({"capabilities":["apps"]})");

  auto unknown = core::CoreError::make(core::codes::tarvel_unknown, "This computer does not know that Tarvel.");
  struct Case {
    std::string key;
    core::CoreError error;
  } const cases[] = {
      {"01HZZZZZZZZZZZZZZZZZZZZZZZ", unknown},
      {"8.8.8.8", unknown},
      {no_identity.address(), unknown},
      {nowhere, core::CoreError::make(core::codes::tarvel_unreachable, "Nothing answered at " + nowhere + ".")},
      {not_a_tarvel.address(),
       core::CoreError::from_tarvel(core::codes::not_a_tarvel,
                                    "Something answered at " + not_a_tarvel.address() + ", and it was not a Tarvel.",
                                    "no such thing", 404)},
  };
  for (auto const& c : cases) {
    auto r = t.run(core::resolve_tarvel(t.core(), c.key));
    ASSERT_TRUE(r.has_error()) << c.key;
    EXPECT_EQ(r.error(), c.error) << c.key;
  }
  // None of the failures may create the list of known Tarvels.
  EXPECT_FALSE(std::filesystem::exists(t.core().known_path));
}

// The same address is resolved twice, first without any token and then with one left by an earlier
// tool. Only the second may write anything.
TEST_F(ResolveTest, TypedAddressOfAnUnknownTarvel) {
  kit::FakeTarvel tarvel;
  auto r = t.run(core::resolve_tarvel(t.core(), tarvel.address()));
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error(), core::CoreError::make(core::codes::not_paired, "Pair this Tarvel first."));
  EXPECT_FALSE(std::filesystem::exists(t.core().known_path));

  // An earlier tool's token that the Tarvel takes: the Tarvel is remembered and the token kept.
  kit::TestCore::write_file(t.legacy_roaming() / "tarvel-tokens" /
                                corvelle::tarvel::tokens::legacy_file_name(tarvel.address()),
                            tarvel.token() + "\n");
  // The file ends in a line break, and the token is expected without it.
  r = t.run(core::resolve_tarvel(t.core(), tarvel.address()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->token, tarvel.token());
  // The token now also lies in the secret store under the fingerprint, so later lookups no longer
  // need the old file.
  EXPECT_EQ(t.secrets().entries().at("tarvel-token." + living_room), tarvel.token());
  auto after = file();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].fingerprint, living_room);
  EXPECT_EQ(after[0].address, tarvel.address());
}

// Here a token check that times out counts as not paired. For a Tarvel that is already known,
// tarvel_entry decides the other way.
TEST_F(ResolveTest, ProbedTarvelIsPairedOnlyWhenItAcceptsTheToken) {
  kit::FakeTarvel tarvel;
  // Probes afresh on every call; value() throws if the probe fails, which ends the test.
  auto probe = [&] {
    return t.run(api::probe(TarvelAddress::parse(tarvel.address()).value(), 4s, t.core().lan_client,
                            DiscoverySource::typed))
        .value();
  };
  auto d = t.run(core::probe_tarvel(t.core(), probe()));
  EXPECT_EQ(d, (core::DiscoveredTarvel{tarvel.address(), living_room, "Living room", "Tarvel One", "TarvelOS 3.1",
                                       DiscoverySource::typed, false}));
  store_token(living_room, tarvel.token());
  EXPECT_TRUE(t.run(core::probe_tarvel(t.core(), probe())).paired);
  // The token check times out: not paired.
  tarvel.answer("GET", "/v1/apps", slow_apps());
  EXPECT_FALSE(t.run(core::probe_tarvel(t.core(), probe())).paired);
}

// Unchecked, the entry repeats the record, is paired if a token is stored and is never reachable,
// since nobody asked.
TEST_F(ResolveTest, EntryOfAKnownTarvel) {
  kit::FakeTarvel tarvel;
  known::KnownTarvel record{living_room, "Old", "M", "O", tarvel.address(), 5, "01HID"};
  remember({record});

  // Without the check nothing goes over the network.
  auto e = t.run(core::tarvel_entry(t.core(), record, false));
  EXPECT_EQ(e, (core::TarvelEntry{"01HID", living_room, "Old", "M", "O", {false, false, tarvel.address(), 5}}));
  store_token(living_room, tarvel.token());
  EXPECT_TRUE(t.run(core::tarvel_entry(t.core(), record, false)).here.paired);
  EXPECT_TRUE(tarvel.requests().empty());

  // Only a 401 says that the token is no longer accepted. A timeout or a 500 says nothing about
  // it, so the Tarvel stays paired, and it stays reachable because the info probe was answered.
  struct Case {
    std::string what;
    kit::Reply apps;
    bool paired;
  } const cases[] = {
      {"accepted", kit::Reply::json(200, "[]"), true},
      {"refused with 401", kit::Reply::json(401, R"({"error":"unauthorized"})"), false},
      {"timed out", slow_apps(), true},
      {"refused otherwise", kit::Reply::json(500, "{}"), true},
  };
  for (auto const& c : cases) {
    tarvel.answer("GET", "/v1/apps", c.apps);
    auto checked = t.run(core::tarvel_entry(t.core(), record, true));
    EXPECT_EQ(checked.here.paired, c.paired) << c.what;
    EXPECT_TRUE(checked.here.reachable) << c.what;
    EXPECT_EQ(checked.name, "Living room") << c.what << ": the refreshed record";
    EXPECT_GT(checked.here.seen_at.value_or(0), 5) << c.what;
  }

  // With nothing at the address the stored token still counts as paired, so a Tarvel that is
  // switched off does not have to be paired again.
  known::KnownTarvel gone{living_room, "Old", {}, {}, nowhere, 5, {}};
  remember({gone});
  auto lost = t.run(core::tarvel_entry(t.core(), gone, true));
  EXPECT_TRUE(lost.here.paired);
  EXPECT_FALSE(lost.here.reachable);
  EXPECT_EQ(lost.here.address, nowhere);
}

}  // namespace
