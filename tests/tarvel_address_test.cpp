/*
 * Checks how typed text turns into a Tarvel address or a particular refusal, mostly through tables
 * whose rows run through one loop. The first table compares the normalised display text of
 * accepted input and the error of refused input, and the tests after it look at the stored host
 * kind, equality, hashing and the user's sentences. The last table covers parse_local, which adds
 * a network restriction to parsing and reports refusals with a code and a message. The tests share
 * no state, so their order does not matter.
 */
#include "tarvel/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

using namespace corvelle::tarvel;

namespace {

// Expected outcome of parse(): the display form of the address, or the refusal.
struct ParseCase {
  std::string text;
  // One of display and error is set and the other is empty. ok() and refused() keep this rule, and
  // the loop relies on it: it looks at display alone and then dereferences the one that must be
  // there.
  std::optional<std::string> display;
  std::optional<AddressError> error;
};

// The angle brackets make blanks at the ends of the input visible in a failure message.
std::string describe(ParseCase const& c) { return "input <" + c.text + ">"; }

ParseCase ok(std::string text, std::string display) { return {std::move(text), std::move(display), std::nullopt}; }
ParseCase refused(std::string text, AddressError e) { return {std::move(text), std::nullopt, e}; }

TEST(TarvelAddress, ParsesTheTable) {
  using E = AddressError;
  // Accepted rows show the normal form: blanks, scheme, path, query and fragment go, names become
  // lower case and lose a final dot, and a missing port becomes 8843. Of two equally long runs of
  // zero groups the first is shortened, so 2001:db8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1, and a
  // single zero group stays as 0.
  ParseCase const cases[] = {
      ok("  HTTP://192.168.0.189:8843/v1/apps?x=1#y  ", "192.168.0.189:8843"),
      ok("192.168.0.189", "192.168.0.189:8843"),
      ok("http://192.168.0.189", "192.168.0.189:8843"),
      ok("192.168.0.189:80", "192.168.0.189:80"),
      ok("192.168.0.189:08843", "192.168.0.189:8843"),
      ok("192.168.0.189:65535", "192.168.0.189:65535"),
      ok("192.168.0.189?x", "192.168.0.189:8843"),
      ok("hTtP://tarvel.local#frag", "tarvel.local:8843"),
      ok("\xC2\xA0tarvel.local\t\n", "tarvel.local:8843"),
      ok("Tarvel-2.Local.", "tarvel-2.local:8843"),
      ok("1.2.3.4.local", "1.2.3.4.local:8843"),
      ok("localhost:9", "localhost:9"),
      ok("LOCALHOST.", "localhost:8843"),
      ok("[fe80::1]:9000", "[fe80::1]:9000"),
      ok("fe80::1", "[fe80::1]:8843"),
      ok("[FE80:0:0:0:0:0:0:1]", "[fe80::1]:8843"),
      ok("http://[fd00::5]/", "[fd00::5]:8843"),
      ok("[2001:db8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]:8843"),
      ok("[2001:0db8:0000:0001:0001:0001:0001:0001]", "[2001:db8:0:1:1:1:1:1]:8843"),
      ok("[::ffff:192.168.0.1]", "[::ffff:192.168.0.1]:8843"),
      ok("[::]:1", "[::]:1"),
      refused("", E::Empty),
      refused(" \t ", E::Empty),
      refused("https://192.168.0.189", E::NotHttp),
      refused("ws://192.168.0.189", E::NotHttp),
      refused("wss://tarvel.local", E::NotHttp),
      refused("://192.168.0.189", E::NotHttp),
      refused("httpx://192.168.0.189", E::NotHttp),
      refused("https://", E::NotHttp),
      refused("http://", E::BadHost),
      refused("//192.168.0.189", E::BadHost),
      refused("user@192.168.0.189", E::BadHost),
      refused("http://a:b@tarvel.local", E::BadHost),
      refused("tarvel..local", E::BadHost),
      refused("local", E::BadHost),
      refused(".tarvel.local", E::BadHost),
      refused("tarvel.lan", E::BadHost),
      refused("tarvel_1.local", E::BadHost),
      refused("example.com", E::BadHost),
      refused("192.168.01.1", E::BadHost),
      refused("256.1.1.1", E::BadHost),
      refused(":8843", E::BadHost),
      refused("[fe80::1]9000", E::BadHost),
      refused("fe80::1%3", E::BadHost),
      refused("[fe80::1%3]", E::BadHost),
      refused("[fe80::1", E::BadHost),
      refused("[192.168.0.1]", E::BadHost),
      refused("fe80::g", E::BadHost),
      refused("tarvel.lan:0", E::BadHost),  // the host is checked before the port
      refused("[fe80::1]:", E::BadPort),
      refused("192.168.0.189:", E::BadPort),
      refused("192.168.0.189:0", E::BadPort),
      refused("192.168.0.189:65536", E::BadPort),
      refused("192.168.0.189:123456", E::BadPort),
      refused("192.168.0.189:+80", E::BadPort),
      refused("192.168.0.189:80a", E::BadPort),
      refused("tarvel.local:-1", E::BadPort),
  };
  for (auto const& c : cases) {
    auto r = TarvelAddress::parse(c.text);
    if (c.display) {
      // An ASSERT, because the next line reads a value that exists only on success. It leaves the
      // test function, so the rows after a failing one are not tried.
      ASSERT_TRUE(r.has_value()) << describe(c) << " refused: " << message(r.error());
      EXPECT_EQ(r->display(), *c.display) << describe(c);
    } else {
      // The streamed text is evaluated only when the assertion fails, which is just when r holds
      // an address to display.
      ASSERT_TRUE(r.has_error()) << describe(c) << " gave " << r->display();
      EXPECT_EQ(r.error(), *c.error) << describe(c) << ": " << message(r.error());
    }
  }
}

TEST(TarvelAddress, KeepsTheKindOfHost) {
  auto v4 = TarvelAddress::parse("192.168.0.189").value();
  // std::get throws if the host is of another kind, so this checks the kind as well as the bytes.
  EXPECT_EQ(std::get<Ipv4Bytes>(v4.host()), (Ipv4Bytes{192, 168, 0, 189}));
  EXPECT_EQ(v4.port(), 8843);
  EXPECT_EQ(v4.host_text(), "192.168.0.189");

  auto v6 = TarvelAddress::parse("[fe80::1]:9000").value();
  // Bytes stand in network order: fe80 gives 0xfe and 0x80, the :: fills thirteen zero bytes
  // together with the upper half of the last group, and 1 comes last.
  EXPECT_EQ(std::get<Ipv6Bytes>(v6.host()), (Ipv6Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(v6.port(), 9000);
  // The brackets belong to the host text, so adding ":9000" to it gives the display form.
  EXPECT_EQ(v6.host_text(), "[fe80::1]");

  auto name = TarvelAddress::parse("Tarvel-2.Local.").value();
  EXPECT_EQ(std::get<HostName>(name.host()).text, "tarvel-2.local");
}

TEST(TarvelAddress, EqualityNeedsTheSameKindValueAndPort) {
  auto a = TarvelAddress::parse("192.168.0.189").value();
  EXPECT_EQ(a, TarvelAddress::parse("http://192.168.0.189:8843/").value());
  EXPECT_NE(a, TarvelAddress::parse("192.168.0.189:80").value());
  // Both spellings fill up to the same eight groups: the :: stands for five zero groups in
  // FE80::0:1 and for six in fe80::1.
  EXPECT_EQ(TarvelAddress::parse("[FE80::0:1]").value(), TarvelAddress::parse("fe80::1").value());
  // A name never equals an address, not even one it would resolve to.
  EXPECT_NE(TarvelAddress::parse("localhost").value(), TarvelAddress::parse("127.0.0.1").value());
  // An IPv4-mapped address stays an IPv6 host, so it differs in kind from the IPv4 address inside
  // it.
  EXPECT_NE(TarvelAddress::parse("[::ffff:127.0.0.1]").value(), TarvelAddress::parse("127.0.0.1").value());

  // Equal addresses must hash alike, or the set would take the second spelling of a as a new
  // entry. Another port makes another entry.
  std::unordered_set<TarvelAddress> seen;
  EXPECT_TRUE(seen.insert(a).second);
  EXPECT_FALSE(seen.insert(TarvelAddress::parse("HTTP://192.168.0.189:8843").value()).second);
  EXPECT_TRUE(seen.insert(TarvelAddress::parse("192.168.0.189:1").value()).second);
}

// The sentences are compared in full, so a new wording needs a change here. The parse_local table
// takes them from message() and follows by itself.
TEST(TarvelAddress, SentencesAreTheUsersOwn) {
  EXPECT_EQ(message(AddressError::Empty), "Enter the Tarvel's address.");
  EXPECT_EQ(message(AddressError::NotHttp), "A Tarvel's address is plain http \u2014 there is no https on it.");
  EXPECT_EQ(message(AddressError::BadPort), "That port is not a port.");
  EXPECT_EQ(message(AddressError::BadHost),
            "A Tarvel answers only to an IP address or a name ending .local, such as 192.168.0.189.");
}

struct LocalCase {
  std::string text;
  // Passed on to parse_local: whether this computer's own loopback hosts are accepted.
  bool loopback;
  std::optional<std::string> refusal;  // the message, or accepted when empty
};

TEST(TarvelAddress, ParseLocalKeepsToTheOwnNetwork) {
  // Expected when the text parses but its host lies outside the permitted networks. Text that does
  // not parse keeps the message of its own AddressError.
  std::string const own(not_local_message);
  std::string const bad_host(message(AddressError::BadHost));
  LocalCase const cases[] = {
      {"10.1.2.3", false, std::nullopt},
      {"172.16.0.1", false, std::nullopt},
      {"172.31.0.1", false, std::nullopt},
      {"192.168.0.189", false, std::nullopt},
      {"169.254.10.10", false, std::nullopt},
      {"[fd00::5]", false, std::nullopt},
      {"[fc00::1]", false, std::nullopt},
      {"fe80::1", false, std::nullopt},
      {"[febf::1]", false, std::nullopt},
      {"tarvel.local", false, std::nullopt},
      {"localhost", false, own},
      {"127.0.0.1", false, own},
      {"[::1]", false, own},
      {"8.8.8.8", false, own},
      {"172.15.0.1", false, own},
      {"172.32.0.1", false, own},
      {"2001:db8::1", false, own},
      {"[fec0::1]", false, own},
      {"[::ffff:10.0.0.1]", false, own},
      {"localhost", true, std::nullopt},
      {"127.0.0.1", true, std::nullopt},
      {"127.255.0.9:9", true, std::nullopt},
      {"[::1]", true, std::nullopt},
      {"8.8.8.8", true, own},
      {"https://10.0.0.1", true, std::string(message(AddressError::NotHttp))},
      {"", false, std::string(message(AddressError::Empty))},
      {"tarvel.lan", false, bad_host},
  };
  for (auto const& c : cases) {
    auto r = TarvelAddress::parse_local(c.text, c.loopback);
    std::string const what = "input <" + c.text + "> loopback " + (c.loopback ? "on" : "off");
    if (!c.refusal) {
      EXPECT_TRUE(r.has_value()) << what << " refused: " << r.error().message;
    } else {
      ASSERT_TRUE(r.has_error()) << what;
      // The code is the same whether parsing or the network rule refused the text, so the message
      // alone tells the cases apart.
      EXPECT_EQ(r.error().code, "invalid_args") << what;
      EXPECT_EQ(r.error().message, *c.refusal) << what;
    }
  }
}

}  // namespace
