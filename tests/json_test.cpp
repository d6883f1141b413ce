/*
 * Checks how JSON text is read into records and written back, mostly by comparing one string: the
 * record written again, or the fault's text. One table of inputs runs twice, first as whole bodies
 * and then through the parser in pieces of every size, and both ways must give identical results.
 * Because read results are shown through the writer, a change in writing also breaks reading
 * tests. The remaining tests cover what the table cannot show well: exact number spelling, nesting
 * depth, kept unknown members, a large body, and the writer by itself.
 */
#include "json/document.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace json = corvelle::json;

namespace {

// The nested record, used as the element type of a list in Probe. The name given in its spec is
// the one that appears in faults, as in "expected struct Inner".
struct Inner {
  std::string name;
  std::optional<std::int64_t> count;

  static constexpr auto json_spec() {
    return json::record<Inner>("Inner", json::required("name", &Inner::name),
                               json::optional("count", &Inner::count));
  }
};

// Has one member for each kind of value and presence the table tests.
struct Probe {
  std::string id;
  std::string label;
  bool on = false;
  std::int64_t n = 0;
  // Sixteen bits wide so that the range check shows: 65535 is read, while 65536 and -1 are refused
  // instead of wrapping.
  std::optional<std::uint16_t> port;
  std::optional<double> ratio;
  std::vector<Inner> inners;
  // An empty list and an absent one stay different: [] is written back as [], null is left out.
  std::optional<std::vector<std::int64_t>> list;

  static constexpr auto json_spec() {
    // The order here is the order of writing and also of the positional form, so
    // ["a","L",true,7,80] fills id, label, on, n and port. Moving an entry changes both. A
    // required member must be present; a defaulted one keeps its initial value when missing but
    // refuses null; an optional one takes null as absent. An array may stop early if the members
    // it leaves out are not required, but nine elements for eight members are refused.
    return json::record<Probe>(
        "Probe", json::required("id", &Probe::id), json::defaulted("label", &Probe::label),
        json::defaulted("on", &Probe::on), json::defaulted("n", &Probe::n), json::optional("port", &Probe::port),
        json::optional("ratio", &Probe::ratio), json::defaulted("inners", &Probe::inners),
        json::optional("list", &Probe::list));
  }
};

// Keeps what it does not name and writes absent members as null.
struct Kept {
  std::string id;
  std::optional<std::string> note;
  // Ordered by key, not by arrival, and by byte value, so "B" comes before "a".
  json::Value::Object extra;

  static constexpr auto json_spec() {
    // Unlike Probe, this record writes an absent note as null, and it refuses the positional form.
    return json::record<Kept>("Kept", json::required("id", &Kept::id), json::optional("note", &Kept::note),
                              json::extra(&Kept::extra))
        .with_absent_as_null();
  }
};

// A read outcome as one comparable text: the record written back, or "error: " and the fault.
template <class T>
std::string outcome(json::Read<T> const& r) {
  if (r.has_error()) return "error: " + r.error().text;
  return json::write(*r);
}

// Reads the body as if it came in pieces of the given size, which must be at least 1 or the loop
// would not advance. Faults can come from three stages: feed() for a bad byte, finish() for a body
// that ends too soon, and read() for a well-formed value of the wrong shape.
template <class T>
std::string read_in_pieces(std::string_view body, std::size_t piece) {
  json::Parser p;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (auto f = p.feed(body.substr(at, piece))) return "error: " + f->text;
  }
  // An empty body never enters the loop, so finish() is what reports its end of input.
  auto doc = p.finish();
  if (!doc) return "error: " + doc.error().text;
  return outcome(json::read<T>(*doc));
}

// The input is raw bytes, not necessarily valid UTF-8 or JSON.
struct Case {
  std::string input;
  std::string expected;  // the value written back, or "error: ..."
};

// What a Probe with only its id looks like when written: defaulted members appear, optional ones
// do not. It must stay above the table, which copies it while globals are initialised in order.
std::string const minimal = R"({"id":"a","label":"","on":false,"n":0,"inners":[]})";

// Columns count from 1. In {"id":"a"} x the object takes ten columns and the space one, so the
// stray x is at 12; an early end is reported one past the last byte, so tru gives 4. The broken
// surrogate pair is reported at 16, the first hex digit of the second escape, where it can no
// longer be a trailing half. For doubles, 1e-400 becomes 0, while -1e400 is accepted on reading
// but comes back as null, since infinity has no JSON form.
std::vector<Case> const probe_cases = {
    // presences
    {R"({"id":"a"})", minimal},
    {" \r\n\t{\"id\":\"a\"} \n ", minimal},
    {R"({})", "error: missing field `id`"},
    {R"({"id":null})", "error: invalid type: null, expected a string"},
    {R"({"id":"a","label":null})", "error: invalid type: null, expected a string"},
    {R"({"id":"a","inners":null})", "error: invalid type: null, expected a sequence"},
    {R"({"id":"a","port":null,"ratio":null,"list":null})", minimal},
    {R"({"id":"a","list":[]})", R"({"id":"a","label":"","on":false,"n":0,"inners":[],"list":[]})"},
    {R"({"id":"a","label":"L","on":true,"n":-4,"port":8843,"ratio":0.5,"inners":[{"name":"x","count":2}],"list":[1,2]})",
     R"({"id":"a","label":"L","on":true,"n":-4,"port":8843,"ratio":0.5,"inners":[{"name":"x","count":2}],"list":[1,2]})"},
    // keys: exact, unknown skipped at any depth, named ones once
    {R"({"ID":"b","id":"a"})", minimal},
    {R"({"id":"a","zzz":{"deep":[1,2,{"id":5,"id":6}],"x":null}})", minimal},
    {R"({"zzz":1,"zzz":[],"id":"a"})", minimal},
    {R"({"id":"a","id":"b"})", "error: duplicate field `id`"},
    {R"({"id":"a","port":null,"port":1})", "error: duplicate field `port`"},
    {R"({"id":"a","inners":[{"name":"x","name":"y"}]})", "error: duplicate field `name`"},
    // integers
    {R"({"id":"a","n":9223372036854775807})",
     R"({"id":"a","label":"","on":false,"n":9223372036854775807,"inners":[]})"},
    {R"({"id":"a","n":-9223372036854775808})",
     R"({"id":"a","label":"","on":false,"n":-9223372036854775808,"inners":[]})"},
    {R"({"id":"a","n":9223372036854775808})",
     "error: invalid value: integer `9223372036854775808`, expected i64"},
    {R"({"id":"a","n":-9223372036854775809})",
     "error: invalid value: integer `-9223372036854775809`, expected i64"},
    {R"({"id":"a","n":123456789012345678901234567890})",
     "error: invalid value: integer `123456789012345678901234567890`, expected i64"},
    {R"({"id":"a","n":5.0})", "error: invalid type: floating point `5.0`, expected i64"},
    {R"({"id":"a","n":1e3})", "error: invalid type: floating point `1e3`, expected i64"},
    {R"({"id":"a","n":"5"})", "error: invalid type: string \"5\", expected i64"},
    {R"({"id":"a","n":true})", "error: invalid type: boolean `true`, expected i64"},
    {R"({"id":"a","port":65535})", R"({"id":"a","label":"","on":false,"n":0,"port":65535,"inners":[]})"},
    {R"({"id":"a","port":65536})", "error: invalid value: integer `65536`, expected u16"},
    {R"({"id":"a","port":-1})", "error: invalid value: integer `-1`, expected u16"},
    {R"({"id":"a","list":[1,null]})", "error: invalid type: null, expected i64"},
    // doubles
    {R"({"id":"a","ratio":1})", R"({"id":"a","label":"","on":false,"n":0,"ratio":1,"inners":[]})"},
    {R"({"id":"a","ratio":1E-1})", R"({"id":"a","label":"","on":false,"n":0,"ratio":0.1,"inners":[]})"},
    {R"({"id":"a","ratio":1e-400})", R"({"id":"a","label":"","on":false,"n":0,"ratio":0,"inners":[]})"},
    {R"({"id":"a","ratio":-1e400})", R"({"id":"a","label":"","on":false,"n":0,"ratio":null,"inners":[]})"},
    {R"({"id":"a","ratio":"1"})", "error: invalid type: string \"1\", expected f64"},
    // other kinds
    {R"({"id":"a","on":1})", "error: invalid type: integer `1`, expected a boolean"},
    {R"({"id":{}})", "error: invalid type: map, expected a string"},
    {R"({"id":[]})", "error: invalid type: sequence, expected a string"},
    {R"("x")", "error: invalid type: string \"x\", expected struct Probe"},
    {R"(null)", "error: invalid type: null, expected struct Probe"},
    {R"({"id":"a","inners":[{"name":"x"},null]})", "error: invalid type: null, expected struct Inner"},
    {R"({"id":"a","inners":[{}]})", "error: missing field `name`"},
    // texts: escapes decoded
    {R"({"id":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
     "{\"id\":\"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xF0\x9F\x98\x80\",\"label\":\"\",\"on\":false,\"n\":0,\"inners\":[]}"},
    // positional form
    {R"(["a"])", minimal},
    {R"(["a","L",true,7,80])", R"({"id":"a","label":"L","on":true,"n":7,"port":80,"inners":[]})"},
    {R"(["a","",false,0,null,null,[["x"],["y",3]]])",
     R"({"id":"a","label":"","on":false,"n":0,"inners":[{"name":"x"},{"name":"y","count":3}]})"},
    {R"([])", "error: invalid length 0, expected struct Probe with 8 elements"},
    {R"(["a","",false,0,null,null,[],null,1])", "error: invalid length 9, expected struct Probe with 8 elements"},
    {R"([null])", "error: invalid type: null, expected a string"},
    {R"(["a",null])", "error: invalid type: null, expected a string"},
    // one value per body, well-formed JSON
    {R"({"id":"a"} x)", "error: trailing characters at line 1 column 12"},
    {R"({"id":"a"}{})", "error: trailing characters at line 1 column 11"},
    {"{\"id\":\"a\"}\n\n ]", "error: trailing characters at line 3 column 2"},
    {R"("a" "b")", "error: trailing characters at line 1 column 5"},
    {"", "error: EOF while parsing a value at line 1 column 1"},
    {"  ", "error: EOF while parsing a value at line 1 column 3"},
    {R"({"id":"a")", "error: EOF while parsing an object at line 1 column 10"},
    {R"({"id":"a","inners":[)", "error: EOF while parsing a list at line 1 column 21"},
    {R"({"id":"a)", "error: EOF while parsing a string at line 1 column 9"},
    {R"({"id":'a'})", "error: invalid JSON: unexpected `'` at line 1 column 7"},
    {R"({"id":"a",})", "error: invalid JSON: unexpected `}` at line 1 column 11"},
    {"{\"id\":\"a\xFF\"}", "error: invalid JSON: unexpected byte 0xFF at line 1 column 9"},
    // a bad UTF-8 sequence is reported at its lead byte, also when a piece boundary falls inside it
    {"{\"id\":\"a\xE2" "due\"}", "error: invalid JSON: unexpected byte 0xE2 at line 1 column 9"},
    {"{\"id\":\"\xF0\x9F\x98x\"}", "error: invalid JSON: unexpected byte 0xF0 at line 1 column 8"},
    // a leading surrogate must be followed by a trailing one, also when a piece boundary falls inside the pair
    {R"({"id":"\ud83d\u00e9"})", "error: invalid unicode code point at line 1 column 16"},
    {"{\"id\":\"a\nb\"}", "error: invalid JSON: unexpected byte 0x0A at line 1 column 9"},
    {R"({"id":"a","n":01})", "error: invalid JSON: unexpected `1` at line 1 column 16"},
    {R"({"id":"\x"})", "error: invalid JSON: unexpected `x` at line 1 column 9"},
    {R"({"id":"a",/*c*/"n":1})", "error: invalid JSON: unexpected `/` at line 1 column 11"},
    {R"(tru)", "error: EOF while parsing a value at line 1 column 4"},
};

TEST(json_read, RulesTable) {
  for (auto const& c : probe_cases) {
    // Failures do not stop the loop, so one run shows every row that is off.
    EXPECT_EQ(outcome(json::read<Probe>(c.input)), c.expected) << "input: " << c.input;
  }
}

TEST(json_read, EveryPieceSizeGivesTheSameOutcome) {
  for (auto const& c : probe_cases) {
    // The upper bound is at least 1 so that the empty input is still tried once. The largest piece
    // is the whole body.
    for (std::size_t piece = 1; piece <= std::max<std::size_t>(c.input.size(), 1); ++piece) {
      // Stops at the first mismatch, because a broken row would otherwise fail again for nearly
      // every size.
      ASSERT_EQ(read_in_pieces<Probe>(c.input, piece), c.expected)
          << "input: " << c.input << " in pieces of " << piece;
    }
  }
}

// Numbers keep their spelling and are not converted while parsing. The 22-digit mantissa and
// 18446744073709551616, which is 2 to the 64th, would not survive a 64-bit integer, and -0.0 and
// 1E+2 would lose their form.
TEST(json_read, NumbersKeepTheirTextInEveryPieceSize) {
  std::string const body = R"([-12345678901234567890123e-7,0,-0.0,18446744073709551616,1E+2])";
  for (std::size_t piece = 1; piece <= body.size(); ++piece) {
    json::Parser p;
    // Here each piece is a temporary string that is gone once feed() returns, so the parser has to
    // keep its own copy of anything unfinished, such as half a number.
    for (std::size_t at = 0; at < body.size(); at += piece) ASSERT_FALSE(p.feed(body.substr(at, piece)));
    auto doc = p.finish();
    ASSERT_TRUE(doc) << doc.error().text;
    // These are views that own no text, so they are compared while the document is still in scope.
    std::vector<std::string_view> texts;
    for (auto n : doc->root()) texts.push_back(n.text());
    EXPECT_EQ(texts, (std::vector<std::string_view>{"-12345678901234567890123e-7", "0", "-0.0",
                                                    "18446744073709551616", "1E+2"}));
  }
}

TEST(json_read, DeepNestingIsRefused) {
  // The 200 nested arrays sit under a key that Probe does not name, so the depth limit must also
  // hold for values that are skipped.
  std::string deep = R"({"id":"a","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto r = json::read<Probe>(deep);
  ASSERT_TRUE(r.has_error());
  // rfind with position 0 tests for a prefix, leaving the position that follows the message open.
  EXPECT_EQ(r.error().text.rfind("recursion limit exceeded", 0), 0u) << r.error().text;
}

TEST(json_read, KeptMembersAreOrderedByKeyAndWrittenBackExactly) {
  // A repeated key is allowed among kept members and the last value stands: z ends as "last", and
  // inside B the list under y gives way to the object. Nested members are sorted too, so x is
  // written before y.
  auto r = json::read<Kept>(
      R"({"z":1,"id":"a","B":{"y":[1,2.50],"x":12345678901234567890123,"y":{"q":-0}},"a":null,"z":"last"})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->extra.size(), 3u);
  // The 23-digit number and -0 come back digit for digit, so kept numbers are held as text and not
  // as doubles.
  EXPECT_EQ(json::write(*r),
            R"({"id":"a","note":null,"B":{"x":12345678901234567890123,"y":{"q":-0}},"a":null,"z":"last"})");
  EXPECT_EQ(outcome(json::read<Kept>(R"(["a",null])")), "error: invalid type: sequence, expected struct Kept");
  EXPECT_EQ(outcome(json::read<Kept>(R"({"id":"a","id":"b"})")), "error: duplicate field `id`");

  // A kept member that shares a named key is not written twice.
  Kept k{"a", "n", {}};
  // The id member of the record wins over the kept one. The key n is written because Kept names no
  // such key; "n" is only the value of its note.
  k.extra["id"] = "other";
  k.extra["n"] = json::Value::integer(-7);
  EXPECT_EQ(json::write(k), R"({"id":"a","note":"n","n":-7})");
}

TEST(json_read, ALargeBodyReadsInLinearTime) {
  std::string body = R"({"id":"big","inners":[)";
  std::string const name(100, 'x');
  std::size_t count = 0;
  while (body.size() < 16 * 1024 * 1024) {
    // The count is raised on every pass, but the comma is skipped on the first, when it was still
    // 0. Items are thus numbered from 1 and the last one carries the total, which the check on
    // back() uses.
    if (count++) body += ',';
    body += R"({"name":")" + name + R"(","count":)" + std::to_string(count) + "}";
  }
  body += "]}";
  auto start = std::chrono::steady_clock::now();
  auto r = json::read<Probe>(body);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->inners.size(), count);
  EXPECT_EQ(r->inners.back().count, static_cast<std::int64_t>(count));
  // A loose bound: it is meant to catch time that grows with the square of the size over 16 MiB,
  // not to measure speed. Building the body is outside the timed part.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(json_write, KeysInDeclarationOrderAndAbsentOptionalsLeftOut) {
  Probe p;
  p.id = "x";
  p.ratio = 0.25;
  p.inners.push_back(Inner{"i", std::nullopt});
  // The ratio stands between n and inners, as declared, although it was set after the id alone.
  // The absent port, list and nested count leave no trace.
  EXPECT_EQ(json::write(p), R"({"id":"x","label":"","on":false,"n":0,"ratio":0.25,"inners":[{"name":"i"}]})");
}

TEST(json_write, DoublesInShortestRoundTripForm) {
  // Includes the smallest subnormal, the largest finite double and negative zero, where a short
  // form most easily loses bits.
  double const values[] = {0.1, 1.0 / 3, 1e300, 5e-324, -0.0, 1.0, 123456789012345678.0, 2.5e-7,
                           std::numeric_limits<double>::max()};
  for (double v : values) {
    json::Writer w;
    w.number(v);
    auto text = w.take();
    double back = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    // Compares bytes because == holds 0.0 and -0.0 to be equal and would miss a lost sign.
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    // from_chars also accepts forms that JSON forbids, such as "1.", so the text is checked
    // against the JSON grammar as well.
    EXPECT_TRUE(json::is_number_text(text)) << text;
  }
  EXPECT_EQ(json::Writer().number(0.1).take(), "0.1");
  // A whole double is written without a fraction here.
  EXPECT_EQ(json::Writer().number(1.0).take(), "1");
  EXPECT_EQ(json::Writer().number(std::nan("")).take(), "null");
  EXPECT_EQ(json::Writer().number(-std::numeric_limits<double>::infinity()).take(), "null");
}

TEST(json_write, TextsAreEscaped) {
  json::Writer w;
  w.begin_array().string("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f é \xF0\x9F\x98\x80").string("bad\xFF\xC3(\xED\xA0\x80!");
  w.end_array();
  EXPECT_EQ(w.take(),
            "[\"q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f é \xF0\x9F\x98\x80\","
            "\"bad\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!\"]");
}

TEST(json_write, NestedContainersAndValues) {
  json::Writer w;
  w.begin_object().key("a").begin_array().integer(-1).unsigned_integer(18446744073709551615u).null().end_array();
  w.key("b").begin_object().end_object().key("c").boolean(true).key("d").raw_number("1.0e5");
  // raw_number() copies its text as it stands only if it is a JSON number: 1.0e5 keeps its
  // spelling above, while "1." has no digit after the point and is written as null, so the output
  // stays valid JSON.
  w.key("e").raw_number("1.").key("f").value(json::Value(json::Value::Array{json::Value::number(2.5), "s"}));
  w.end_object();
  EXPECT_EQ(w.take(), R"({"a":[-1,18446744073709551615,null],"b":{},"c":true,"d":1.0e5,"e":null,"f":[2.5,"s"]})");
}

}  // namespace
