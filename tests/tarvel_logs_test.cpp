/*
 * Checks how a Tarvel's log is opened, read, ended and closed, with a scripted fake on the other
 * side. A test that reads a stream hands the fake a LogScript first and then drives a coroutine to
 * its end through the fixture's run, which blocks the test thread until the result is there. What
 * the client asked for is checked afterwards in the requests the fake recorded. Refused and failed
 * openings are told apart by their error, and the timing tests hold the client to limits shorter
 * than its own timeouts.
 */
#include "tarvel/logs.hpp"

#include "kit/fake_tarvel.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

using namespace corvelle;
using namespace corvelle::tarvel;
using namespace std::chrono_literals;

namespace {

kit::FakeTarvelOptions with_token(std::string token) {
  kit::FakeTarvelOptions o;
  o.token = std::move(token);
  return o;
}

struct TarvelLogs : ::testing::Test {
  // Declared before lan, which is built on its executor. Members are destroyed in reverse order,
  // so the runtime outlives the client that runs on it.
  runtime::Runtime rt{2};
  net::HttpClient lan = make_lan_client(rt.executor()).value();
  // The plus, the slash and the space all need percent-encoding in a query, so the recorded
  // targets show whether the token was escaped.
  kit::FakeTarvel fake{with_token("tok+/ x")};

  // One value fills all four timeouts. The default of 10 s is longer than the 8 s and 3 s the
  // timing tests allow, so a log that ended only at a timeout would fail them.
  TarvelClient client(std::chrono::milliseconds timeout = 10s) const {
    return TarvelClient(TarvelAddress::parse(fake.address()).value(), timeout, timeout, timeout, timeout, lan);
  }
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::block_on(rt, std::move(task));
  }
  // Opens the native package's log and reads it to its end.
  std::pair<std::vector<LogLine>, std::optional<LogEnd>> read_all(std::string token = "tok+/ x") {
    // The lambda captures nothing and takes its inputs as parameters: a coroutine keeps its
    // parameters in its own frame, but reaches captures through the closure object, which may be
    // gone when it resumes.
    return run([](TarvelClient c, std::string token) -> runtime::Task<std::pair<std::vector<LogLine>, std::optional<LogEnd>>> {
      std::pair<std::vector<LogLine>, std::optional<LogEnd>> out;
      auto s = co_await api::open_package_log(std::move(c), std::move(token), "com.example.game");
      // A failed opening gives no lines and no end, so a test has to assert the end before it
      // reads it.
      if (!s) co_return out;
      for (;;) {
        auto item = co_await s->next();
        if (auto* end = std::get_if<LogEnd>(&item)) {
          out.second = *end;
          co_return out;
        }
        out.first.push_back(std::get<LogLine>(std::move(item)));
      }
    }(client(), std::move(token)));
  }
};

TEST_F(TarvelLogs, LinesAndAClose) {
  kit::LogScript script;
  script.lines = {R"({"tag":"Corvelle","message":"[Corvelle] update-check 0f","level":3})", "plain text"};
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD
  // expected below, and the rest of the line is kept.
  script.binary_lines = {"bin \xff"};
  script.close_reason = "bye";
  fake.script_logs(script);
  auto [lines, end] = read_all();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].tag, "Corvelle");
  EXPECT_EQ(lines[0].message, "[Corvelle] update-check 0f");
  // The script gives the level as the number 3, which is read as no level, while the tag and
  // message of the same line survive.
  EXPECT_EQ(lines[0].level, std::nullopt);
  EXPECT_EQ(lines[1], LogLine::parse("plain text"));
  EXPECT_EQ(lines[2].text, "bin \xEF\xBF\xBD");
  ASSERT_TRUE(end);
  EXPECT_EQ(api::log_error_text(*end), "the Tarvel closed the log (1000 bye)");

  auto req = fake.requests().at(0);
  EXPECT_EQ(req.target, "/v1/logs?package=com.example.game&tag=Corvelle&token=tok%2B%2F%20x");
}

TEST_F(TarvelLogs, EndsOfTheStream) {
  struct Case {
    kit::LogScript::End end;
    std::uint16_t code;
    std::string text;
  };
  // With code 0 the close is reported as 1005, the code WebSocket reserves for a close frame that
  // carries none.
  std::vector<Case> cases{
      {kit::LogScript::End::close, 0, "the Tarvel closed the log (1005)"},
      {kit::LogScript::End::drop, 0, "the Tarvel dropped the log without a word"},
      {kit::LogScript::End::oversized, 0, "the log's connection broke (a frame larger than any log line)"},
  };
  for (auto const& c : cases) {
    kit::LogScript script;
    script.lines = {"one"};
    script.end = c.end;
    script.close_code = c.code;
    fake.script_logs(script);
    auto [lines, end] = read_all();
    // The line sent before the end must arrive however the stream ends.
    EXPECT_EQ(lines.size(), 1u) << c.text;
    ASSERT_TRUE(end) << c.text;
    EXPECT_EQ(api::log_error_text(*end), c.text);
  }
}

// A Tarvel that sends its close frame but keeps the TCP connection open still ends the log at once, with the
// frame's code and reason, and not only at the reader's deadline.
TEST_F(TarvelLogs, ACloseFrameEndsTheLogWhileTheConnectionStaysOpen) {
  kit::LogScript script;
  script.lines = {"one"};
  script.end = kit::LogScript::End::close_then_hold;
  script.close_code = 4000;
  script.close_reason = "game stopped";
  fake.script_logs(script);
  auto started = std::chrono::steady_clock::now();
  auto [lines, end] = read_all();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(lines.size(), 1u);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, LogEnd::closed(4000, "game stopped"));
  EXPECT_LT(took, 8s);  // the teardown is bounded at about 1 s; without a bound this never ends
}

TEST_F(TarvelLogs, OpeningFailures) {
  auto open = [&](TarvelClient c, std::string token) {
    return run([](TarvelClient c, std::string token) -> runtime::Task<TarvelResult<LogStream>> {
      co_return co_await api::open_package_log(std::move(c), std::move(token), "com.example.game");
    }(std::move(c), std::move(token)));
  };
  auto refused = open(client(), "stale");
  ASSERT_FALSE(refused);
  // The Tarvel's status and message are kept as they came; only to_core_error turns them into the
  // program's own code.
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().message, "Pair again.");
  EXPECT_EQ(api::to_core_error(refused.error()).code, core::codes::tarvel_unauthorized);

  auto nothing = TarvelAddress::parse(fake.host() + ":" + std::to_string(kit::closed_port(fake.host()))).value();
  auto unreachable = open(TarvelClient(nothing, 5s, 5s, 5s, 5s, lan), "tok+/ x");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, TarvelError::Kind::Unreachable);
  // The token is part of the log's URL, so the error text must not repeat that URL with its query.
  EXPECT_EQ(unreachable.error().display().find("tok"), std::string::npos);

  // A web game's id and a package that cannot be asked for fail before any connection.
  std::size_t before = fake.requests().size();
  for (std::string id : {"", "a b", "a/b"}) {
    auto r = run([](TarvelClient c, std::string id) -> runtime::Task<TarvelResult<LogStream>> {
      co_return co_await api::open_web_app_log(std::move(c), "t", std::move(id));
    }(client(), id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TarvelError::invalid("The Tarvel app id is not one a log can be asked for."));
  }
  // The hyphen is what rules this package out, although the web app id puzzle-2 may hold one.
  auto bad = run([](TarvelClient c) -> runtime::Task<TarvelResult<LogStream>> {
    co_return co_await api::open_package_log(std::move(c), "t", "com.example-game");
  }(client()));
  EXPECT_EQ(bad.error(), TarvelError::invalid("The package is not one a log can be asked for."));
  EXPECT_EQ(fake.requests().size(), before);

  // No port is given, so the URL gets 8843. The colon in the tag stays as it is, while the plus in
  // the token becomes %2B.
  auto address = TarvelAddress::parse("192.168.0.189").value();
  EXPECT_EQ(api::log_stream_url(address, "a+b", "co.tamberlyn.tarvelbrowser", "TarvelWebApp:puzzle-2"),
            "ws://192.168.0.189:8843/v1/logs?package=co.tamberlyn.tarvelbrowser&tag=TarvelWebApp:puzzle-2&token=a%2Bb");
}

TEST_F(TarvelLogs, CloseIsBounded) {
  for (auto end : {kit::LogScript::End::hold, kit::LogScript::End::silent}) {
    kit::LogScript script;
    script.end = end;
    fake.script_logs(script);
    // The clock starts before the opening, so the 3 s cover opening and closing together.
    auto started = std::chrono::steady_clock::now();
    bool opened = run([](TarvelClient c) -> runtime::Task<bool> {
      auto s = co_await api::open_web_app_log(std::move(c), "tok+/ x", "puzzle-2");
      if (!s) co_return false;
      co_await api::close_log_stream(std::move(*s));
      co_return true;
    }(client()));
    EXPECT_TRUE(opened);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  // A web app's log is asked for under the browser's package, and the app id appears only in the
  // tag.
  EXPECT_EQ(fake.requests().back().target,
            "/v1/logs?package=co.tamberlyn.tarvelbrowser&tag=TarvelWebApp:puzzle-2&token=tok%2B%2F%20x");
}

}  // namespace
