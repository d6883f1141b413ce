// Finding, pairing, using and forgetting a Tarvel end to end: the real program on a sealed desktop, signed in
// to the fake service, with a fake Tarvel and a web server that is no Tarvel on a subnet of their own behind a
// veth pair. The program's own sweep of that subnet finds them (its loopback switch is off, so nothing on
// loopback counts), and the questions of removing and forgetting are answered in its dialogs through AT-SPI.
#include "e2e/app_state.hpp"
#include "kit/desktop/desktop.hpp"
#include "kit/fake_tarvel.hpp"
#include "kit/far_subnet.hpp"
#include "tarvel/api.hpp"
#include "tarvel/known.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace corvelle::kit {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char tarvel_at[] = "10.77.0.5";
constexpr char moved_to[] = "10.77.0.7";
constexpr char web_at[] = "10.77.0.6";
// Not on this computer's network (a documentation range): the far namespace holds it too, so that a request
// sent there would be seen.
constexpr char outside_at[] = "203.0.113.5";
constexpr char tarvel_id[] = "01HTARVE1NE000000000000AAB";
constexpr char game_id[] = "01HAPPGAME00000000000000AB";

// Whether a TCP connection to host:port is accepted within a few seconds (the test's own check of a route).
bool connects(std::string const& host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, 5000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

std::string fingerprint() { return tarvel::TarvelInfo{{}, "Tarvel One", "Living room", {}}.fingerprint().value(); }

// Requests of one method and path that a server received.
std::vector<RecordedRequest> requests_to(std::vector<RecordedRequest> const& all, std::string_view method,
                                         std::string_view path) {
  std::vector<RecordedRequest> out;
  for (auto const& r : all)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

// A desktop whose default route leads to a far subnet holding a Tarvel (.5) and a web server that is no Tarvel
// (.6), the program started on it signed in.
struct FarScene {
  FarScene() {
    far.add_address(tarvel_at);
    far.add_address(web_at);
    tarvel = start_tarvel(tarvel_at);
    web = far.run_far([] {
      auto s = std::make_unique<HttpServer>(ServerOptions{.address = web_at, .port = fake_tarvel_port});
      s->fallback([](RecordedRequest const&) { return Reply::text(200, "<html>router</html>", "text/html"); });
      return s;
    });
    desk.add_secret(tarvel->token());

    // A signed-in session, read once when the program starts.
    store_session(desk);
    app = &desk.start({CORVELLE_EXE_CORVELLE_E2E});
  }

  // A fake Tarvel listening at `host` in the far namespace.
  std::unique_ptr<FakeTarvel> start_tarvel(std::string const& host) {
    return far.run_far([host] {
      FakeTarvelOptions o;
      o.host = host;
      return std::make_unique<FakeTarvel>(o);
    });
  }

  PuppetOutcome invoke(std::string command, std::optional<bj::value> args = std::nullopt,
                       std::chrono::milliseconds timeout = 30s) {
    return desk.puppet().invoke(std::move(command), std::move(args), timeout);
  }
  // The same on a thread of its own, for commands that wait for a question to be answered.
  std::future<PuppetOutcome> invoke_async(std::string command, bj::value args) {
    return std::async(std::launch::async, [this, command, args] { return invoke(command, args, 60s); });
  }

  std::string app_log() { return kit::app_log(desk); }
  bool log_has(std::string const& text, std::chrono::milliseconds timeout = 20s) {
    return kit::log_has(desk, text, timeout);
  }
  std::size_t log_count(std::string const& text) {
    auto log = app_log();
    std::size_t n = 0;
    for (auto p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }

  fs::path known_path() const { return desk.data_home() / "app.corvelle.desktop" / "tarvels.json"; }
  tarvel::known::KnownList known() const { return tarvel::known::KnownTarvels::load(known_path()); }

  std::size_t events_now() { return desk.puppet().events().size(); }

  // Members in this order: the servers in the far namespace end first, the desktop (and the program) last.
  Desktop desk;
  FarSubnet far;
  std::unique_ptr<FakeTarvel> tarvel;
  std::unique_ptr<HttpServer> web;
  Process* app = nullptr;
};

// When the program's agent read the job queue, as the test saw it (the request log sampled every 20 ms).
class QueueReads {
 public:
  explicit QueueReads(FakeService& service)
      : thread_([this, &service](std::stop_token stop) {
          std::size_t seen = 0;
          while (!stop.stop_requested()) {
            auto n = service.requests("GET", "/v1/me/tarvel-jobs").size();
            if (n > seen) {
              std::lock_guard lk(mu_);
              times_.insert(times_.end(), n - seen, Clock::now());
              seen = n;
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}

  std::optional<Clock::time_point> last_before(Clock::time_point at) const {
    std::lock_guard lk(mu_);
    std::optional<Clock::time_point> out;
    for (auto t : times_)
      if (t <= at) out = t;
    return out;
  }
  std::optional<Clock::time_point> first_after(Clock::time_point at) const {
    std::lock_guard lk(mu_);
    for (auto t : times_)
      if (t > at) return t;
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> times_;
  std::jthread thread_;
};

// On its own the agent reads the job queue at most once every 30 s; a wake-up makes its next round read it at
// once. So when the last read before `at` is under 22 s old, a read within 8 s after `at` can only be the
// wake-up's. Otherwise nothing can be told from the reads, and the check says so instead of guessing.
void expect_agent_woken(QueueReads const& reads, Clock::time_point at, std::string const& what) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto last = reads.last_before(at);
  if (!last || at - *last >= 22s) {
    std::printf("%s: the agent's wake-up was not checked: its last queue read was too long ago\n", what.c_str());
    return;
  }
  Desktop::eventually([&] { return reads.first_after(at).has_value() || Clock::now() > at + 8s; }, 20s);
  auto next = reads.first_after(at);
  ASSERT_TRUE(next) << what << ": the agent did not read its queue after the wake-up";
  EXPECT_LE(*next - at, 8s) << what << ": the agent did not read its queue soon after the wake-up";
  std::printf("%s: the agent read its queue %lld ms later (its read before that, %lld ms earlier)\n",
              what.c_str(), static_cast<long long>(duration_cast<milliseconds>(*next - at).count()),
              static_cast<long long>(duration_cast<milliseconds>(at - *last).count()));
}

bj::value discovered(std::string const& address, std::string const& transport, bool paired) {
  return bj::object{{"address", address},   {"fingerprint", fingerprint()}, {"name", "Living room"},
                    {"model", "Tarvel One"}, {"os", "TarvelOS 3.1"},         {"transport", transport},
                    {"paired", paired}};
}

TEST(TarvelPairingE2e, TheSweepFindsTheTarvelAndTypedAddressesAreProbed) {
  FarScene s;
  ASSERT_TRUE(s.desk.puppet().wait_mark("painted", 60s)) << s.app->output();

  // Two runs at once, each with its own id and its own events.
  auto started = Clock::now();
  auto one = s.invoke("cv_discover");
  auto two = s.invoke("cv_discover", bj::object{});
  ASSERT_TRUE(one.resolved()) << one.describe();
  ASSERT_TRUE(two.resolved()) << two.describe();
  EXPECT_EQ(one.value, bj::parse(R"({"discoveryId":"d-1"})"));
  EXPECT_EQ(two.value, bj::parse(R"({"discoveryId":"d-2"})"));
  for (auto const* id : {"d-1", "d-2"}) {
    auto finished = s.desk.puppet().wait_event(
        "cv:discovery_finished", [&](auto const& e) { return e.payload.at("discoveryId") == id; }, 60s);
    ASSERT_TRUE(finished) << id << "\n" << s.app_log();
    EXPECT_EQ(finished->payload, (bj::object{{"discoveryId", id}, {"tried", bj::array{"sweep"}}, {"found", 1}}));
    std::vector<PuppetEvent> found;
    for (auto const& e : s.desk.puppet().events())
      if (e.event == "cv:tarvel_found" && e.payload.at("discoveryId") == id) found.push_back(e);
    ASSERT_EQ(found.size(), 1u) << id;
    EXPECT_EQ(found[0].payload.at("tarvel"), discovered("10.77.0.5:8843", "sweep", false)) << id;
    EXPECT_EQ(found[0].page, finished->page);
    EXPECT_LT(found[0].n, finished->n) << id << ": found after the run finished";
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  std::printf("two discovery runs over the far /24 took %lld ms\n", static_cast<long long>(took.count()));
  auto logged = [&] { return s.log_count("tarvels: looked for Tarvels ([Sweep]): 1 found\n") == 2; };
  EXPECT_TRUE(Desktop::eventually(logged, 20s)) << s.app_log();
  // The sweep asked the web server too, and took it for what it is.
  EXPECT_FALSE(requests_to(s.web->requests(), "GET", "/tarvel/info").empty());

  // Typed addresses: trimmed; something that is no Tarvel; nothing at all; not this network.
  auto found = s.invoke("cv_probe_tarvel", bj::object{{"address", " 10.77.0.5 "}});
  ASSERT_TRUE(found.resolved()) << found.describe();
  EXPECT_EQ(found.value, discovered("10.77.0.5:8843", "typed", false));
  auto web = s.invoke("cv_probe_tarvel", bj::object{{"address", web_at}});
  ASSERT_TRUE(web.rejected()) << web.describe();
  EXPECT_EQ(web.code(), "not_a_tarvel");
  EXPECT_EQ(web.message(), "Something answered at 10.77.0.6:8843, and it was not a Tarvel.");
  // Loopback is not this computer's network in this build (its switch is off): only the sweep finds anything.
  auto loopback = s.invoke("cv_probe_tarvel", bj::object{{"address", "127.0.0.1"}});
  ASSERT_TRUE(loopback.rejected()) << loopback.describe();
  EXPECT_EQ(loopback.code(), "invalid_args");
  auto silent = s.invoke("cv_probe_tarvel", bj::object{{"address", "10.77.0.9"}});
  ASSERT_TRUE(silent.rejected()) << silent.describe();
  EXPECT_EQ(silent.code(), "tarvel_unreachable");
  EXPECT_EQ(silent.message(), "Nothing answered at 10.77.0.9:8843.");
  s.far.add_address(outside_at);
  auto public_server = s.far.run_far([] {
    return std::make_unique<HttpServer>(ServerOptions{.address = outside_at, .port = fake_tarvel_port});
  });
  ASSERT_TRUE(connects(outside_at, fake_tarvel_port)) << "the far namespace does not answer for " << outside_at;
  ASSERT_TRUE(Desktop::eventually([&] { return public_server->connections() == 1; }, 10s));
  auto outside = s.invoke("cv_probe_tarvel", bj::object{{"address", outside_at}});
  ASSERT_TRUE(outside.rejected()) << outside.describe();
  EXPECT_EQ(outside.code(), "invalid_args");
  EXPECT_EQ(outside.message(),
            "A Tarvel is on your own network: enter an address like 192.168.0.189, or a name ending .local.");
  EXPECT_EQ(public_server->connections(), 1u) << "only the test's own connection";
  EXPECT_TRUE(public_server->requests().empty());
  s.far.run_far([&] { public_server.reset(); });
  // Finding and probing remember nothing.
  EXPECT_TRUE(s.known().empty()) << read_file(s.known_path());
}

TEST(TarvelPairingE2e, PairUseMoveAndForgetTheTarvel) {
  FarScene s;
  auto& service = s.desk.service();
  auto fp = fingerprint();
  service.set_tarvel(fp, bj::object{{"id", tarvel_id}, {"fingerprint", fp}, {"name", "Living room"}});
  service.set_library(bj::parse(std::string(R"({"teams":[{"apps":[{"id":")") + game_id +
                                R"(","name":"Moss","platform":"android","packageName":"com.example.moss"}]}]})"));
  auto game_on = [](FakeTarvel& t) {
    t.add_app(R"({"id":"moss.1","packageName":"com.example.moss","versionCode":3,"versionName":"1.3"})");
  };
  game_on(*s.tarvel);
  QueueReads reads(service);
  ASSERT_TRUE(s.desk.puppet().wait_mark("painted", 60s)) << s.app->output();
  bj::object at_first{{"address", tarvel_at}};
  std::string token_entry = "tarvel-token." + fp;

  // Refused on the Tarvel: nothing kept, nothing logged.
  s.tarvel->set_pair_mode(PairMode::refuse);
  auto refused = s.invoke("cv_pair", at_first);
  ASSERT_TRUE(refused.rejected()) << refused.describe();
  EXPECT_EQ(refused.code(), "pair_refused");
  EXPECT_EQ(refused.value.at("httpStatus"), 403);
  EXPECT_FALSE(stored(token_entry));
  EXPECT_TRUE(s.known().empty());
  EXPECT_EQ(s.app_log().find("paired with"), std::string::npos);

  // Approved: the token in the keyring, the record in the list, the account told, the page and the agent too.
  s.tarvel->set_pair_mode(PairMode::approve);
  auto events = s.events_now();
  auto pair_at = Clock::now();
  auto paired = s.invoke("cv_pair", at_first);
  ASSERT_TRUE(paired.resolved()) << paired.describe() << "\n" << s.app_log();
  auto const& entry = paired.value.as_object();
  EXPECT_EQ(entry.at("tarvelId"), tarvel_id);
  EXPECT_EQ(entry.at("fingerprint"), fp.c_str());
  EXPECT_EQ(entry.at("name"), "Living room");
  EXPECT_EQ(entry.at("model"), "Tarvel One");
  EXPECT_EQ(entry.at("os"), "TarvelOS 3.1");
  EXPECT_EQ(entry.at("here").at("paired"), true);
  EXPECT_EQ(entry.at("here").at("reachable"), true);
  EXPECT_EQ(entry.at("here").at("address"), "10.77.0.5:8843");
  EXPECT_EQ(stored(token_entry), s.tarvel->token());
  auto list = s.known();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].fingerprint, fp);
  EXPECT_EQ(list[0].address, "10.77.0.5:8843");
  EXPECT_EQ(list[0].tarvel_id, tarvel_id);
  EXPECT_EQ(requests_to(s.tarvel->requests(), "POST", "/v1/pair/request").size(), 2u);
  EXPECT_FALSE(service.requests("PUT", "/v1/desktop/tarvels/" + fp).empty());
  EXPECT_TRUE(s.desk.puppet().wait_event("cv:tarvels", {}, 20s, events));
  EXPECT_TRUE(s.log_has("tarvels: paired with Living room\n")) << s.app_log();
  expect_agent_woken(reads, pair_at, "pairing");

  // By code: first with the pairing window shut, then open.
  s.tarvel->set_pair_mode(PairMode::not_pairing);
  bj::object by_code{{"code", "246810"}, {"address", tarvel_at}};
  auto shut = s.invoke("cv_pair_code", by_code);
  ASSERT_TRUE(shut.rejected()) << shut.describe();
  EXPECT_EQ(shut.code(), "not_pairing");
  EXPECT_EQ(shut.message(), "The pairing window is not open on the Tarvel.");
  EXPECT_EQ(shut.value.at("httpStatus"), 409);
  s.tarvel->set_pair_mode(PairMode::approve);
  auto coded = s.invoke("cv_pair_code", by_code);
  ASSERT_TRUE(coded.resolved()) << coded.describe();
  EXPECT_EQ(coded.value.at("here").at("paired"), true);
  auto code_posts = requests_to(s.tarvel->requests(), "POST", "/v1/pair");
  ASSERT_EQ(code_posts.size(), 2u);
  EXPECT_EQ(bj::parse(code_posts.back().body).at("code"), "246810");
  EXPECT_TRUE(s.log_has("tarvels: paired with Living room by its code\n")) << s.app_log();
  EXPECT_EQ(s.known().size(), 1u);

  // The list checks the Tarvel where it is.
  // The one entry's `here` (empty when the reply is not a list of one).
  auto here = [&](PuppetOutcome const& o) -> bj::object {
    auto const* items = o.resolved() && o.value.is_object() ? o.value.as_object().if_contains("items") : nullptr;
    if (!items || !items->is_array() || items->as_array().size() != 1) return {};
    auto const* h = items->as_array()[0].as_object().if_contains("here");
    return h && h->is_object() ? h->as_object() : bj::object{};
  };
  auto listed = s.invoke("cv_tarvels", bj::object{}, 60s);
  ASSERT_TRUE(listed.resolved()) << listed.describe();
  EXPECT_EQ(listed.value.at("items").at(0).at("tarvelId"), tarvel_id);
  auto now_here = here(listed);
  EXPECT_EQ(now_here["paired"], true);
  EXPECT_EQ(now_here["reachable"], true);
  EXPECT_EQ(now_here["address"], "10.77.0.5:8843");

  // Switched off: still paired by its token, not reachable, where it was.
  s.far.run_far([&] { s.tarvel.reset(); });
  listed = s.invoke("cv_tarvels", bj::object{}, 60s);
  now_here = here(listed);
  EXPECT_EQ(now_here["paired"], true) << listed.describe();
  EXPECT_EQ(now_here["reachable"], false) << listed.describe();
  EXPECT_EQ(now_here["address"], "10.77.0.5:8843");

  // Back at another address of the subnet: found there by the sweep, and remembered there.
  s.far.remove_address(tarvel_at);
  s.far.add_address(moved_to);
  s.tarvel = s.start_tarvel(moved_to);
  game_on(*s.tarvel);
  listed = s.invoke("cv_tarvels", bj::object{}, 60s);
  now_here = here(listed);
  EXPECT_EQ(now_here["paired"], true) << listed.describe();
  EXPECT_EQ(now_here["reachable"], true) << listed.describe();
  EXPECT_EQ(now_here["address"], "10.77.0.7:8843");
  list = s.known();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].address, "10.77.0.7:8843");

  // A Tarvel that refuses the token (401) is reachable, but no longer paired.
  s.tarvel->set_token("another");
  auto asked_before = s.tarvel->requests().size();
  listed = s.invoke("cv_tarvels", bj::object{}, 60s);
  now_here = here(listed);
  EXPECT_EQ(now_here["paired"], false) << listed.describe();
  EXPECT_EQ(now_here["reachable"], true) << listed.describe();
  auto asked = s.tarvel->requests();
  EXPECT_TRUE(std::any_of(asked.begin() + static_cast<std::ptrdiff_t>(asked_before), asked.end(),
                          [](auto const& r) { return r.header("authorization") == "Bearer tok-3f9a"; }))
      << "the stored token was offered";
  s.tarvel->set_token("tok-3f9a");

  // The games on it that are in the library.
  bj::object which{{"tarvelId", tarvel_id}};
  auto apps = s.invoke("cv_tarvel_apps", which, 60s);
  ASSERT_TRUE(apps.resolved()) << apps.describe();
  EXPECT_EQ(apps.value.at("tarvelId"), tarvel_id);
  EXPECT_GT(apps.value.at("readAt").as_int64(), 0);
  EXPECT_EQ(apps.value.at("items"), bj::parse(std::string(R"([{"appId":")") + game_id +
                                              R"(","versionCode":3,"versionName":"1.3"}])"));

  // Launch and stop: on the Tarvel's own id of the game, with the token, nothing in the body.
  bj::object game{{"tarvelId", tarvel_id}, {"appId", game_id}};
  auto launched = s.invoke("cv_launch", game, 60s);
  ASSERT_TRUE(launched.resolved()) << launched.describe();
  EXPECT_TRUE(launched.value.is_null());
  auto stopped = s.invoke("cv_stop", game, 60s);
  ASSERT_TRUE(stopped.resolved()) << stopped.describe();
  for (auto const* path : {"/v1/apps/moss.1/launch", "/v1/apps/moss.1/stop"}) {
    auto sent = requests_to(s.tarvel->requests(), "POST", path);
    ASSERT_EQ(sent.size(), 1u) << path;
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-3f9a") << path;
    EXPECT_EQ(sent[0].body, "") << path;
  }

  // Removing asks first: Cancel sends nothing.
  std::string remove_title = "^Remove Moss from Living room\\?$";
  auto no = s.invoke_async("cv_remove", game);
  std::string why;
  ASSERT_TRUE(s.desk.wait_window(remove_title)) << s.desk.accessibility_tree();
  ASSERT_TRUE(s.desk.press("Cancel", "push button", &why)) << why << "\n" << s.desk.accessibility_tree();
  auto declined = no.get();
  ASSERT_TRUE(declined.rejected()) << declined.describe();
  EXPECT_EQ(declined.code(), "declined");
  EXPECT_EQ(declined.message(), "Cancelled.");
  EXPECT_TRUE(requests_to(s.tarvel->requests(), "DELETE", "/v1/apps/moss.1").empty());
  EXPECT_TRUE(s.desk.wait_window(remove_title, false));

  // Remove: the game goes, the log says so, the page hears of the Tarvel's games.
  events = s.events_now();
  auto yes = s.invoke_async("cv_remove", game);
  ASSERT_TRUE(s.desk.wait_window(remove_title)) << s.desk.accessibility_tree();
  ASSERT_TRUE(s.desk.press("Remove", "push button", &why)) << why << "\n" << s.desk.accessibility_tree();
  auto removed = yes.get();
  ASSERT_TRUE(removed.resolved()) << removed.describe();
  EXPECT_TRUE(removed.value.is_null());
  auto deletes = requests_to(s.tarvel->requests(), "DELETE", "/v1/apps/moss.1");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].header("authorization"), "Bearer tok-3f9a");
  EXPECT_TRUE(s.log_has("tarvels: a game was removed from a Tarvel, after its owner said so")) << s.app_log();
  EXPECT_TRUE(s.desk.puppet().wait_event(
      "cv:tarvel_apps", [](auto const& e) { return e.payload == bj::object{{"tarvelId", tarvel_id}}; }, 20s, events));

  // Pairing again while the Tarvel still takes the token: no prompt on the Tarvel, and the agent is woken.
  auto again_at = Clock::now();
  auto repaired = s.invoke("cv_pair", bj::object{{"address", moved_to}});
  ASSERT_TRUE(repaired.resolved()) << repaired.describe();
  EXPECT_EQ(repaired.value.at("here").at("paired"), true);
  EXPECT_EQ(repaired.value.at("here").at("address"), "10.77.0.7:8843");
  EXPECT_TRUE(requests_to(s.tarvel->requests(), "POST", "/v1/pair/request").empty());
  expect_agent_woken(reads, again_at, "pairing again");

  // Forgetting asks first; a second question meanwhile is declined at once, without a dialog.
  std::string forget_title = "^Forget Living room on this computer\\?$";
  events = s.events_now();
  auto forget = s.invoke_async("cv_unpair", which);
  ASSERT_TRUE(s.desk.wait_window(forget_title)) << s.desk.accessibility_tree();
  auto again = s.invoke("cv_unpair", which, 20s);
  ASSERT_TRUE(again.rejected()) << again.describe();
  EXPECT_EQ(again.code(), "declined");
  EXPECT_EQ(again.message(), "Cancelled.");
  EXPECT_EQ(forget.wait_for(0s), std::future_status::timeout) << "the first question is still open";
  EXPECT_TRUE(stored(token_entry));
  auto forget_at = Clock::now();
  ASSERT_TRUE(s.desk.press("Forget", "push button", &why)) << why << "\n" << s.desk.accessibility_tree();
  auto forgotten = forget.get();
  ASSERT_TRUE(forgotten.resolved()) << forgotten.describe();
  EXPECT_TRUE(forgotten.value.is_null());
  EXPECT_FALSE(stored(token_entry));
  EXPECT_TRUE(s.known().empty()) << read_file(s.known_path());
  EXPECT_TRUE(s.desk.puppet().wait_event("cv:tarvels", {}, 20s, events));
  EXPECT_TRUE(s.log_has("tarvels: a Tarvel was forgotten on this computer")) << s.app_log();
  expect_agent_woken(reads, forget_at, "forgetting");
  auto after = s.invoke("cv_tarvels", bj::object{}, 60s);
  ASSERT_TRUE(after.resolved()) << after.describe();
  EXPECT_EQ(after.value, bj::parse(R"({"items":[]})"));
}

}  // namespace
}  // namespace corvelle::kit
