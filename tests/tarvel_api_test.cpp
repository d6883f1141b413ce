/*
 * Drives the Tarvel HTTP calls against a fake Tarvel over real connections and checks the requests
 * sent, the replies read and the errors shown. The fixture holds a runtime, a LAN client on its
 * executor and the fake, and run() blocks the test thread until a task has its result. A typical
 * test scripts a reply with fake.answer(), makes a call, then compares the result or the fake's
 * request log. The tests without the fixture cover fingerprints, lenient app parsing, path
 * encoding and error texts, and need no fake.
 */
#include "tarvel/api.hpp"

#include "shared/core.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_tarvel.hpp"
#include "runtime/runtime.hpp"
#include "store/memory_store.hpp"

#include <filesystem>
#include <fstream>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

using namespace corvelle;
using namespace corvelle::tarvel;
using namespace std::chrono_literals;
using K = TarvelError::Kind;

namespace {

// Hashes the text as one single part, so a caller has to write out the joined form, such as
// "Tarvel One|Living room". That way the comparisons also check the order of the parts and the bar
// between them.
std::optional<std::string> sha_of(std::string text) {
  std::array<std::optional<std::string>, 1> one{std::move(text)};
  return fingerprint(one);
}

// GoogleTest builds a new fixture for each test, so scripted replies and the request log do not
// carry over from one test to the next.
struct TarvelApi : ::testing::Test {
  // Must stay above lan, which is built from its executor. Members are destroyed in reverse order,
  // so the runtime also outlives the client.
  runtime::Runtime rt{2};
  net::HttpClient lan = make_lan_client(rt.executor()).value();
  kit::FakeTarvel fake;

  TarvelAddress address() const { return TarvelAddress::parse(fake.address()).value(); }
  // One limit fills all four timeouts, so a test with a short limit need not know which phase of
  // the call will be the slow one.
  TarvelClient client(std::chrono::milliseconds timeout = 10s) const {
    return TarvelClient(address(), timeout, timeout, timeout, timeout, lan);
  }
  // Waits on the calling thread until the task is done, so successive calls in a test run one
  // after the other and the request log keeps their order.
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::block_on(rt, std::move(task));
  }
  boost::system::result<TarvelProbe, ProbeError> probe(std::chrono::milliseconds timeout = 10s) {
    return run(api::probe(address(), timeout, lan, DiscoverySource::typed));
  }
};

TEST_F(TarvelApi, ProbeReadsTheInfoAndFingerprint) {
  auto p = probe();
  // The probe's error wraps an optional TarvelError. An empty one is read here as an answer from
  // something that is not a Tarvel.
  ASSERT_TRUE(p) << (p.error().error ? p.error().error->display() : "not a Tarvel");
  EXPECT_EQ(p->info, (TarvelInfo{{"apps", "logs", "pair"}, "Tarvel One", "Living room", "TarvelOS 3.1"}));
  EXPECT_EQ(p->source, DiscoverySource::typed);
  EXPECT_EQ(p->client.address, address());
  // The model comes first and the name second, although a user would think of the name first.
  EXPECT_EQ(p->fingerprint(), sha_of("Tarvel One|Living room"));
  auto r = fake.requests();
  // An ASSERT, since r[0] below would read past the end of an empty log.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].target, "/tarvel/info");
  // probe() is given no token, and its request must not carry one.
  EXPECT_FALSE(r[0].header("authorization"));
}

// A probe that cannot make its socket for want of descriptors waits for some instead of calling the host silent.
TEST_F(TarvelApi, AProbeWaitsOutADescriptorShortage) {
  ASSERT_TRUE(probe());  // the runtime's own descriptors (its reactor's) are made on first use: before the shortage
  // Both ends of that probe's connection close after it answered; a descriptor freed once the shortage is made
  // would let the next probe through at once.
  ASSERT_TRUE(kit::eventually([&] { return fake.http().open_connections() == 0; }));
  // The test does not reset these counters, so it compares against a snapshot instead of fixed
  // numbers.
  auto before = api::probe_socket_counts();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // A low soft limit keeps the filling loop below short, and std::min avoids raising a limit that
  // is lower already. The hard limit stays as it was, so the old soft limit can be put back later.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // dup() takes a free descriptor on each turn until none is left. Its last, failing call sets
  // errno, and nothing runs between that call and the check below.
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  // Gives the descriptors back after 300 ms, while the probe on the test thread is still within
  // its 10 s limit. The probe has to start during the shortage and finish after it.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  });
  auto p = probe();
  // Join before the first ASSERT that may return: destroying a joinable std::thread ends the
  // program, and the limit must be restored before other tests run.
  release.join();
  ASSERT_TRUE(p) << (p.error().error ? p.error().error->display() : "not a Tarvel");
  // A higher retried count proves that the probe did meet the shortage. Without it the test would
  // also pass if a descriptor had been free all along.
  EXPECT_GT(api::probe_socket_counts().retried, before.retried);
  EXPECT_EQ(api::probe_socket_counts().lost, before.lost);
}

TEST_F(TarvelApi, ProbeOfWhatIsNoTarvel) {
  std::string const at = fake.address();
  // The sentence names the address that was probed, so the expected error is built from the fake's
  // own address.
  auto not_a_tarvel = core::CoreError::make(core::codes::not_a_tarvel,
                                            "Something answered at " + at + ", and it was not a Tarvel.");
  struct Case {
    kit::Reply reply;
    core::CoreError expected;
  };
  // The first four replies give the plain error. The 404 and 302 rows also keep the status, and
  // the 404 row the reply's own text. generated((1u << 20) + 1) makes 1048577 bytes, one more than
  // the 1 MiB a probe reads.
  std::vector<Case> cases{
      {kit::Reply::json(200, R"({"os":"x"})"), not_a_tarvel},
      {kit::Reply::json(200, R"(["name"])"), not_a_tarvel},
      {kit::Reply::text(200, "<html>router</html>", "text/html"), not_a_tarvel},
      {kit::Reply::generated((1u << 20) + 1), not_a_tarvel},
      {kit::Reply::json(404, R"({"error":"no such page"})"),
       core::CoreError::from_tarvel(core::codes::not_a_tarvel, not_a_tarvel.message, "no such page", 404)},
      {kit::Reply::text(302, ""),
       core::CoreError::from_tarvel(core::codes::not_a_tarvel, not_a_tarvel.message, std::nullopt, 302)},
  };
  for (auto& c : cases) {
    // Replaces the reply scripted by the row before, so each probe meets its own case.
    fake.answer("GET", "/tarvel/info", c.reply);
    auto p = probe();
    ASSERT_FALSE(p) << c.expected;
    EXPECT_EQ(api::probe_error(p.error(), address()), c.expected);
  }
}

TEST_F(TarvelApi, ProbeOfNothingAndOfSilence) {
  // Nothing listens on this port, so the connection is refused at once and the 5 s limit plays no
  // part.
  auto nothing = TarvelAddress::parse(fake.host() + ":" + std::to_string(kit::closed_port(fake.host()))).value();
  auto p = run(api::probe(nothing, 5s, lan, DiscoverySource::sweep));
  ASSERT_FALSE(p);
  ASSERT_TRUE(p.error().error);
  EXPECT_EQ(p.error().error->kind, K::Unreachable);
  // The operating system's own words and code, as it gives them.
  EXPECT_EQ(p.error().error->display(), "the Tarvel could not be reached (Connection refused (os error 111))");
  // The sentence shown to the user leaves out the system's words and names the probed address
  // instead, which is why probe_error() takes the address as well.
  EXPECT_EQ(api::probe_error(p.error(), nothing),
            core::CoreError::make(core::codes::tarvel_unreachable, "Nothing answered at " + nothing.display() + "."));

  kit::Reply slow = kit::Reply::json(200, R"({"name":"late"})");
  slow.delay_before_headers = 5s;
  fake.answer("GET", "/tarvel/info", slow);
  auto started = std::chrono::steady_clock::now();
  auto q = probe(300ms);
  // The bound lies between the 300 ms limit and the 5 s delay: a probe that waited for the late
  // reply would exceed it, while a slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().error, TarvelError::timed_out());
}

// Lays out two token files from an earlier tool, one with a stale token and one with the token the
// fake accepts. The lookup has to try them against the Tarvel, pass over the rejected one and keep
// the other in the Core's store.
TEST_F(TarvelApi, UsableTokenFromAnEarlierToolIsCheckedAndStored) {
  // The process id keeps test processes that run side by side out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("tarvel-api-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "tarvel-tokens");
  std::ofstream(dir / "tarvel-tokens" / tokens::legacy_file_name(fake.address())) << "stale\n";
  // The pieces join to one JSON object that maps the address to its token, as in
  // {"address":"token"}.
  std::ofstream(dir / "tokens.json") << R"({")" + fake.address() + R"(":")" + fake.token() + R"("})";
  auto store = std::make_shared<store::MemoryStore>();
  core::CoreConfig cfg;
  // The Core's own data folder lies apart from the old files, while both legacy folders point at
  // the same place.
  cfg.folders.data = dir / "data";
  cfg.folders.legacy_roaming_dir = dir;
  cfg.folders.legacy_config_dir = dir;
  cfg.secrets = store;
  core::Core core(cfg, lan);
  std::string fp = *sha_of("Tarvel One|Living room");
  auto token = run(core::usable_tarvel_token(core, fp, TarvelClient::for_address(core, address())));
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, fake.token());
  // The entry is keyed by fingerprint and not by address, so the stored token does not depend on
  // where the Tarvel was reached.
  EXPECT_EQ(store->entries().at("tarvel-token." + fp), fake.token());
  EXPECT_EQ(fake.requests().size(), 2u);  // the stale token, then the accepted one
  // Now it is in the Core's store: the Tarvel is not asked again.
  EXPECT_EQ(run(core::usable_tarvel_token(core, fp, TarvelClient::for_address(core, address()))).value(), fake.token());
  EXPECT_EQ(fake.requests().size(), 2u);
  std::filesystem::remove_all(dir);
}

TEST_F(TarvelApi, FakePairingEndpoints) {
  auto c = client();
  // Sends a body without a token, as a client that is not paired yet has to. An error status comes
  // back as an error with its status and code, not as a response.
  auto pair = [&](std::string path, std::string body) {
    auto req = c.request("POST", path);
    req.body = std::move(body);
    return run(c.send(std::move(req), 2s));
  };
  auto approved = pair("v1/pair/request", R"({"clientId":"x","clientName":"Corvelle"})");
  ASSERT_TRUE(approved);
  EXPECT_NE(approved->body.find(fake.token()), std::string::npos);
  fake.set_pair_mode(kit::PairMode::not_pairing);
  auto off = pair("v1/pair/request", "{}");
  // The status and the code come from different places: 409 from the reply's status line,
  // not_pairing from its body.
  EXPECT_EQ(off.error().status, 409);
  EXPECT_EQ(off.error().code, "not_pairing");
  fake.set_pair_mode(kit::PairMode::refuse);
  EXPECT_EQ(pair("v1/pair/request", "{}").error().status, 403);
  fake.set_pair_mode(kit::PairMode::hold);
  auto req = c.request("POST", "v1/pair/request");
  // The fake holds the request open, so the 300 ms given to send() ends it, long before the 10 s
  // the client was built with.
  EXPECT_EQ(run(c.send(std::move(req), 300ms)).error(), TarvelError::timed_out());
  fake.set_pair_mode(kit::PairMode::approve);
  // The fake is in the same mode for both calls, so the code in the body alone decides between
  // success and 403.
  EXPECT_TRUE(pair("v1/pair", R"({"clientId":"x","code":"246810","label":"Corvelle"})"));
  EXPECT_EQ(pair("v1/pair", R"({"clientId":"x","code":"000000","label":"Corvelle"})").error().status, 403);
}

TEST(TarvelInfo, FingerprintTable) {
  struct Case {
    std::string body;
    bool tarvel;
    std::optional<std::string> fingerprint;
  };
  // A part of the wrong type is left out together with its bar, so {"name":"B","model":7} hashes
  // just "B". One text among the capabilities is enough to count as a Tarvel, but it gives no
  // fingerprint. With [3] and an os there is neither.
  std::vector<Case> cases{
      {R"({"model":"A","name":"B"})", true, sha_of("A|B")},
      {R"({"model":"B","name":"A"})", true, sha_of("B|A")},
      {R"({"name":""})", true, sha_of("")},
      {R"({"name":"B","model":7})", true, sha_of("B")},
      {R"({"capabilities":["apps",3]})", true, std::nullopt},
      {R"({"capabilities":[3],"os":"x"})", false, std::nullopt},
      {R"( {"model":"A"} )", true, sha_of("A")},
  };
  for (auto const& c : cases) {
    auto info = TarvelInfo::parse(c.body);
    EXPECT_EQ(info.is_tarvel(), c.tarvel) << c.body;
    EXPECT_EQ(info.fingerprint(), c.fingerprint) << c.body;
  }
  // SHA-256 of "A|B" as sha256sum gives it.
  EXPECT_EQ(sha_of("A|B"), "cfb6e8834699f9737eb031728d563a451274f04eab5efd8b7d1bdd2a6b82ba00");
}

TEST(TarvelApps, LenientReading) {
  auto ids = [](AppList const& l) {
    std::vector<std::string> out;
    for (auto const& a : l.apps) out.push_back(a.id);
    return out;
  };
  // "apps" is not an array here, so it is passed over and "data" is read instead.
  EXPECT_EQ(ids(api::parse_apps(R"({"apps":"x","data":[{"id":"d"}]})")), std::vector<std::string>{"d"});
  // recognised tells an empty list, which is a valid answer, from a reply that is no app list at
  // all. Both have no apps.
  EXPECT_TRUE(api::parse_apps("[]").recognised);
  EXPECT_FALSE(api::parse_apps(R"({"things":[]})").recognised);
  EXPECT_FALSE(api::parse_apps("not json").recognised);
  // An entry without a usable id is dropped and its neighbours are kept: the title alone and the
  // number 3 go, and appId serves as the id of the third.
  EXPECT_EQ(ids(api::parse_apps(R"([{"title":"only"},3,{"appId":"a","package":"p.q"}])")), std::vector<std::string>{"a"});

  auto one = [](std::string json) { return api::parse_app(boost::json::parse(json)); };
  auto a = one(R"({"appId":"a1","package":"com.x.y"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->package_name, "com.x.y");
  // Without a name of its own the app is shown under its package name.
  EXPECT_EQ(a->name, "com.x.y");
  // raw keeps the keys as the Tarvel sent them, not the names used by the parsed fields.
  EXPECT_EQ(a->raw, R"({"appId":"a1","package":"com.x.y"})");
  // A blank id counts as missing, so the package name takes its place.
  EXPECT_EQ(one(R"({"id":"  ","package_name":"p"})")->id, "p");
  // A number too large for a double stays JSON in the raw form (as null), and is no version code.
  auto huge = one(R"({"id":"x","versionCode":92E54793,"extra":[-1e400]})");
  EXPECT_EQ(huge->raw, R"({"id":"x","versionCode":null,"extra":[null]})");
  EXPECT_EQ(huge->version_code, std::nullopt);

  struct Code {
    std::string json;
    std::optional<std::int64_t> code;
  };
  // A version code must be a whole number that a double holds exactly: 12.0 gives 12, while 12.5
  // and the text "12" give none. An unusable versionCode does not hide a good version_code. The
  // limit is 2^53 = 9007199254740992: its negative is accepted, and 9007199254740994 is refused.
  for (auto const& c : std::vector<Code>{{R"({"id":"x","versionCode":12.0})", 12},
                                         {R"({"id":"x","versionCode":12.5})", std::nullopt},
                                         {R"({"id":"x","versionCode":"12"})", std::nullopt},
                                         {R"({"id":"x","versionCode":"12","version_code":7})", 7},
                                         {R"({"id":"x","versionCode":9007199254740994.0})", std::nullopt},
                                         {R"({"id":"x","versionCode":-9007199254740992.0})", -9007199254740992}}) {
    EXPECT_EQ(one(c.json)->version_code, c.code) << c.json;
  }
  // "yes" is not a boolean, so it is skipped and isRunning decides.
  EXPECT_EQ(one(R"({"id":"x","running":"yes","isRunning":true})")->running, true);

  auto native = one(R"({"id":"x","kind":"apk","packageName":" Com.Example.Game "})");
  EXPECT_TRUE(native->is_native());
  // Packages are compared without surrounding blanks and without regard to case, but the kind is
  // exact: "APK" below is not native.
  EXPECT_TRUE(native->matches_package("com.example.game"));
  EXPECT_FALSE(one(R"({"id":"x","kind":"APK","packageName":"p"})")->is_native());
  // A web app gives no package key even when it carries a packageName.
  EXPECT_EQ(one(R"({"id":"x","kind":"web","packageName":"p"})")->package_key(), std::nullopt);
  EXPECT_EQ(one(R"({"id":"x","packageId":"pid"})")->package_key(), "pid");
}

TEST_F(TarvelApi, ListAndActions) {
  // The blank in the id shows whether it is escaped in the request path.
  fake.add_app(R"({"id":"a b","packageName":"com.example.ab","name":"AB"})");
  fake.add_app(R"({"id":"c","packageName":"com.example.c"})");
  auto c = client();
  auto list = run(api::list_apps(c, fake.token()));
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_TRUE(list->recognised);
  ASSERT_EQ(list->apps.size(), 2u);
  // Nothing has said yet whether the app runs, and unknown must stay distinct from false. After
  // the launch below the fake reports true.
  EXPECT_EQ(list->apps[0].running, std::nullopt);

  ASSERT_TRUE(run(api::launch(c, fake.token(), "a b")));
  auto log = fake.requests();
  EXPECT_EQ(log.back().method, "POST");
  EXPECT_EQ(log.back().target, "/v1/apps/a%20b/launch");
  // A POST with no body still has to state its length.
  EXPECT_EQ(log.back().header("content-length"), "0");
  EXPECT_EQ(log.back().header("authorization"), "Bearer " + fake.token());
  EXPECT_EQ(run(api::list_apps(c, fake.token()))->apps[0].running, true);

  ASSERT_TRUE(run(api::stop(c, fake.token(), "a b")));
  auto removed = run(api::remove_app(c, fake.token(), "c"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 204u);
  EXPECT_EQ(fake.requests().back().method, "DELETE");
  EXPECT_EQ(run(api::list_apps(c, fake.token()))->apps.size(), 1u);

  // Taken just before the call, so the comparison below proves that a blank id is refused before
  // anything is sent.
  std::size_t before = fake.requests().size();
  auto blank = run(api::launch(c, fake.token(), "  "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(api::to_core_error(blank.error()),
            core::CoreError::make(core::codes::invalid_args, "The Tarvel app id is missing."));
  EXPECT_EQ(fake.requests().size(), before);

  EXPECT_EQ(run(api::check_token(c, fake.token())), tokens::TokenCheck::Accepted);
  EXPECT_EQ(run(api::check_token(c, "stale")), tokens::TokenCheck::Rejected);
  fake.answer("GET", "/v1/apps", kit::Reply::json(500, "{}"));
  // A 500 says nothing about the token. Reading it as Rejected could throw away a token that still
  // works.
  EXPECT_EQ(run(api::check_token(c, fake.token())), tokens::TokenCheck::Unsure);
}

TEST_F(TarvelApi, RefusalsAndBrokenReplies) {
  // Longer than the 2000 characters a refusal quotes, so the row that uses it shows the cut.
  std::string const long_text(5000, 'w');
  // Two ways to lose a reply: reset drops the connection without an answer, and cut closes it
  // partway through a 10000-byte body.
  kit::Reply reset = kit::Reply::json(200, "[]");
  reset.no_reply = true;
  reset.cut = kit::Reply::Cut::reset;
  kit::Reply cut = kit::Reply::json(200, std::string(10000, ' '));
  cut.cut = kit::Reply::Cut::close;
  cut.cut_after = 100;
  struct Case {
    kit::Reply reply;
    K kind;
    std::string display;
    core::CoreError core;
  };
  // A refusal quotes the first usable text of its reply: in the 409 row "error" is a number and
  // "message" is blank, so "detail" is taken. Blank bodies give no text, plain text is cut at 2000
  // characters, and the byte ff, which is not UTF-8, becomes the replacement character EF BF BD.
  // The 301 is reported as a refusal and its Location is not followed.
  std::vector<Case> cases{
      {kit::Reply::text(401, ""), K::Refused, "the Tarvel refused (HTTP 401)",
       core::CoreError::from_tarvel(core::codes::tarvel_unauthorized,
                                    "The Tarvel no longer accepts this computer. Pair again.", std::nullopt, 401)},
      {kit::Reply::json(404, R"({"error":"gone"})"), K::Refused, "the Tarvel refused (HTTP 404): gone",
       core::CoreError::from_tarvel(core::codes::tarvel_refused, "The Tarvel refused.", "gone", 404)},
      {kit::Reply::json(409, R"({"error":7,"message":"  ","detail":"A game is installing."})"), K::Refused,
       "the Tarvel refused (HTTP 409): A game is installing.",
       core::CoreError::from_tarvel(core::codes::tarvel_refused, "The Tarvel refused.", "A game is installing.", 409)},
      {kit::Reply::text(500, "  \n "), K::Refused, "the Tarvel refused (HTTP 500)",
       core::CoreError::from_tarvel(core::codes::tarvel_refused, "The Tarvel refused.", std::nullopt, 500)},
      {kit::Reply::text(503, long_text), K::Refused, "the Tarvel refused (HTTP 503): " + long_text.substr(0, 2000),
       core::CoreError::from_tarvel(core::codes::tarvel_refused, "The Tarvel refused.", long_text.substr(0, 2000),
                                    503)},
      {kit::Reply::text(301, "moved").header("Location", "http://10.0.0.1/"), K::Refused,
       "the Tarvel refused (HTTP 301): moved",
       core::CoreError::from_tarvel(core::codes::tarvel_refused, "The Tarvel refused.", "moved", 301)},
      {kit::Reply::text(400, "bad \xff byte"), K::Refused, "the Tarvel refused (HTTP 400): bad \xEF\xBF\xBD byte",
       core::CoreError::from_tarvel(core::codes::tarvel_refused, "The Tarvel refused.", "bad \xEF\xBF\xBD byte", 400)},
      {kit::Reply::generated((16u << 20) + 1), K::Broken,
       "the connection to the Tarvel broke (its reply was larger than 16 MiB)",
       core::CoreError::make(core::codes::tarvel_unreachable,
                             "The connection to the Tarvel broke (its reply was larger than 16 MiB).")},
      {[] {
         // An error reply has a smaller limit than a good one: 1 MiB instead of 16 MiB. This body
         // is one byte over the smaller limit and far below the larger one, so the status must
         // have chosen the limit.
         auto r = kit::Reply::generated((1u << 20) + 1);
         r.status = 500;
         return r;
       }(),
       K::Broken, "the connection to the Tarvel broke (its reply was larger than 1 MiB)",
       core::CoreError::make(core::codes::tarvel_unreachable,
                             "The connection to the Tarvel broke (its reply was larger than 1 MiB).")},
  };
  auto c = client();
  for (auto& x : cases) {
    fake.answer("GET", "/v1/apps", x.reply);
    auto r = run(api::list_apps(c, fake.token()));
    ASSERT_FALSE(r) << x.display;
    EXPECT_EQ(r.error().kind, x.kind) << x.display;
    EXPECT_EQ(r.error().display(), x.display);
    EXPECT_EQ(api::to_core_error(r.error()), x.core);
  }
  fake.answer("GET", "/v1/apps", reset);
  auto was_reset = run(api::list_apps(c, fake.token()));
  ASSERT_FALSE(was_reset);
  // 104 is ECONNRESET on Linux, so this text holds on that platform.
  EXPECT_EQ(api::to_core_error(was_reset.error()).message,
            "The connection to the Tarvel broke (Connection reset by peer (os error 104)).");
  // Both count as Broken and not Unreachable, because a connection had been made. The system's
  // words differ between the two, so the loop checks the kind and the code.
  for (auto& broken : {reset, cut}) {
    fake.answer("GET", "/v1/apps", broken);
    auto r = run(api::list_apps(c, fake.token()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::Broken) << r.error().display();
    EXPECT_EQ(api::to_core_error(r.error()).code, core::codes::tarvel_unreachable);
    // The host must not show up in the text.
    EXPECT_EQ(r.error().display().find(fake.host()), std::string::npos) << r.error().display();
  }
  // The refusal keeps the whole body and its code.
  fake.answer("GET", "/v1/apps", kit::Reply::json(404, R"({"error":"gone"})"));
  auto r = run(api::list_apps(c, fake.token()));
  EXPECT_EQ(r.error().body, R"({"error":"gone"})");
  EXPECT_EQ(r.error().code, "gone");
  // The body has no other text, so "gone" serves both as the code and as the message.
  EXPECT_EQ(r.error().message, "gone");
}

TEST_F(TarvelApi, TimeOutWhileTheBodyArrives) {
  // 4002 bytes in chunks of 100 make 41 chunks, and 40 pauses of 200 ms take 8 s. Each pause is
  // shorter than the 500 ms limit, so a limit that started again with every chunk would never
  // fire. The test passes only if it covers the whole body.
  kit::Reply dribble = kit::Reply::json(200, std::string(4000, ' ') + "[]");
  dribble.chunk_size = 100;
  dribble.delay_between_chunks = 200ms;
  fake.answer("GET", "/v1/apps", dribble);
  auto r = run(api::list_apps(client(500ms), fake.token()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TarvelError::timed_out());
  EXPECT_EQ(api::to_core_error(r.error()).message, "The Tarvel did not answer in time.");
}

TEST_F(TarvelApi, EveryCallOpensItsOwnConnection) {
  auto c = client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(api::list_apps(c, fake.token())));
  // Three calls through one client make three connections, so none is kept open for the next call.
  EXPECT_EQ(fake.http().connections(), 3u);
}

TEST(TarvelClientPaths, RequestUrlAndSegments) {
  runtime::Runtime rt{1};
  auto lan = make_lan_client(rt.executor()).value();
  // This host is never contacted, since the test only builds URLs.
  TarvelClient c(TarvelAddress::parse("tarvel.local").value(), 1s, 1s, 1s, 1s, lan);
  // Leading slashes are dropped before the path is joined, so both spellings give one slash after
  // the port.
  EXPECT_EQ(c.request("GET", "//tarvel/info").url, "http://tarvel.local:8843/tarvel/info");
  EXPECT_EQ(c.request("GET", "tarvel/info").url, "http://tarvel.local:8843/tarvel/info");
  EXPECT_EQ(api::encode_path_segment("com.example.game"), "v1/apps/com.example.game");
  EXPECT_EQ(api::encode_path_segment("a b", "launch"), "v1/apps/a%20b/launch");
  // A bare ".." or "." in a path means a folder step and not a name, so the dots are escaped
  // although the dots in com.example.game are not.
  EXPECT_EQ(api::encode_path_segment(".."), "v1/apps/%2E%2E");
  EXPECT_EQ(api::encode_path_segment("."), "v1/apps/%2E");
  // An escaped slash keeps the id within one path segment. The é is escaped byte by byte from its
  // UTF-8 form, C3 A9.
  EXPECT_EQ(api::encode_path_segment("x/é"), "v1/apps/x%2F%C3%A9");
  EXPECT_EQ(api::encode_path_segment(" \t"), std::nullopt);
}

TEST(TarvelErrors, TextsAndCoreErrors) {
  EXPECT_EQ(TarvelError::unreachable("connection refused").display(),
            "the Tarvel could not be reached (connection refused)");
  // The same text becomes a sentence for the user: a capital letter at the start and a full stop
  // at the end.
  EXPECT_EQ(api::to_core_error(TarvelError::unreachable("connection refused")),
            core::CoreError::make(core::codes::tarvel_unreachable, "The Tarvel could not be reached (connection refused)."));
  EXPECT_EQ(api::to_core_error(TarvelError::file("no such file")),
            core::CoreError::make(core::codes::error, "The file could not be read (no such file)."));
  EXPECT_EQ(api::body_error_code(R"( {"error":"not_pairing","message":"m"} )"), "not_pairing");
  EXPECT_EQ(api::body_error_code(R"({"error":""})"), std::nullopt);
  // "message" is preferred here over "error", which is used as the code.
  EXPECT_EQ(api::body_message(R"({"error":"e","message":"m"})"), "m");
  // No field holds usable text, so the whole body stands in as the message.
  EXPECT_EQ(api::body_message(R"({"detail":5})"), R"({"detail":5})");
  EXPECT_EQ(api::body_message(std::string(2500, 'x') + "é"), std::string(2000, 'x'));
}

}  // namespace
