// The HTTP client against the test kit's fake server: successes, each failure kind, TLS checks, streaming,
// uploads and connection reuse.
#include "kit/http_server.hpp"
#include "kit/test_ca.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace corvelle;
using namespace std::chrono_literals;
using kit::Reply;
using net::ErrorKind;

namespace {

// Gives each test a runtime and blocking helpers around the asynchronous client. The runtime is a
// member of the fixture, so it outlives the clients and servers that a test body declares as
// locals.
class NetHttp : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};

  // Adds the kit's CA when the options name none, so these clients accept the fake server's
  // certificates. A test that needs a client without that trust has to call HttpClient::make
  // itself.
  net::HttpClient client(net::ClientOptions o = {}) {
    if (o.extra_ca_pem.empty()) o.extra_ca_pem = kit::TestCa::instance().ca_pem();
    return net::HttpClient::make(rt.executor(), std::move(o)).value();
  }
  // Blocks the test's thread until the request has ended. The request is taken by value, so a
  // caller can pass the same one again.
  net::Result<net::Response> send(net::HttpClient& c, net::Request r, std::size_t limit = net::default_body_limit) {
    return runtime::block_on(rt, c.send(std::move(r), limit));
  }
  net::Result<net::Response> get(net::HttpClient& c, std::string url) {
    net::Request r;
    r.url = std::move(url);
    return send(c, std::move(r));
  }
};

// The process id keeps parallel test runs apart, the counter keeps calls within one run apart. The
// stream is a temporary, closed at the end of its statement, so the content is written out before
// the path is returned. Removing the file is left to the caller.
std::filesystem::path temp_file(const std::string& content) {
  static std::atomic<int> n{0};
  auto p = std::filesystem::temp_directory_path() /
           ("net_http_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// Compares the kinds by name so that a failure prints words instead of numbers. The ASSERT leaves
// just this helper; the calling test goes on. The cause is matched in part, and an empty part
// matches any cause.
void expect_error(const net::Result<net::Response>& r, ErrorKind kind, const std::string& cause_part) {
  ASSERT_FALSE(r.has_value()) << "status " << r.value().status;
  EXPECT_EQ(net::kind_name(r.error().kind), net::kind_name(kind)) << r.error().text();
  EXPECT_NE(r.error().cause.find(cause_part), std::string::npos) << r.error().text();
}

TEST_F(NetHttp, GetsAReplyWithUserAgentAndQuery) {
  kit::HttpServer server;
  // Echoes the decoded value of a, so the reply shows that "b%20c" arrived as "b c".
  server.route("GET", "/v1/things", [](const kit::RecordedRequest& r) {
    return Reply::json(200, R"({"q":")" + r.query_value("a").value_or("") + "\"}").header("X-Extra", "yes");
  });
  auto c = client({.user_agent = "Corvelle-Desktop/0.1.0"});
  net::Request req;
  req.url = server.url("/v1/things?a=b%20c&d");
  req.headers = {{"Authorization", "Bearer tok"}};
  auto r = send(c, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, R"({"q":"b c"})");
  // The handler wrote "X-Extra": the lookup of reply headers ignores case.
  EXPECT_EQ(r->header("x-extra"), "yes");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/things");
  // A parameter without "=" is recorded with an empty value and not dropped.
  EXPECT_EQ(log[0].query, (kit::Fields{{"a", "b c"}, {"d", ""}}));
  EXPECT_EQ(log[0].header("user-agent"), "Corvelle-Desktop/0.1.0");
  EXPECT_EQ(log[0].header("authorization"), "Bearer tok");

  // The same request value can be sent again.
  auto again = send(c, req);
  ASSERT_TRUE(again);
  EXPECT_EQ(server.request_count(), 2u);
}

// A reply with any status is a success to the client; errors are for requests that got no complete
// reply. It is up to the caller to look at the status.
TEST_F(NetHttp, ReturnsRedirectsAndErrorStatusesUnfollowed) {
  kit::HttpServer server;
  server.route("GET", "/old", [](const auto&) { return Reply::text(302, "").header("Location", "/new"); });
  server.route("GET", "/broken", [](const auto&) { return Reply::text(503, "<html>down</html>", "text/html"); });
  auto c = client();
  auto r = get(c, server.url("/old"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302u);
  auto b = get(c, server.url("/broken"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 503u);
  EXPECT_EQ(b->body, "<html>down</html>");
  // Two requests for two calls: the client did not go on to /new by itself, nor repeat the 503.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(NetHttp, RefusedConnectionIsAConnectFailure) {
  auto c = client();
  auto r = get(c, "http://127.0.0.1:" + std::to_string(kit::closed_port()) + "/x");
  expect_error(r, ErrorKind::connect, "connection refused");
  // The text shown for the error must not contain the address that was dialled.
  EXPECT_EQ(r.error().text().find("127.0.0.1"), std::string::npos);
}

struct BuildCase {
  const char* name;
  std::string url;
  net::Headers headers;
  net::RequestBody body;
  std::string cause;
};

// The kind build, not connect, shows that these requests are turned down before a connection is
// tried. In the header case the value contains a line break, which would otherwise start a second
// header on the wire.
TEST_F(NetHttp, RequestsThatCannotBeBuilt) {
  const BuildCase cases[] = {
      {"no url", "not a url", {}, {}, "not a valid URL"},
      {"other scheme", "ftp://127.0.0.1/x", {}, {}, "not an http or https URL"},
      {"header injection", "http://127.0.0.1:1/x", {{"X-A", "a\r\nX-B: b"}}, {}, "line break"},
      {"bad header name", "http://127.0.0.1:1/x", {{"Bad Name", "v"}}, {}, "header name"},
      {"missing file", "http://127.0.0.1:1/x", {}, net::FileBody{"/nonexistent/body.bin"}, "no such file"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    net::Request r;
    r.method = "POST";
    r.url = tc.url;
    r.headers = tc.headers;
    r.body = tc.body;
    expect_error(send(c, r), ErrorKind::build, tc.cause);
  }
}

// The two time-outs are set in different places: read_timeout belongs to the client and limits the
// wait for data, total_timeout belongs to the request and limits all of it. An empty one sets no
// limit, so a case can show which of them fired.
struct FaultCase {
  const char* name;
  Reply reply;
  std::optional<net::Duration> read_timeout;
  std::optional<net::Duration> total_timeout;
  std::size_t limit;
  ErrorKind kind;
  std::string cause;
};

// Takes a finished reply, lets f change it and returns it, so that a table entry can be written as
// a single expression.
Reply with(Reply r, auto&& f) {
  f(r);
  return r;
}

TEST_F(NetHttp, FailuresTellWhereTheyHappened) {
  const std::size_t lim = net::default_body_limit;
  // The stalls last 20 s, far beyond the time-outs and beyond the 10 s checked at the end. The
  // slow body pauses for 100 ms, which never reaches its 5 s read limit, so only the 400 ms total
  // can end it. A chunked body announces no length, so its limit has to be counted while reading:
  // with chunks of 300 bytes, the fourth brings it to 1200 and over 1000.
  const FaultCase cases[] = {
      {"stall before headers, read time-out", with(Reply::text(200, "late"), [](Reply& r) { r.delay_before_headers = 20s; }),
       300ms, {}, lim, ErrorKind::timeout, "no reply arrived in time"},
      {"stall before headers, total time-out", with(Reply::text(200, "late"), [](Reply& r) { r.delay_before_headers = 20s; }),
       {}, 300ms, lim, ErrorKind::timeout, ""},
      {"stall mid-body, read time-out",
       with(Reply::generated(1 << 20), [](Reply& r) { r.delay_between_chunks = 20s; }), 300ms, {}, lim,
       ErrorKind::timeout, "the body stopped arriving"},
      {"slow body, total time-out",
       with(Reply::generated(1 << 20), [](Reply& r) { r.delay_between_chunks = 100ms; }), 5s, 400ms, lim,
       ErrorKind::timeout, ""},
      {"reset mid-body",
       with(Reply::generated(1 << 20), [](Reply& r) { r.cut = Reply::Cut::reset; r.cut_after = 100000; }), 5s, {},
       lim, ErrorKind::body, "connection reset by peer"},
      {"closed mid-body",
       with(Reply::generated(1 << 20), [](Reply& r) { r.cut = Reply::Cut::close; r.cut_after = 100000; }), 5s, {},
       lim, ErrorKind::body, "before the whole body arrived"},
      {"closed mid-body, chunked",
       with(Reply::generated(1 << 20), [](Reply& r) { r.chunked = true; r.cut = Reply::Cut::close; r.cut_after = 100000; }),
       5s, {}, lim, ErrorKind::body, "before the whole body arrived"},
      {"Content-Length longer than the body",
       with(Reply::text(200, std::string(1000, 'x')), [](Reply& r) { r.content_length = 2000; }), 5s, {}, lim,
       ErrorKind::body, "before the whole body arrived"},
      {"closed without a reply", with(Reply{}, [](Reply& r) { r.no_reply = true; }), 5s, {}, lim, ErrorKind::body,
       "connection was closed"},
      {"body over the limit", Reply::text(200, std::string(2000, 'x')), 5s, {}, 1000, ErrorKind::body,
       "larger than 1000 bytes"},
      {"chunked body over the limit", with(Reply::text(200, std::string(5000, 'x')), [](Reply& r) { r.chunked = true; r.chunk_size = 300; }),
       5s, {}, 1000, ErrorKind::body, "larger than 1000 bytes"},
  };
  kit::HttpServer server;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The same route is set again in each round, and the newest handler must be the one that
    // answers. It holds its own copy of the reply.
    server.route("GET", "/fault", [reply = tc.reply](const auto&) { return reply; });
    // Made anew for each case, because the read time-out is fixed when the client is made.
    auto c = client({.read_timeout = tc.read_timeout});
    net::Request r;
    r.url = server.url("/fault");
    r.timeout = tc.total_timeout;
    auto start = std::chrono::steady_clock::now();
    expect_error(send(c, r, tc.limit), tc.kind, tc.cause);
    // Well under the 20 s stalls: a client that reported the right error but only after waiting
    // out the server would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

// A certificate for cert_names is offered to a client that connects to host; sni is the server
// name that the server should have seen in the handshake.
struct TlsCase {
  const char* name;
  std::vector<std::string> cert_names;
  std::string host;
  bool trust_test_ca;
  std::optional<std::string> cause;  // none: the request succeeds
  std::string sni;
};

// Trust in the chain and the match of the name are separate checks, so there are cases that fail
// just one of them. Server name indication carries host names and not addresses, so a connection
// to an IP literal sends none.
TEST_F(NetHttp, TlsChecksTheChainAndTheName) {
  const TlsCase cases[] = {
      {"IP literal, no SNI", {"127.0.0.1"}, "127.0.0.1", true, {}, ""},
      {"host name with SNI", {"localhost"}, "localhost", true, {}, "localhost"},
      {"untrusted CA", {"127.0.0.1"}, "127.0.0.1", false, "certificate verify failed", ""},
      {"name not in the certificate", {"127.0.0.1"}, "localhost", true, "not for this host", ""},
      {"address not in the certificate", {"localhost"}, "127.0.0.1", true, "not for this host", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The certificate belongs to the server as a whole, so each case starts its own.
    kit::HttpServer server({.tls = true, .cert_names = tc.cert_names});
    server.route("GET", "/s", [](const auto&) { return Reply::text(200, "secret"); });
    net::ClientOptions o;
    o.extra_ca_pem = tc.trust_test_ca ? kit::TestCa::instance().ca_pem() : std::string();
    // Made directly and not through the fixture's client(), which would put the test CA back in
    // whenever extra_ca_pem is empty and so undo the untrusted case.
    auto c = net::HttpClient::make(rt.executor(), o).value();
    auto r = get(c, "https://" + tc.host + ":" + std::to_string(server.port()) + "/s");
    if (!tc.cause) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->body, "secret");
      ASSERT_EQ(server.request_count(), 1u);
      EXPECT_EQ(server.requests()[0].sni, tc.sni);
    } else {
      expect_error(r, ErrorKind::tls, *tc.cause);
      // The handshake has to fail before any of the request is sent; a client that checked the
      // certificate afterwards would leave a request in the log.
      EXPECT_EQ(server.request_count(), 0u);
    }
  }
}

// A broken certificate is reported when the client is made, not at its first TLS connection.
TEST_F(NetHttp, BadExtraCaFailsToBuild) {
  auto c = net::HttpClient::make(rt.executor(), {.extra_ca_pem = "-----BEGIN CERTIFICATE-----\nxx\n"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::build);
}

TEST_F(NetHttp, StreamsBodiesInChunks) {
  // 5255225 bytes, a multiple of none of the sizes in play (300000 for the buffer, 100000 for the
  // chunks, 1 MiB for pump's pieces), so the last piece is always a partial one.
  const std::uint64_t size = 5 * (1u << 20) + 12345;
  kit::HttpServer server({.tls = true});
  server.route("GET", "/len", [&](const auto&) { return Reply::generated(size); });
  server.route("GET", "/chunked", [&](const auto&) {
    return with(Reply::generated(size), [](Reply& r) { r.chunked = true; r.chunk_size = 100000; });
  });
  auto c = client();
  for (std::string path : {"/len", "/chunked"}) {
    SCOPED_TRACE(path);
    net::Request req;
    req.url = server.url(path);
    // Pull-style reads.
    std::string pulled;
    auto r = runtime::block_on(rt, [&]() -> runtime::Task<net::Result<unsigned>> {
      auto s = co_await c.open(req);
      if (!s) co_return s.error();
      std::vector<char> buf(300000);
      for (;;) {
        // A read may return less than the buffer holds, so just the first n bytes are appended.
        // Zero means the body is complete; a body that breaks off comes back as an error instead.
        auto n = co_await s->read(buf);
        if (!n) co_return n.error();
        if (*n == 0) break;
        pulled.append(buf.data(), *n);
      }
      // The length is known in advance only for /len, as a chunked reply does not announce it. A
      // wrong length is turned into status 0, which fails the check for 200 below.
      co_return path == "/len" && s->content_length() != size ? 0u : s->status();
    }());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 200u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 5 MB each.
    EXPECT_TRUE(pulled == kit::generated_bytes(0, size));

    // Pieces handed to a consumer on the blocking pool, none larger than the chunk size.
    std::vector<std::size_t> sizes;
    std::string pumped;
    auto p = runtime::block_on(rt, [&]() -> runtime::Task<net::Result<bool>> {
      auto s = co_await c.open(req);
      if (!s) co_return s.error();
      // The consumer's return value steers the pump: true asks for the next piece, false stops it.
      // sizes and pumped need no lock, because the test reads them after block_on has returned.
      co_return co_await s->pump([&](std::span<const char> chunk) {
        sizes.push_back(chunk.size());
        pumped.append(chunk.data(), chunk.size());
        return true;
      });
    }());
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_TRUE(*p);
    EXPECT_TRUE(pumped == kit::generated_bytes(0, size));
    for (auto n : sizes) {
      EXPECT_GT(n, 0u);
      EXPECT_LE(n, 1u << 20);
    }
  }
}

// A body that comes in pieces over a second: each piece reaches the consumer as it arrives, not once a chunk
// is full.
TEST_F(NetHttp, APumpHandsOnWhatArrivedAtOnce) {
  kit::HttpServer server({.tls = true});
  // 10000 bytes in chunks of 1000 make ten chunks with nine pauses, about 0.9 s in all.
  server.route("GET", "/slow", [](const auto&) {
    return with(Reply::generated(10000), [](Reply& r) {
      r.chunk_size = 1000;
      r.delay_between_chunks = 100ms;
    });
  });
  auto c = client();
  net::Request req{.url = server.url("/slow")};
  std::vector<std::chrono::steady_clock::time_point> calls;
  std::string pumped;
  auto p = runtime::block_on(rt, [&]() -> runtime::Task<net::Result<bool>> {
    auto s = co_await c.open(req);
    if (!s) co_return s.error();
    co_return co_await s->pump([&](std::span<const char> chunk) {
      calls.push_back(std::chrono::steady_clock::now());
      pumped.append(chunk.data(), chunk.size());
      return true;
    });
  }());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(*p);
  EXPECT_TRUE(pumped == kit::generated_bytes(0, 10000));
  // The bounds are looser than ten calls over 0.9 s, because neighbouring chunks may arrive
  // together on a busy machine. A pump that waited to fill its 1 MiB piece would make a single
  // call and fail both checks.
  ASSERT_GE(calls.size(), 5u);
  EXPECT_GE(calls.back() - calls.front(), 500ms);
}

// A pump whose task is cancelled while the consumer works returns only once that call has ended, and no
// call follows.
TEST_F(NetHttp, NoConsumerCallOutlivesACancelledPump) {
  kit::HttpServer server({.tls = true});
  // 100 chunks at 20 ms apart last about 2 s, so the body is still arriving when the pump is
  // cancelled and further calls would be possible.
  server.route("GET", "/slow", [](const auto&) {
    return with(Reply::generated(100000), [](Reply& r) {
      r.chunk_size = 1000;
      r.delay_between_chunks = 20ms;
    });
  });
  auto c = client();
  net::Request req{.url = server.url("/slow")};
  // Atomic, like in_call, because the consumer runs on another thread than the code that reads
  // them.
  std::atomic<int> calls{0};
  std::atomic<bool> in_call{false};
  runtime::Signal stop;
  // Starts as true so that the test also fails if the coroutine ends before it reaches the race.
  bool busy_at_return = true;
  auto raced = runtime::block_on(rt, [&]() -> runtime::Task<runtime::RaceEnd> {
    auto s = co_await c.open(req);
    // Any value other than cancelled would do: it makes the check on raced fail if the stream
    // could not be opened.
    if (!s) co_return runtime::RaceEnd::timed_out;
    auto pump = s->pump([&](std::span<const char>) {
      in_call = true;
      calls += 1;
      stop.set();  // cancelled while this call still runs
      // Holds the call open long after the signal, so a pump that returned at once on cancellation
      // would be caught with in_call still true.
      std::this_thread::sleep_for(300ms);
      in_call = false;
      return true;
    });
    // The pump is handed over to the race, while the stream s stays in this coroutine's frame and
    // so lives until the race has returned.
    auto r = co_await runtime::race(std::move(pump), 20s, &stop);
    busy_at_return = in_call;
    co_return r.end;
  }());
  EXPECT_EQ(raced, runtime::RaceEnd::cancelled);
  EXPECT_FALSE(busy_at_return);
  EXPECT_EQ(calls, 1);
  // Gives a late call time to show itself before the count is checked again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls, 1);
}

// Stopping is not an error: pump returns a success holding false, where a body read to its end
// gives true. Pieces are at most 1 MiB, so the 8 MiB would take eight calls or more if the false
// from the second were ignored.
TEST_F(NetHttp, ConsumerCanStopAPump) {
  kit::HttpServer server;
  server.route("GET", "/big", [](const auto&) { return Reply::generated(8u << 20); });
  auto c = client();
  int calls = 0;
  net::Request req{.url = server.url("/big")};
  auto p = runtime::block_on(rt, [&]() -> runtime::Task<net::Result<bool>> {
    auto s = co_await c.open(req);
    if (!s) co_return s.error();
    co_return co_await s->pump([&](std::span<const char>) { return ++calls < 2; });
  }());
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  EXPECT_EQ(calls, 2);
}

TEST_F(NetHttp, UploadsArriveByteExact) {
  std::string content = kit::generated_bytes(7, 300000);
  auto path = temp_file(content);
  kit::HttpServer server;
  server.route("PUT", "/raw", [](const auto&) { return Reply::text(201, "stored"); });
  server.route("POST", "/v1/apps", [](const auto&) { return Reply::json(200, R"({"appId":"x"})"); });
  auto c = client();

  std::uint64_t last_done = 0, last_total = 0;
  int calls = 0;
  net::Request put{.method = "PUT", .url = server.url("/raw"), .headers = {{"Content-Type", "application/zip"}},
                   .body = net::FileBody{path}};
  put.upload_progress = [&](std::uint64_t d, std::uint64_t t) {
    ++calls;
    last_done = d;
    last_total = t;
  };
  auto r = send(c, put);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201u);
  EXPECT_EQ(last_done, content.size());
  EXPECT_EQ(last_total, content.size());
  // 300000 bytes are four pieces of 65536 and one of 37856. There is one call per piece, and none
  // in advance with 0 bytes done.
  EXPECT_EQ(calls, 5);  // 64 KiB pieces

  // The quotes in the file name would end the quoted filename parameter early, so they have to be
  // sent as %22, as the expected body below spells out.
  net::Request post{.method = "POST",
                    .url = server.url("/v1/apps"),
                    .body = net::MultipartFileBody{"file", "game \"1\".zip", "application/zip", path}};
  auto m = send(c, post);
  ASSERT_TRUE(m) << m.error().text();

  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].body == content);
  EXPECT_EQ(log[0].header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(log[0].header("content-type"), "application/zip");

  // The client chooses the boundary, so it is read from the recorded header and used to rebuild
  // the body that should have arrived.
  auto type = log[1].header("content-type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  std::string boundary = type.substr(prefix.size());
  std::string expected = "--" + boundary +
                         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"game %221%22.zip\"\r\n"
                         "Content-Type: application/zip\r\n\r\n" +
                         content + "\r\n--" + boundary + "--\r\n";
  EXPECT_TRUE(log[1].body == expected);
  // The length counts the part headers and the closing boundary as well as the file. It is known
  // before sending, so the upload need not be chunked.
  EXPECT_EQ(log[1].header("content-length"), std::to_string(expected.size()));
  EXPECT_FALSE(log[1].header("transfer-encoding"));
  std::filesystem::remove(path);
}

TEST_F(NetHttp, ReusesIdleConnectionsWithinTheIdleLimit) {
  kit::HttpServer server({.tls = true});
  server.route("GET", "/a", [](const auto&) { return Reply::text(200, "a"); });
  server.route("GET", "/gen", [](const auto&) { return Reply::generated(3u << 20); });

  auto pooled = client({.idle_timeout = 5s});
  ASSERT_TRUE(get(pooled, server.url("/a")));
  EXPECT_EQ(pooled.idle_connections(), 1u);
  // A connection can be used again only once its reply has been read to the end; the 3 MiB body
  // makes sure this holds for replies larger than a single read.
  ASSERT_TRUE(get(pooled, server.url("/gen")));
  ASSERT_TRUE(get(pooled, server.url("/a")));
  EXPECT_EQ(server.connections(), 1u);
  for (const auto& r : server.requests()) EXPECT_EQ(r.connection, 1u);

  auto short_idle = client({.idle_timeout = 200ms});
  ASSERT_TRUE(get(short_idle, server.url("/a")));
  // Each client keeps its own idle connections: the one still held by pooled is not used here, so
  // a second is opened.
  EXPECT_EQ(server.connections(), 2u);
  // The idle connection is closed once the idle time has passed.
  for (int i = 0; i < 100 && short_idle.idle_connections() > 0; ++i) std::this_thread::sleep_for(20ms);
  // The loop above polls for up to 2 s, ten times the idle limit, and asks the client itself. The
  // connection must go without another request to trigger it.
  EXPECT_EQ(short_idle.idle_connections(), 0u);
  ASSERT_TRUE(get(short_idle, server.url("/a")));
  EXPECT_EQ(server.connections(), 3u);

  // Without an idle limit every request has a connection of its own.
  auto single = client();
  ASSERT_TRUE(get(single, server.url("/a")));
  ASSERT_TRUE(get(single, server.url("/a")));
  // Three connections so far and one more for each of the two requests.
  EXPECT_EQ(server.connections(), 5u);
  // The client says in the request that it will not keep the connection, so the server need not
  // hold it open.
  EXPECT_EQ(server.requests().back().header("connection"), "close");
}

TEST_F(NetHttp, ResendsOnAFreshConnectionWhenTheIdleOneWasClosed) {
  kit::HttpServer server;
  server.route("GET", "/a", [](const auto&) { return Reply::text(200, "a"); });
  // Closes the connection without answering. Used for both methods, so that the method is the sole
  // difference between the resent and the unsent request.
  auto drop = [](const auto&) { return with(Reply{}, [](Reply& r) { r.no_reply = true; }); };
  server.route("GET", "/drop", drop);
  server.route("POST", "/drop", drop);
  auto c = client({.idle_timeout = 5s});
  ASSERT_TRUE(get(c, server.url("/a")));
  EXPECT_EQ(c.idle_connections(), 1u);
  // A GET that the peer closes on unanswered on the reused connection is tried once more on a fresh one.
  expect_error(get(c, server.url("/drop")), ErrorKind::body, "connection was closed");
  // One request for /a and two for /drop: the first on the reused connection, the second on a
  // fresh one. That one is closed unanswered too, and the client then gives up instead of trying a
  // third time.
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(server.connections(), 2u);
  // A POST is not resent.
  ASSERT_TRUE(get(c, server.url("/a")));
  net::Request post;
  post.method = "POST";
  post.url = server.url("/drop");
  post.body = std::string("{}");
  expect_error(send(c, post), ErrorKind::body, "connection was closed");
  // The fourth request was /a and the fifth the POST, sent once. The server may already have acted
  // on a POST before closing, so repeating it could carry it out twice.
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_EQ(server.connections(), 3u);
}

}  // namespace
