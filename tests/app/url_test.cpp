// The URL parser against Node's URL over one file of tricky inputs: every field compared, failure meeting failure,
// except the inputs the file marks as refused (accepted by the web's rules, refused here on purpose).
#include "url/url.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace url = corvelle::url;
namespace json = boost::json;

namespace {

// Compares the URL parser with Node's by running both over the same case file and matching results
// by index. Node's output is a JSON array with an object of fields for a parsed input and null for
// a failure, and fields turns a parsed Url into the same shape. Accepted URLs are also written out
// and parsed again. Two smaller tests cover with_path, effective ports and bytes that are not
// UTF-8.
std::string data(std::string const& name) { return std::string(CORVELLE_TEST_DATA_DIR) + "/url/" + name; }

std::string run_node(std::string const& script, std::string const& cases) {
  std::string cmd = "node '" + script + "' '" + cases + "'";
  // A popen stream has to be closed with pclose, which also waits for node to end. Its exit status
  // is dropped, so a failed run shows up as missing output.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  return out;
}

// The results are compared as serialized text and the object keeps insertion order, so the keys
// must be added in the order the script writes them.
json::object fields(url::Url const& u) {
  json::object o;
  o["href"] = u.href();
  o["protocol"] = std::string(u.scheme()) + ":";
  o["username"] = u.username();
  o["password"] = u.password();
  o["hostname"] = u.host();
  o["port"] = u.port() ? std::to_string(*u.port()) : "";
  o["pathname"] = u.path();
  auto q = u.query();
  o["search"] = q && !q->empty() ? "?" + std::string(*q) : "";
  auto f = u.fragment();
  o["hash"] = f && !f->empty() ? "#" + std::string(*f) : "";
  return o;
}

TEST(Url, AgreesWithNodeOverTrickyInputs) {
  std::ifstream in(data("cases.json"));
  std::stringstream text;
  text << in.rdbuf();
  json::array cases = json::parse(text.str()).as_array();
  std::string node_out = run_node(data("node_url.js"), data("cases.json"));
  ASSERT_FALSE(node_out.empty()) << "node did not run";
  json::array expected = json::parse(node_out).as_array();
  // Results carry no input of their own and are paired by index, so the counts must agree first.
  ASSERT_EQ(expected.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto const& c = cases[i].as_array();
    std::string input(c[0].as_string());
    // The base may be null, which lets a case without one still carry the mark in third place.
    bool has_base = c.size() > 1 && c[1].is_string();
    bool refused = c.size() > 2 && c[2] == "refused";
    SCOPED_TRACE("input " + json::serialize(c[0]) + (has_base ? " base " + json::serialize(c[1]) : ""));

    boost::system::result<url::Url, url::ParseError> got = url::ParseError::Invalid;
    if (has_base) {
      auto base = url::parse(c[1].as_string());
      ASSERT_TRUE(base.has_value());
      got = url::parse(input, &*base);
    } else {
      got = url::parse(input);
    }

    // Handled before the comparison, because node accepts these inputs. The error must be
    // Unsupported, which tells a deliberate refusal from a malformed URL.
    if (refused) {
      EXPECT_FALSE(expected[i].is_null()) << "a refused input must be one the web's rules accept";
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), url::ParseError::Unsupported);
      continue;
    }
    if (expected[i].is_null()) {
      // The message is built only when the check fails, and then got holds a URL, so reading href
      // is valid.
      EXPECT_FALSE(got.has_value()) << "accepted as " << got->href();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << "refused; node gives " << json::serialize(expected[i]);
    EXPECT_EQ(json::serialize(fields(*got)), json::serialize(expected[i]));
    // What the parser writes, it reads back unchanged.
    auto again = url::parse(got->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), got->href());
  }
}

TEST(Url, WithPathSetsThePathAndDropsQueryAndFragment) {
  struct Case {
    char const* url;
    char const* path;
    char const* want;
  };
  // A ? or # in the new path is escaped and cannot start a query or fragment. about:blank has an
  // opaque path, which stays while its query goes.
  Case const cases[] = {
      {"https://corvelle.app", "/library", "https://corvelle.app/library"},
      {"https://corvelle.app:8443/x?q#f", "/get", "https://corvelle.app:8443/get"},
      {"https://corvelle.app/", "/g/a b?c#d", "https://corvelle.app/g/a%20b%3Fc%23d"},
      {"https://corvelle.app/", "/a/../library/./x", "https://corvelle.app/library/x"},
      {"https://corvelle.app/", "library", "https://corvelle.app/library"},
      {"https://corvelle.app/", "", "https://corvelle.app/"},
      {"https://corvelle.app/", "\\library\\game", "https://corvelle.app/library/game"},
      {"about:blank?x", "/y", "about:blank"},
  };
  for (auto const& c : cases) {
    auto u = url::parse(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    EXPECT_EQ(url::with_path(*u, c.path).href(), c.want) << c.url << " + " << c.path;
  }
}

TEST(Url, EffectivePortAndRefusedBytes) {
  EXPECT_EQ(url::parse("https://h/")->effective_port(), 443);
  EXPECT_EQ(url::parse("https://h:8443/")->effective_port(), 8443);
  EXPECT_EQ(url::parse("ftp://h/")->effective_port(), 21);
  // A custom scheme has no default port, so without a written one there is no value at all.
  EXPECT_FALSE(url::parse("corvelle-app://localhost/")->effective_port().has_value());
  // Bytes that are not UTF-8 cannot come from a browser; they are refused.
  auto bad = url::parse("https://h/\xff");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), url::ParseError::Unsupported);
}

}  // namespace
