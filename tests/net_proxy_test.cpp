// The proxy rule's pure parts: which route a resolver's answer gives, the CONNECT and SOCKS5 handshakes'
// bytes, the texts of their failures, a resolver that fails or hangs, and what GIO's resolver answers for the
// environment a user sets. The handshakes against real proxies: tests/app/proxy_sealed_test.cpp.
#include "cloud/redirect.hpp"
#include "net/proxy.hpp"
#include "net/proxy_lookup.hpp"
#include "net/system_proxy.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace corvelle::net {
namespace {

using namespace std::chrono_literals;

std::string show(Result<Route> const& r) {
  if (!r) return "error: " + r.error().text();
  if (!*r) return "direct";
  auto const& p = **r;
  std::string out = (p.kind == ProxyKind::http ? "http " : "socks5 ") + p.display();
  if (p.user) out += " user=" + *p.user;
  if (p.password) out += " password=" + *p.password;
  return out;
}

TEST(ProxyRoute, TheFirstUsableEntryOfTheAnswer) {
  struct Case {
    std::vector<std::string> answer;
    std::string route;
  };
  std::vector<Case> cases{
      {{}, "direct"},
      {{"direct://"}, "direct"},
      {{"http://10.0.0.1:3128"}, "http 10.0.0.1:3128"},
      {{"HTTP://proxy.example"}, "http proxy.example:80"},
      {{"http://us%20er:p%40ss%3Aw@proxy.example:8080"}, "http proxy.example:8080 user=us er password=p@ss:w"},
      {{"http://alice@proxy.example:8080"}, "http proxy.example:8080 user=alice"},
      {{"socks5://[::1]:1080"}, "socks5 [::1]:1080"},
      {{"socks5h://proxy.example"}, "socks5 proxy.example:1080"},
      // GNOME's answer for a SOCKS setting: the first kind this client speaks is taken.
      {{"socks4a://h:1", "socks5://h:2", "socks4://h:3"}, "socks5 h:2"},
      {{"socks4://127.0.0.1:3128"},
       "error: could not connect: the proxy 127.0.0.1:3128 uses socks4, which this program cannot use"},
      {{"https://u:secret@proxy.example:443"},
       "error: could not connect: the proxy proxy.example:443 uses https, which this program cannot use"},
      {{"not a url"}, "error: could not connect: the system's proxy setting is not an address that can be used"},
      {{"http://:8080"}, "error: could not connect: the system's proxy setting is not an address that can be used"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(show(choose_route(c.answer)), c.route) << (c.answer.empty() ? "(empty)" : c.answer.front());
  }
  // A credential never reaches a failure text, and proxies differ in a pool by who uses them.
  EXPECT_EQ(show(choose_route({"socks4://u:secret@h:1"})).find("secret"), std::string::npos);
  auto as_alice = choose_route({"http://alice:pw-zq9@h:1"});
  auto as_bob = choose_route({"http://bob:pw-zq9@h:1"});
  EXPECT_NE((*as_alice)->pool_key(), (*as_bob)->pool_key());
  EXPECT_EQ((*as_alice)->pool_key().find("pw-zq9"), std::string::npos);
}

TEST(ProxyRoute, WebSocketsAreAskedAsTheirHttpUrls) {
  EXPECT_EQ(proxy_lookup_url("wss://rt.example/app/k?x=1"), "https://rt.example/app/k?x=1");
  EXPECT_EQ(proxy_lookup_url("WS://rt.example:6001/"), "http://rt.example:6001/");
  EXPECT_EQ(proxy_lookup_url("https://api.example/v1"), "https://api.example/v1");
}

TEST(ProxyHandshake, ConnectRequest) {
  Proxy open{ProxyKind::http, "proxy.example", 3128, false, {}, {}};
  EXPECT_EQ(connect_request(open, "api.example", 443, "Corvelle-Desktop/0.1.0"),
            "CONNECT api.example:443 HTTP/1.1\r\nHost: api.example:443\r\nUser-Agent: Corvelle-Desktop/0.1.0\r\n\r\n");
  EXPECT_EQ(connect_request(open, "::1", 8443, ""), "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n");
  Proxy with_password = open;
  with_password.user = "alice";
  with_password.password = "s3cret";
  EXPECT_EQ(connect_request(with_password, "10.0.0.5", 443, ""),
            "CONNECT 10.0.0.5:443 HTTP/1.1\r\nHost: 10.0.0.5:443\r\n"
            "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
  Proxy user_only = open;
  user_only.user = "alice";
  EXPECT_NE(connect_request(user_only, "h", 1, "").find("Basic YWxpY2U6\r\n"), std::string::npos);
}

TEST(ProxyHandshake, ConnectReplies) {
  struct Case {
    std::string head;
    std::optional<std::pair<unsigned, std::string>> reply;
  };
  std::vector<Case> cases{
      {"HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n",
       {{200, "Connection established"}}},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", {{407, "Proxy Authentication Required"}}},
      {"HTTP/1.1 200\r\n\r\n", {{200, ""}}},
      {"HTTP/1.1 502 Bad\x01Gateway  \r\n\r\n", {{502, "Bad?Gateway"}}},
      {"HTTP/1.1 403 " + std::string(200, 'x') + "\r\n\r\n", {{403, std::string(80, 'x')}}},
      {"SSH-2.0-OpenSSH_9.2\r\n", std::nullopt},
      {"HTTP/1.1 20x OK\r\n\r\n", std::nullopt},
      {"HTTP/2 200\r\n\r\n", std::nullopt},
      {"HTTP/1.1 2000 OK\r\n\r\n", std::nullopt},
  };
  for (auto const& c : cases) {
    auto r = parse_connect_reply(c.head);
    ASSERT_EQ(r.has_value(), c.reply.has_value()) << c.head;
    if (r) {
      EXPECT_EQ(r->status, c.reply->first) << c.head;
      EXPECT_EQ(r->reason, c.reply->second) << c.head;
    }
  }
}

TEST(ProxyHandshake, Socks5Messages) {
  Proxy open{ProxyKind::socks5, "h", 1080, false, {}, {}};
  Proxy signed_in = open;
  signed_in.user = "bob";
  signed_in.password = "pw";
  EXPECT_EQ(socks5_greeting(open), std::string("\x05\x01\x00", 3));
  EXPECT_EQ(socks5_greeting(signed_in), std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(socks5_password_request(signed_in), std::string("\x01\x03" "bob" "\x02" "pw"));
  Proxy too_long = signed_in;
  too_long.password = std::string(256, 'p');
  EXPECT_FALSE(socks5_password_request(too_long));

  EXPECT_EQ(socks5_connect_request("api.example", 443, false),
            std::string("\x05\x01\x00\x03\x0b" "api.example" "\x01\xbb", 18));
  EXPECT_EQ(socks5_connect_request("10.1.2.3", 8843, true),
            std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x22\x8b", 10));
  auto v6 = socks5_connect_request("::1", 80, true);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->size(), 4u + 16u + 2u);
  EXPECT_EQ((*v6)[3], '\x04');
  EXPECT_EQ((*v6)[19], '\x01');
  EXPECT_FALSE(socks5_connect_request(std::string(256, 'a'), 1, false));

  auto rest = [](unsigned char atyp, unsigned char fifth) {
    std::array<unsigned char, 5> head{5, 0, 0, atyp, fifth};
    return socks5_reply_rest(std::span<const unsigned char, 5>(head));
  };
  EXPECT_EQ(rest(1, 0), 5u);
  EXPECT_EQ(rest(4, 0), 17u);
  EXPECT_EQ(rest(3, 9), 11u);
  EXPECT_FALSE(rest(7, 0));
}

TEST(ProxyHandshake, FailureTexts) {
  Proxy http{ProxyKind::http, "10.77.0.2", 3128, true, "alice", "s3cret"};
  Proxy socks{ProxyKind::socks5, "fd00::2", 1080, true, "bob", "pw"};
  EXPECT_EQ(proxy_refused_text(http, {407, "Proxy Authentication Required"}),
            "the proxy 10.77.0.2:3128 refused the connection (HTTP 407 Proxy Authentication Required)");
  EXPECT_EQ(proxy_refused_text(http, {403, ""}), "the proxy 10.77.0.2:3128 refused the connection (HTTP 403)");
  EXPECT_EQ(proxy_socks_refused_text(socks, 5),
            "the proxy [fd00::2]:1080 refused the connection (SOCKS5 reply 5: connection refused)");
  EXPECT_EQ(proxy_unreachable_text(http, "connection refused"),
            "the proxy 10.77.0.2:3128 could not be reached (connection refused)");
  EXPECT_EQ(proxy_broken_text(socks), "the proxy [fd00::2]:1080 did not answer as a SOCKS5 proxy");
  for (auto const& text : {proxy_refused_text(http, {407, "x"}), proxy_wants_password_text(socks),
                           proxy_password_refused_text(socks), proxy_closed_text(http)}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  }
}

TEST(ProxyLookup, ResolversThatFailOrHang) {
  runtime::Runtime rt(1);
  auto lookup = [&](ProxyResolver r, std::optional<std::chrono::steady_clock::duration> limit) {
    auto task = find_route(std::move(r), "https://api.example/v1", limit);
    return show(runtime::block_on(rt, std::move(task)));
  };
  EXPECT_EQ(lookup(nullptr, std::nullopt), "direct");
  std::string asked;
  EXPECT_EQ(lookup([&](std::string const& url) {
              asked = url;
              return std::vector<std::string>{"http://p:1"};
            }, std::nullopt),
            "http p:1");
  EXPECT_EQ(asked, "https://api.example/v1");
  EXPECT_EQ(lookup([](std::string const&) { return std::optional<std::vector<std::string>>(); }, std::nullopt),
            "error: could not connect: the system's proxy settings could not be read");
  EXPECT_EQ(lookup([](std::string const&) -> std::optional<std::vector<std::string>> { throw std::runtime_error("x"); },
                   std::nullopt),
            "error: could not connect: the system's proxy settings could not be read");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup([](std::string const&) {
              std::this_thread::sleep_for(1s);
              return std::vector<std::string>{};
            }, 50ms),
            "error: timed out: the system's proxy settings were not read in time");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
}

// What GIO's default resolver makes of the environment a user sets (no desktop settings in the test's home).
TEST(ProxyLookup, TheSystemResolverReadsTheEnvironment) {
  struct Case {
    std::vector<std::pair<char const*, char const*>> env;
    std::string url;
    std::vector<std::string> answer;
  };
  std::vector<Case> cases{
      {{}, "https://api.example/v1", {"direct://"}},
      {{{"https_proxy", "http://u:p@10.0.0.9:3128"}}, "https://api.example/v1", {"http://u:p@10.0.0.9:3128"}},
      {{{"https_proxy", "socks5://10.0.0.9:1080"}}, "https://api.example/v1", {"socks5://10.0.0.9:1080"}},
      {{{"http_proxy", "http://10.0.0.9:3128"}}, "https://api.example/v1", {"http://10.0.0.9:3128"}},
      {{{"https_proxy", "http://10.0.0.9:3128"}, {"no_proxy", "api.example"}}, "https://api.example/v1", {"direct://"}},
      {{{"https_proxy", "http://10.0.0.9:3128"}, {"no_proxy", ".example"}}, "https://api.example/v1", {"direct://"}},
  };
  auto resolver = system_proxy_resolver();
  for (auto const& c : cases) {
    for (auto const* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) ::unsetenv(name);
    for (auto const& [name, value] : c.env) ::setenv(name, value, 1);
    auto answer = resolver(c.url);
    ASSERT_TRUE(answer) << c.url;
    EXPECT_EQ(*answer, c.answer) << (c.env.empty() ? "no proxy" : c.env.front().second);
  }
  for (auto const* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) ::unsetenv(name);
}

}  // namespace
}  // namespace corvelle::net

namespace corvelle::cloud {
namespace {

TEST(DownloadRedirectRules, TargetsAndOrigins) {
  struct Case {
    std::string location;
    std::optional<std::string> next;
  };
  std::string const from = "https://api.example/v1/builds/B/download?x=1";
  std::vector<Case> cases{
      {"https://cdn.example/b/1?sig=a", "https://cdn.example/b/1?sig=a"},
      {"/v1/builds/B/mirror", "https://api.example/v1/builds/B/mirror"},
      {"mirror#part", "https://api.example/v1/builds/B/mirror"},
      {"//cdn.example:8443/b", "https://cdn.example:8443/b"},
      {"HTTPS://cdn.example/b", "HTTPS://cdn.example/b"},
      {"http://cdn.example/b", std::nullopt},
      {"ftp://cdn.example/b", std::nullopt},
      {"https:///nohost", std::nullopt},
      {"https://[bad", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(https_redirect_target(from, c.location), c.next) << c.location;

  EXPECT_TRUE(same_origin("https://api.example/v1", "https://API.example:443/other"));
  EXPECT_FALSE(same_origin("https://api.example/v1", "https://api.example:8443/v1"));
  EXPECT_FALSE(same_origin("https://api.example/v1", "https://cdn.example/v1"));
  EXPECT_FALSE(same_origin("https://api.example/v1", "http://api.example/v1"));
  for (unsigned status : {301u, 302u, 303u, 307u, 308u}) EXPECT_TRUE(is_redirect(status)) << status;
  for (unsigned status : {200u, 300u, 304u, 305u, 306u}) EXPECT_FALSE(is_redirect(status)) << status;
}

}  // namespace
}  // namespace corvelle::cloud
