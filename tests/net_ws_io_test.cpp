#include "kit/http_server.hpp"
#include "kit/test_ca.hpp"
#include "kit/ws_server.hpp"
#include "net/websocket.hpp"
#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace corvelle;
using namespace std::chrono_literals;
using net::ErrorKind;
using net::WsClient;
using net::WsFault;
using net::WsMessage;
using runtime::Task;

namespace {

class ws_client : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> t) {
    return runtime::block_on(rt_, std::move(t));
  }
  runtime::Runtime rt_{2};
};

Task<void> echo(kit::WsSession& s) {
  kit::Headers extra{{"X-Served-By", "fake"}};  // (g++ 12 cannot keep a braced list across co_await)
  co_await s.accept(std::move(extra));
  while (auto m = co_await s.receive()) {
    if (m->text) {
      co_await s.send_text(m->data);
    } else {
      co_await s.send_binary(m->data);
    }
  }
}

TEST_F(ws_client, TextAndBinaryRoundTripWithTheRequestAsSent) {
  kit::WsServer server(echo);
  std::string binary("\x00\x01\xff\xfe", 4);
  run([&]() -> Task<void> {
    net::WsOptions o;
    o.headers = {{"Authorization", "Bearer abc"}};
    auto c = co_await WsClient::connect(server.url("/v1/logs?package=a.b&tag=TarvelWebApp:x&token=%2B%2F"), o);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    if (!c) co_return;
    EXPECT_TRUE(c->is_open());
    EXPECT_TRUE(co_await c->send_text("héllo"));
    EXPECT_TRUE(co_await c->send_binary(binary));
    EXPECT_TRUE(co_await c->send_text(std::string(20000, 'x')));  // several frames out, one message back
    auto a = co_await c->read();
    auto b = co_await c->read();
    auto big = co_await c->read();
    EXPECT_TRUE(a && a->kind == WsMessage::Kind::text && a->data == "héllo");
    EXPECT_TRUE(b && b->kind == WsMessage::Kind::binary && b->data == binary);
    EXPECT_TRUE(big && big->data.size() == 20000);
    EXPECT_TRUE(co_await c->close(1000, "done"));
    EXPECT_FALSE(c->is_open());
  }());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/logs");
  EXPECT_EQ(reqs[0].query, "package=a.b&tag=TarvelWebApp:x&token=%2B%2F");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer abc");
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(reqs[0].header("User-Agent"));
  auto got = server.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].text);
  EXPECT_FALSE(got[1].text);
}

struct SizeCase {
  std::size_t size;
  std::size_t frame;  // 0: one frame
  bool fits;
};

TEST_F(ws_client, MessagesAndFramesOverTheLimitEndTheConnection) {
  const std::size_t limit = 4096;
  for (auto sc : {SizeCase{limit, 0, true}, SizeCase{limit + 1, 0, false}, SizeCase{300000, 0, false},
                  SizeCase{3 * 1500, 1500, false}, SizeCase{limit, 1000, true}}) {
    SCOPED_TRACE(testing::Message() << "size " << sc.size << " frame " << sc.frame);
    kit::WsServer server([sc](kit::WsSession& s) -> Task<void> {
      std::string payload(sc.size, 'a');
      if (sc.frame) {
        co_await s.send_fragmented(payload, sc.frame);
      } else {
        co_await s.send_text(payload);
      }
      co_await s.receive();
    });
    run([&]() -> Task<void> {
      net::WsOptions o;
      o.max_message = limit;
      auto c = co_await WsClient::connect(server.url(), o);
      EXPECT_TRUE(c.has_value());
      if (!c) co_return;
      auto m = co_await c->read();
      if (sc.fits) {
        EXPECT_TRUE(m && m->data.size() == sc.size);
      } else {
        EXPECT_FALSE(m);
        if (m) co_return;
        EXPECT_EQ(m.error().kind, ErrorKind::body);
        EXPECT_EQ(m.error().fault, WsFault::too_big) << m.error().text();
        auto again = co_await c->read();  // the end repeats
        EXPECT_TRUE(!again && again.error().fault == WsFault::too_big);
      }
    }());
  }
}

TEST_F(ws_client, PeerCloseReportsCodeAndReason) {
  struct Case {
    std::uint16_t sent;
    std::string reason;
    std::uint16_t seen;
  };
  for (auto const& cc : {Case{4001, "bye", 4001}, Case{1000, "", 1000}, Case{0, "", 1005}}) {
    kit::WsServer server([cc](kit::WsSession& s) -> Task<void> {
      co_await s.send_text("first");
      co_await s.close(cc.sent, cc.reason);
    });
    run([&]() -> Task<void> {
      auto c = co_await WsClient::connect(server.url());
      EXPECT_TRUE(c.has_value());
      if (!c) co_return;
      auto first = co_await c->read();
      EXPECT_TRUE(first && first->data == "first");
      auto end = co_await c->read();
      EXPECT_FALSE(end);
      if (end) co_return;
      EXPECT_EQ(end.error().kind, ErrorKind::closed);
      EXPECT_EQ(end.error().fault, WsFault::peer_closed);
      EXPECT_TRUE(end.error().close);
      if (!end.error().close) co_return;
      EXPECT_EQ(end.error().close->code, cc.seen);
      EXPECT_EQ(end.error().close->reason, cc.reason);
      EXPECT_NE(end.error().cause.find(std::to_string(cc.seen)), std::string::npos) << end.error().cause;
      EXPECT_FALSE(c->is_open());
      auto send = co_await c->send_text("late");
      EXPECT_TRUE(!send && send.error().kind == ErrorKind::closed);
    }());
  }
}

TEST_F(ws_client, EndOfStreamWithoutCloseFrameIsReportedAsEnded) {
  kit::WsServer server([](kit::WsSession& s) -> Task<void> {
    co_await s.send_text("one");
    s.drop();
  });
  run([&]() -> Task<void> {
    auto c = co_await WsClient::connect(server.url());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    EXPECT_TRUE(co_await c->read());
    auto end = co_await c->read();
    EXPECT_FALSE(end);
    if (end) co_return;
    EXPECT_EQ(end.error().kind, ErrorKind::closed);
    EXPECT_EQ(end.error().fault, WsFault::ended) << end.error().text();
    EXPECT_FALSE(end.error().close);
  }());
}

TEST_F(ws_client, ResetIsReportedAsDroppedWithItsCause) {
  kit::WsServer server([](kit::WsSession& s) -> Task<void> {
    co_await s.send_text("one");
    s.reset();
  });
  run([&]() -> Task<void> {
    auto c = co_await WsClient::connect(server.url());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    EXPECT_TRUE(co_await c->read());
    auto end = co_await c->read();
    EXPECT_FALSE(end);
    if (end) co_return;
    EXPECT_EQ(end.error().kind, ErrorKind::closed);
    EXPECT_EQ(end.error().fault, WsFault::dropped) << end.error().text();
    EXPECT_EQ(end.error().cause, "connection reset by peer");
  }());
}

TEST_F(ws_client, ClientCloseSendsCodeAndReason) {
  runtime::Signal seen;
  std::optional<net::WsClose> got;
  kit::WsServer server([&](kit::WsSession& s) -> Task<void> {
    co_await s.receive();
    got = s.client_close();
    seen.set();
  });
  run([&]() -> Task<void> {
    auto c = co_await WsClient::connect(server.url());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    // A read that gave up leaves a background read pending; the closing handshake goes on beside it.
    auto idle = co_await runtime::race(c->read(), 50ms);
    EXPECT_EQ(idle.end, runtime::RaceEnd::timed_out);
    EXPECT_TRUE(co_await c->close(4000, "going away"));
    EXPECT_TRUE(co_await seen.wait());
    auto r = co_await c->read();
    EXPECT_TRUE(!r && r.error().fault == WsFault::closed);
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, 4000);
  EXPECT_EQ(got->reason, "going away");
}

TEST_F(ws_client, CloseGivesUpWhenThePeerNeverAnswers) {
  kit::WsServer server([](kit::WsSession& s) -> Task<void> {
    co_await s.accept();
    co_await s.hold();  // reads nothing at the WebSocket level: the close frame is never answered
  });
  run([&]() -> Task<void> {
    auto c = co_await WsClient::connect(server.url());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await c->close(1000, "", 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(c->is_open());
  }());
}

TEST_F(ws_client, StalledUpgradeRunsIntoTheOpeningTimeout) {
  kit::WsServer server([](kit::WsSession& s) -> Task<void> { co_await s.hold(); });
  run([&]() -> Task<void> {
    net::WsOptions o;
    o.open_timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto c = co_await WsClient::connect(server.url("/x?token=secret-token"), o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(c);
    if (c) co_return;
    EXPECT_EQ(c.error().kind, ErrorKind::timeout);
    EXPECT_EQ(c.error().fault, WsFault::timeout);
    EXPECT_EQ(c.error().text().find("secret-token"), std::string::npos);
  }());
}

TEST_F(ws_client, RefusedUpgradeCarriesStatusAndBody) {
  const std::string body = R"({"code":"unauthorized","message":"bad token"})";
  kit::WsServer server([&](kit::WsSession& s) -> Task<void> { co_await s.refuse(401, body); });
  run([&]() -> Task<void> {
    auto c = co_await WsClient::connect(server.url("/v1/logs?token=secret-token"));
    EXPECT_FALSE(c);
    if (c) co_return;
    EXPECT_EQ(c.error().fault, WsFault::refused);
    EXPECT_EQ(c.error().http_status, 401u);
    EXPECT_EQ(c.error().http_body, body);
    EXPECT_NE(c.error().cause.find("401"), std::string::npos) << c.error().cause;
    EXPECT_EQ(c.error().text().find("secret-token"), std::string::npos);
  }());
}

TEST_F(ws_client, OpeningFailuresBeforeAnyUpgrade) {
  std::string closed_url;
  {
    kit::WsServer gone([](kit::WsSession&) -> Task<void> { co_return; });
    closed_url = gone.url();
  }
  struct Case {
    std::string url;
    net::WsOptions options;
    ErrorKind kind;
    WsFault fault;
  };
  net::WsOptions bad_header;
  bad_header.headers = {{"X-Evil", "a\r\nInjected: yes"}};
  std::vector<Case> cases{
      {closed_url, {}, ErrorKind::connect, WsFault::unreachable},
      {"http://127.0.0.1:1/", {}, ErrorKind::build, WsFault::bad_url},
      {"ws://", {}, ErrorKind::build, WsFault::bad_url},
      {"not a url", {}, ErrorKind::build, WsFault::bad_url},
      {"ws://127.0.0.1:1/", bad_header, ErrorKind::build, WsFault::bad_url},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.url);
    run([&]() -> Task<void> {
      auto c = co_await WsClient::connect(tc.url, tc.options);
      EXPECT_FALSE(c);
      if (c) co_return;
      EXPECT_EQ(c.error().kind, tc.kind) << c.error().text();
      EXPECT_EQ(c.error().fault, tc.fault) << c.error().text();
    }());
  }
}

TEST_F(ws_client, CancelledOrTimedOutReadLeavesTheConnectionUsable) {
  runtime::Signal release;
  kit::WsServer server([&](kit::WsSession& s) -> Task<void> {
    co_await s.accept();
    co_await release.wait();
    co_await s.send_text("late");
    co_await s.receive();
  });
  run([&]() -> Task<void> {
    net::WsOptions o;
    o.read_timeout = 100ms;
    auto c = co_await WsClient::connect(server.url(), o);
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    auto idle = co_await c->read();
    EXPECT_TRUE(!idle && idle.error().kind == ErrorKind::timeout);

    // Another task cancels a read that waits without a time-out of its own.
    runtime::Signal cancel;
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      cancel.set();
    });
    auto raced = co_await runtime::race(c->read(), std::nullopt, &cancel);
    canceller.join();
    EXPECT_EQ(raced.end, runtime::RaceEnd::cancelled);
    EXPECT_TRUE(c->is_open());

    release.set();
    auto late = co_await runtime::race(c->read(), 10s);
    EXPECT_EQ(late.end, runtime::RaceEnd::done);
    if (late.end != runtime::RaceEnd::done) co_return;
    auto const& m = *late.value;
    EXPECT_TRUE(m && m->data == "late");
  }());
}

TEST_F(ws_client, PingsAreAnsweredAndReportedOnRequest) {
  kit::WsServer server([](kit::WsSession& s) -> Task<void> {
    co_await s.ping("p1");
    co_await s.send_text("after ping");
    co_await s.receive();
  });
  run([&]() -> Task<void> {
    net::WsOptions o;
    o.report_control_frames = true;
    auto c = co_await WsClient::connect(server.url(), o);
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    auto p = co_await c->read();
    EXPECT_TRUE(p && p->kind == WsMessage::Kind::ping && p->data == "p1");
    auto t = co_await c->read();
    EXPECT_TRUE(t && t->kind == WsMessage::Kind::text && t->data == "after ping");
    EXPECT_TRUE(co_await c->ping("hello"));
    co_await c->close(1000, "");
  }());
}

kit::WsServerOptions tls_server(std::vector<std::string> names) {
  auto ck = kit::TestCa::instance().issue(std::move(names));
  kit::WsServerOptions o;
  o.cert_pem = ck.cert_pem;
  o.key_pem = ck.key_pem;
  return o;
}

TEST_F(ws_client, WssWithTheTestCaByAddressAndByName) {
  kit::WsServer server(
      [](kit::WsSession& s) -> Task<void> {
        co_await s.send_text("secure " + s.request().path);
        if (s.request().path == "/drop") {
          s.drop();
        } else {
          co_await s.close(1001, "moving");
        }
      },
      tls_server({"localhost", "127.0.0.1"}));
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    run([&]() -> Task<void> {
      net::WsOptions o;
      o.extra_ca_pem = kit::TestCa::instance().ca_pem();
      auto c = co_await WsClient::connect(server.url("/a", host), o);
      EXPECT_TRUE(c.has_value()) << c.error().text();
      if (!c) co_return;
      auto m = co_await c->read();
      EXPECT_TRUE(m && m->data == "secure /a");
      auto end = co_await c->read();
      EXPECT_TRUE(!end && end.error().fault == WsFault::peer_closed && end.error().close &&
                  end.error().close->code == 1001);

      auto d = co_await WsClient::connect(server.url("/drop", host), o);
      EXPECT_TRUE(d.has_value());
      if (!d) co_return;
      EXPECT_TRUE(co_await d->read());
      auto gone = co_await d->read();
      EXPECT_TRUE(!gone && gone.error().fault == WsFault::ended) << (gone ? "" : gone.error().text());
    }());
  }
}

TEST_F(ws_client, WssRefusesUntrustedOrMisnamedCertificates) {
  struct Case {
    const char* what;
    std::vector<std::string> cert_names;
    bool trust_test_ca;
  };
  for (auto const& tc : {Case{"no extra CA", {"127.0.0.1"}, false}, Case{"wrong name", {"other.test"}, true}}) {
    SCOPED_TRACE(tc.what);
    kit::WsServer server([](kit::WsSession& s) -> Task<void> { co_await s.send_text("should not arrive"); },
                         tls_server(tc.cert_names));
    run([&]() -> Task<void> {
      net::WsOptions o;
      if (tc.trust_test_ca) o.extra_ca_pem = kit::TestCa::instance().ca_pem();
      auto c = co_await WsClient::connect(server.url("/x?token=secret-token"), o);
      EXPECT_FALSE(c);
      if (c) co_return;
      EXPECT_EQ(c.error().kind, ErrorKind::tls) << c.error().text();
      EXPECT_EQ(c.error().fault, WsFault::tls);
      EXPECT_EQ(c.error().text().find("secret-token"), std::string::npos);
    }());
    EXPECT_TRUE(server.requests().empty());
  }
}

// Trusting exactly a given set: the set's CA is enough, and an unreadable set fails before any connection.
TEST_F(ws_client, WssTrustsExactlyTheGivenAnchors) {
  kit::WsServer server([](kit::WsSession& s) -> Task<void> { co_await s.send_text("hello"); },
                       tls_server({"127.0.0.1"}));
  run([&]() -> Task<void> {
    net::WsOptions o;
    o.anchors_pem = kit::TestCa::instance().ca_pem();
    auto c = co_await WsClient::connect(server.url("/a"), o);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    if (c) {
      auto m = co_await c->read();
      EXPECT_TRUE(m && m->data == "hello");
    }
    o.anchors_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    auto bad = co_await WsClient::connect(server.url("/b"), o);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().fault, WsFault::tls);
      EXPECT_EQ(bad.error().cause, "the trusted certificates cannot be read");
    }
  }());
  EXPECT_EQ(server.requests().size(), 1u);
}

// An HTTP server's upgrade route serves a WebSocket on its own port, plain and over TLS; other paths stay HTTP.
TEST_F(ws_client, UpgradeRouteOfTheHttpServer) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    kit::ServerOptions so;
    so.tls = tls;
    kit::HttpServer server(so);
    server.upgrade_route("/v1/logs", [](kit::WsSession& s) -> Task<void> {
      co_await s.send_text("session " + std::to_string(s.index()) + " " + s.request().query);
      auto m = co_await s.receive();
      if (m) co_await s.send_text("echo " + m->data);
      co_await s.close(1000, "done");
    });
    std::string base = (tls ? "wss://" : "ws://") + server.address() + ":" + std::to_string(server.port());
    run([&]() -> Task<void> {
      net::WsOptions o;
      o.extra_ca_pem = kit::TestCa::instance().ca_pem();
      for (int i = 0; i < 2; ++i) {
        auto c = co_await WsClient::connect(base + "/v1/logs?n=" + std::to_string(i), o);
        EXPECT_TRUE(c.has_value()) << c.error().text();
        if (!c) co_return;
        auto hello = co_await c->read();
        EXPECT_TRUE(hello && hello->data == "session " + std::to_string(i) + " n=" + std::to_string(i));
        EXPECT_TRUE(co_await c->send_text("hi"));
        auto echoed = co_await c->read();
        EXPECT_TRUE(echoed && echoed->data == "echo hi");
        auto end = co_await c->read();
        EXPECT_TRUE(!end && end.error().close && end.error().close->code == 1000);
      }
      auto other = co_await WsClient::connect(base + "/v1/other", o);
      EXPECT_FALSE(other);
      if (!other) {
        EXPECT_EQ(other.error().http_status, 404u);
      }
    }());
    auto log = server.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].path, "/v1/logs");
    EXPECT_EQ(log[1].query_value("n"), "1");
    EXPECT_EQ(log[2].path, "/v1/other");
  }
}

}  // namespace
