/*
 * Feeds well-formed, malformed and randomly damaged DNS messages to the mDNS reader and writer,
 * and checks the values read as well as the exact error for what is refused. Packets are written
 * as hex text and turned into bytes by from_hex; one realistic response, zeroconf_response, serves
 * the reading, truncation and damage tests. Round trips encode a message, parse the bytes again
 * and compare the two through dump, so one string comparison covers the sections and their
 * records. Name texts are also tested on their own through parse_name, and the last test leaves
 * packets aside to check which addresses count as local.
 */
#include "tarvel/mdns/local.hpp"
#include "tarvel/mdns/packet.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace mdns = corvelle::tarvel::mdns;
using mdns::PacketError;

namespace {

// Takes two digits at a time; an odd digit at the end is dropped, and std::stoi throws when a pair
// does not start with a hex digit. Spaces are not skipped, so the literals must be unbroken
// digits.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// For texts known to be valid, since the result is unwrapped without a check. Texts that may be
// refused go to mdns::parse_name directly.
mdns::Name name(std::string_view text) { return mdns::parse_name(text).value(); }

// A response as python3-zeroconf writes it: a PTR answer for "Living Room._tarvelconnect._tcp.local." and its
// SRV (port 8843, host tarvel-7.local.), TXT (model=T1, v=2) and A (192.168.1.20) as additional records,
// all with compressed names.
const std::vector<std::uint8_t> zeroconf_response = from_hex(
    "0000840000000001000000030e5f74617276656c636f6e6e656374045f746370056c6f63616c00000c000100001194000e0b4c69"
    "76696e6720526f6f6dc00cc0310021800100000078001100000000228b0874617276656c2d37c020c031001080010000119400"
    "0d086d6f64656c3d543103763d32c05100018001000000780004c0a80114");

// A plain-text dump of a message, to compare two messages field by field.
std::string dump(mdns::Message const& m) {
  // Names are printed through text(), so two dumps differ when a name changes its upper or lower
  // case, even though DNS treats such names as equal.
  std::ostringstream o;
  o << m.id << ' ' << m.flags << '\n';
  for (auto const& q : m.questions) o << "Q " << q.name.text() << ' ' << q.type << ' ' << q.klass << ' ' << q.unicast_response << '\n';
  for (auto const* s : {&m.answers, &m.authorities, &m.additionals}) {
    // The separator marks the start of each section, so a record that moved from the answers to
    // the additionals changes the dump.
    o << "--\n";
    for (auto const& r : *s) {
      o << r.name.text() << ' ' << r.type << ' ' << r.klass << ' ' << r.cache_flush << ' ' << r.ttl << ' ';
      if (auto const* p = std::get_if<mdns::Ptr>(&r.data)) o << "ptr " << p->target.text();
      if (auto const* v = std::get_if<mdns::Srv>(&r.data))
        o << "srv " << v->priority << ' ' << v->weight << ' ' << v->port << ' ' << v->target.text();
      if (auto const* t = std::get_if<mdns::Txt>(&r.data))
        for (auto const& x : t->strings) o << "txt[" << x << ']';
      // The loop variable is an int so that the bytes print as numbers; a std::uint8_t would be
      // written to the stream as a character.
      if (auto const* a = std::get_if<mdns::Ipv4>(&r.data)) for (int b : *a) o << b << '.';
      if (auto const* a = std::get_if<mdns::Ipv6>(&r.data)) for (int b : *a) o << b << ':';
      // Opaque data appears by its length alone, not by its bytes.
      if (auto const* x = std::get_if<mdns::OpaqueData>(&r.data)) o << "opaque " << x->bytes.size();
      o << '\n';
    }
  }
  return o.str();
}

}  // namespace

TEST(MdnsPacket, ReadsAZeroconfResponse) {
  auto m = mdns::parse_message(zeroconf_response);
  ASSERT_TRUE(m) << mdns::describe(m.error());
  EXPECT_TRUE(m->is_response());
  EXPECT_TRUE(m->questions.empty());
  ASSERT_EQ(m->answers.size(), 1u);
  ASSERT_EQ(m->additionals.size(), 3u);

  auto const& ptr = m->answers[0];
  EXPECT_EQ(ptr.type, mdns::type_ptr);
  EXPECT_EQ(ptr.name.text(), "_tarvelconnect._tcp.local.");
  // The TTL field holds 0x1194, which is 4500 seconds.
  EXPECT_EQ(ptr.ttl, 4500u);
  EXPECT_FALSE(ptr.cache_flush);
  // The record data holds just the label "Living Room" and the pointer c00c. Offset 12 is the
  // first byte after the header, where the service type is spelled out, so the full name appears
  // only if the pointer is followed.
  EXPECT_EQ(std::get<mdns::Ptr>(ptr.data).target.text(), "Living Room._tarvelconnect._tcp.local.");

  auto const& srv = m->additionals[0];
  // The class field on the wire is 0x8001. The top bit is the mDNS cache-flush flag and must be
  // split off, leaving class 1 for the next check.
  EXPECT_TRUE(srv.cache_flush);
  EXPECT_EQ(srv.klass, mdns::class_in);
  EXPECT_EQ(srv.name.labels.front(), "Living Room");
  EXPECT_EQ(std::get<mdns::Srv>(srv.data).port, 8843);
  // The host is stored as the label "tarvel-7" and the pointer c020, offset 32: 12 header bytes,
  // 15 for "_tarvelconnect" and 5 for "_tcp" with their length bytes. So this pointer lands in the
  // middle of another name, on "local".
  EXPECT_EQ(std::get<mdns::Srv>(srv.data).target.text(), "tarvel-7.local.");

  EXPECT_EQ(std::get<mdns::Txt>(m->additionals[1].data).strings, (std::vector<std::string>{"model=T1", "v=2"}));
  // This record's name is a pointer into the data of the SRV record before it, so names inside
  // record data have to be valid pointer targets too.
  EXPECT_EQ(m->additionals[2].name.text(), "tarvel-7.local.");
  EXPECT_EQ(std::get<mdns::Ipv4>(m->additionals[2].data), (mdns::Ipv4{192, 168, 1, 20}));
}

TEST(MdnsPacket, WritesAPtrQuery) {
  std::vector<mdns::Question> qs{{name("_tarvelconnect._tcp.local."), mdns::type_ptr, mdns::class_in, false}};
  auto qm = mdns::build_query(qs);
  ASSERT_TRUE(qm);
  // The header has id 0, flags 0 and a question count of 1, with the other three counts at 0.
  // After it come the name, type 12 (PTR) and class 1.
  EXPECT_EQ(*qm, from_hex("000000000001000000000000"
                          "0e5f74617276656c636f6e6e656374045f746370056c6f63616c00"
                          "000c0001"));
  qs[0].unicast_response = true;
  auto qu = mdns::build_query(qs);
  ASSERT_TRUE(qu);
  // The wish for a unicast reply is the top bit of the class field, the last two bytes of the
  // packet: class 1 becomes 0x8001, so 0x80 is followed by 0x01.
  EXPECT_EQ(qu->back(), 0x01);
  EXPECT_EQ((*qu)[qu->size() - 2], 0x80);
}

TEST(MdnsPacket, EncodesWithCompressionAndReadsBack) {
  mdns::Message m;
  // Both flags are set because dump prints the flags, so they are part of the round trip.
  m.flags = mdns::Message::flag_response | mdns::Message::flag_authoritative;
  auto svc = name("_tarvelconnect._tcp.local.");
  auto inst = name("Box\\.One (2)._tarvelconnect._tcp.local.");  // a dot inside the instance label
  // Spelled in another case than the "tarvel-7.local" used further down. The dumps must match, so
  // the writer may not replace one spelling with the other when it shortens repeated names.
  auto host = name("Tarvel-7.LOCAL.");
  m.questions.push_back({svc, mdns::type_ptr, mdns::class_in, true});
  m.answers.push_back({svc, mdns::type_ptr, mdns::class_in, false, 4500, mdns::Ptr{inst}});
  m.additionals.push_back({inst, mdns::type_srv, mdns::class_in, true, 120, mdns::Srv{1, 2, 8843, host}});
  // The empty string in the middle must survive as an entry of its own: it takes a single zero
  // length byte on the wire.
  m.additionals.push_back({inst, mdns::type_txt, mdns::class_in, true, 4500, mdns::Txt{{"a=1", "", "b"}}});
  m.additionals.push_back({name("tarvel-7.local"), mdns::type_a, mdns::class_in, true, 120, mdns::Ipv4{10, 0, 0, 5}});
  m.additionals.push_back({host, mdns::type_aaaa, mdns::class_in, true, 120,
                           mdns::Ipv6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
  // Type 47 is carried as raw bytes, which covers record types that have no structure of their own
  // here.
  m.additionals.push_back({host, 47, mdns::class_in, true, 120, mdns::OpaqueData{{1, 2, 3}}});

  auto bytes = mdns::encode_message(m);
  ASSERT_TRUE(bytes);
  // Adds up the size without compression: 12 header bytes, 4 per question for type and class, and
  // 10 per record for type, class, TTL and data length. Record data is left out of the sum, so the
  // encoded packet must be smaller even though it contains that data as well.
  std::size_t plain = 12;
  for (auto const& q : m.questions) plain += q.name.wire_length() + 4;
  for (auto const* s : {&m.answers, &m.additionals})
    for (auto const& r : *s) plain += r.name.wire_length() + 10;
  EXPECT_LT(bytes->size(), plain) << "repeated names are written as pointers";

  auto back = mdns::parse_message(*bytes);
  ASSERT_TRUE(back) << mdns::describe(back.error());
  EXPECT_EQ(dump(*back), dump(m));
  auto const& target = std::get<mdns::Ptr>(back->answers[0].data).target;
  // In labels the dot is a plain character; text() has to escape it again, or it would read as a
  // separator between two labels.
  EXPECT_EQ(target.labels.front(), "Box.One (2)");
  EXPECT_EQ(target.text(), "Box\\.One (2)._tarvelconnect._tcp.local.");
  EXPECT_TRUE(back->additionals[2].name.equals(host));  // case differs, the name is the same
}

TEST(MdnsPacket, ReadsNameTexts) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> labels;  // nothing: refused
  };
  // A label may have 63 bytes, so 64 is the first length to be refused and 63 the last to be
  // accepted.
  const std::string long_label(64, 'x');
  const std::string ok_label(63, 'x');
  const std::string long_name = ok_label + "." + ok_label + "." + ok_label + "." + ok_label + ".";  // 257 bytes
  // The trailing dot is optional, and a lone dot is the root with no labels. A backslash before
  // three digits gives a byte in decimal: \065 is "A" and \032 a space. Two digits are too few,
  // and \256 does not fit a byte. Empty labels are refused at the start, in the middle and at the
  // end.
  Case cases[] = {
      {"_tarvelconnect._tcp.local.", std::vector<std::string>{"_tarvelconnect", "_tcp", "local"}},
      {"tarvel.local", std::vector<std::string>{"tarvel", "local"}},
      {".", std::vector<std::string>{}},
      {"a\\.b\\\\c.local", std::vector<std::string>{"a.b\\c", "local"}},
      {"\\065\\032x.local", std::vector<std::string>{"A x", "local"}},
      {"", std::nullopt},
      {"a..local", std::nullopt},
      {".local", std::nullopt},
      {"a.local..", std::nullopt},
      {"a\\", std::nullopt},
      {"\\25", std::nullopt},
      {"\\256.local", std::nullopt},
      {long_label + ".local", std::nullopt},
      {ok_label + ".local", std::vector<std::string>{ok_label, "local"}},
      {long_name, std::nullopt},
  };
  for (auto const& c : cases) {
    auto n = mdns::parse_name(c.text);
    if (c.labels) {
      ASSERT_TRUE(n) << c.text;
      EXPECT_EQ(n->labels, *c.labels) << c.text;
      // Writing the name and reading it back must give the same name, which fails if text() leaves
      // out an escape that parse_name needs.
      EXPECT_TRUE(mdns::parse_name(n->text()).value().equals(*n)) << c.text;
    } else {
      EXPECT_FALSE(n) << c.text;
    }
  }
  // A control byte comes back as a three-digit escape and not raw, and text() adds the final dot
  // that the input left out.
  EXPECT_EQ(name("a\\007b.local").text(), "a\\007b.local.");
}

TEST(MdnsPacket, RefusesEveryTruncation) {
  // The header promises four records, so a prefix that ends exactly between two records is as
  // incomplete as one cut inside a field. Both must be reported as truncated and not as some other
  // error.
  for (std::size_t n = 0; n < zeroconf_response.size(); ++n) {
    auto m = mdns::parse_message(std::span(zeroconf_response).first(n));
    ASSERT_FALSE(m) << "prefix of " << n << " bytes";
    EXPECT_EQ(m.error(), PacketError::truncated) << "prefix of " << n << " bytes";
  }
  EXPECT_TRUE(mdns::parse_message(zeroconf_response));
}

TEST(MdnsPacket, RefusesMalformedPackets) {
  // Header with the given counts (questions, answers), then the body.
  auto packet = [](int qd, int an, std::string_view body_hex) {
    std::ostringstream h;
    // The id is 0 and the flags are 0x8400, a response with the authoritative bit, as in the
    // zeroconf packet above.
    h << "00008400" << std::hex;
    auto u16 = [&](int v) {
      // Room for four hex digits and the terminating zero; 65535, the largest count used, gives
      // "ffff".
      char buf[5];
      std::snprintf(buf, sizeof buf, "%04x", v);
      h << buf;
    };
    u16(qd);
    u16(an);
    u16(0);
    u16(0);
    return from_hex(h.str() + std::string(body_hex));
  };
  // Each round adds a length byte of 0x3f and 63 bytes of 0x66. Five labels make 320 bytes, over
  // the limit for a name although each label is allowed by itself.
  std::string five_long_labels;
  for (int i = 0; i < 5; ++i) five_long_labels += "3f" + std::string(126, '6') ;
  // A 200-byte name, then a second name of 60 bytes that points at it: 260 bytes when expanded.
  std::string long_then_pointer;
  // The first name takes 3 * 64 + 11 + 1 = 204 bytes and is fine by itself. The second puts 60
  // bytes in front of a pointer to it, so it is only 62 bytes in the packet but 264 when expanded:
  // the limit has to be applied to the expanded name.
  for (int i = 0; i < 3; ++i) long_then_pointer += "3f" + std::string(126, '6');
  long_then_pointer += "0a" + std::string(20, '6') + "00" + "000c0001";
  long_then_pointer += "3b" + std::string(118, '6') + "c00c" + "000c0001";

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    PacketError error;
  };
  // The body starts at offset 12, so c00c points at its first byte. Two errors are easily
  // confused: truncated means that the packet ends too early, bad_rdata that the bytes are there
  // but do not fit the record's own data length. The SRV name, for instance, goes on beyond its 8
  // data bytes into bytes that the packet does contain.
  Case cases[] = {
      {"empty packet", {}, PacketError::truncated},
      {"pointer to itself", packet(1, 0, "c00c000c0001"), PacketError::bad_pointer},
      {"pointer forward", packet(1, 0, "c00e0161000001"), PacketError::bad_pointer},
      {"pointer into the header", packet(1, 0, "c002000c0001"), PacketError::bad_pointer},
      {"label then pointer back to the label", packet(1, 0, "0161c00c000c0001"), PacketError::bad_pointer},
      {"two names pointing at each other", packet(2, 0, "0161c012000c0001" "0162c00c000c0001"),
       PacketError::bad_pointer},
      {"pointer cut after its first byte", packet(1, 0, "c0"), PacketError::truncated},
      {"reserved label type 01", packet(1, 0, "4161000c0001"), PacketError::bad_label},
      {"reserved label type 10", packet(1, 0, "8161000c0001"), PacketError::bad_label},
      {"label longer than the packet", packet(1, 0, "3f6161"), PacketError::truncated},
      {"name over 255 bytes", packet(1, 0, five_long_labels + "00000c0001"), PacketError::name_too_long},
      {"name over 255 bytes through a pointer", packet(2, 0, long_then_pointer), PacketError::name_too_long},
      {"question count lies", packet(2, 0, "0161000001000c"), PacketError::truncated},
      {"answer count lies", packet(0, 65535, "0161000001000100000078000401020304"), PacketError::truncated},
      {"record data past the end", packet(0, 1, "016100000100010000007800ff0102"), PacketError::truncated},
      {"A record of 5 bytes", packet(0, 1, "0161000001000100000078000501020304ff"), PacketError::bad_rdata},
      {"AAAA record of 4 bytes", packet(0, 1, "016100001c00010000007800040102030400"), PacketError::bad_rdata},
      {"SRV name running past its data", packet(0, 1, "0161000021000100000078000800000000228b0162016300"),
       PacketError::bad_rdata},
      {"SRV too short for its fields", packet(0, 1, "016100002100010000007800040000000000"),
       PacketError::bad_rdata},
      {"PTR with bytes after its name", packet(0, 1, "016100000c0001000000780004016200ff"), PacketError::bad_rdata},
      {"TXT string past its data", packet(0, 1, "0161000010000100000078000305616263"), PacketError::bad_rdata},
  };
  for (auto const& c : cases) {
    auto m = mdns::parse_message(c.bytes);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error(), c.error) << c.what << ": " << mdns::describe(m.error());
  }
}

// Random damage to a real response must never crash the reader, and whatever it accepts must write back
// into a packet that reads the same.
TEST(MdnsPacket, SurvivesRandomDamage) {
  // The seed is fixed and the sequence of std::mt19937 is set by the standard, so a failing round
  // comes back on each run.
  std::mt19937 rng(20240601);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    auto bytes = zeroconf_response;
    // One to four writes. They may hit the same place twice or write the value already there, so a
    // round can leave the packet unchanged.
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
    auto m = mdns::parse_message(bytes);
    // A refusal is a fine outcome here; the kind of error is left to the tests above.
    if (!m) continue;
    ++accepted;
    auto again = mdns::encode_message(*m);
    // Whatever the reader lets through must be within what the writer can express; a name or
    // record accepted too generously shows up here.
    ASSERT_TRUE(again) << mdns::describe(again.error());
    auto back = mdns::parse_message(*again);
    ASSERT_TRUE(back);
    ASSERT_EQ(dump(*back), dump(*m));
  }
  // Keeps the test from passing with nothing checked, as it would if every round were refused.
  EXPECT_GT(accepted, 0);
}

TEST(MdnsLocal, KeepsOnlyLocalNetworkAddresses) {
  using boost::asio::ip::make_address;
  struct Case {
    const char* ip;
    bool local;           // with loopback off
    bool with_loopback;  // with loopback on
  };
  Case cases[] = {
      {"10.1.2.3", true, true},        {"172.16.0.1", true, true},    {"172.31.255.255", true, true},
      {"172.32.0.1", false, false},    {"172.15.0.1", false, false},  {"192.168.0.189", true, true},
      {"192.169.0.1", false, false},   {"169.254.10.10", true, true}, {"127.0.0.1", false, true},
      {"127.1.2.3", false, true},      {"8.8.8.8", false, false},     {"0.0.0.0", false, false},
      {"224.0.0.251", false, false},   {"255.255.255.255", false, false},
      {"fd00::5", true, true},         {"fc00::1", true, true},       {"fe80::1", true, true},
      {"febf::1", true, true},         {"fec0::1", false, false},     {"::1", false, true},
      {"2001:db8::1", false, false},   {"::", false, false},          {"::ffff:10.0.0.1", false, false},
      {"ff02::fb", false, false},
  };
  for (auto const& c : cases) {
    auto ip = make_address(c.ip);
    EXPECT_EQ(mdns::is_local_network(ip, false), c.local) << c.ip;
    EXPECT_EQ(mdns::is_local_network(ip, true), c.with_loopback) << c.ip;
  }
}
