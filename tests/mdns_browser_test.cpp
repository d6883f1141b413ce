// The browser against a real responder (python3-zeroconf) on 127.0.0.1.
//
// These tests send multicast, so they run only inside the sealed network namespace of scripts/test, where
// lo is the only interface and carries 224.0.0.0/4. Anywhere else they skip themselves.
#include "kit/mdns_responder.hpp"
#include "runtime/sync.hpp"
#include "tarvel/mdns/browser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace mdns = corvelle::tarvel::mdns;
namespace runtime = corvelle::runtime;
using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;

namespace {

using Service = corvelle::kit::MdnsService;
using Responder = corvelle::kit::MdnsResponder;

// Gathers what the browser reports, from its thread.
struct Collector {
  // Guards found and ends, which the browser's thread writes while the test's thread waits and
  // reads. Nothing here unlocks for the caller, so a test that looks into found directly has to
  // take this lock itself.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<mdns::ServiceInstance> found;
  int ends = 0;

  // The returned callback holds a bare pointer to this collector, so the collector has to outlive
  // the browsing. The tests get that by declaring the collector before the browser, since locals
  // are destroyed in reverse order.
  mdns::Browser::FoundCallback on_found() {
    return [this](mdns::ServiceInstance s) {
      std::lock_guard lk(mu);
      found.push_back(std::move(s));
      cv.notify_all();
    };
  }
  // Counts the calls instead of setting a flag, so a test can tell one end report from two.
  mdns::Browser::EndCallback on_end() {
    return [this] {
      std::lock_guard lk(mu);
      ++ends;
      cv.notify_all();
    };
  }
  // Returns false if the limit passes without an end. The predicate is checked before sleeping, so
  // an end reported before this call is not missed.
  bool wait_end(std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return ends > 0; });
  }
  // Takes mu itself, and std::mutex is not recursive: call it before locking c.mu in a test, never
  // while holding it.
  int count(std::string const& instance) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count_if(found.begin(), found.end(), [&](auto const& s) { return s.instance == instance; }));
  }
};

mdns::BrowseOptions loopback_options(std::chrono::milliseconds duration, bool allow_loopback) {
  mdns::BrowseOptions o;
  o.interfaces = {make_address_v4("127.0.0.1")};
  o.duration = duration;
  o.allow_loopback = allow_loopback;
  return o;
}

}  // namespace

TEST(MdnsBrowser, FindsEachServiceOnceAndOnlyOnTheLocalNetwork) {
  // Has to stay ahead of the responder and the browser, so that nothing is sent when the test is
  // run elsewhere.
  REQUIRE_SEALED_NAMESPACE();
  std::string type = "_tarvelconnect._tcp.local.";
  Responder responder({
      {type, "Living Room", "tarvel-lr.local.", 8843, "127.0.0.1", {{"model", "T1"}, {"v", "2"}}},
      {type, "Office", "tarvel-of.local.", 9000, "10.77.0.5", {}},
      {type, "Rogue", "rogue.local.", 8843, "8.8.8.8", {}},
  });
  // Browsing before the responder is up could miss the early queries, and the counts below would
  // then depend on timing.
  ASSERT_TRUE(responder.ready());

  Collector c;
  mdns::Browser browser;
  // 3.5 s covers the queries at 0, 1 and 3 s, so every service answers more than once.
  auto started = browser.start(type, loopback_options(3500ms, true), c.on_found(), c.on_end());
  ASSERT_TRUE(started) << started.error().text();
  // The browse itself ends after 3.5 s; 30 s is just the point at which a missing end report
  // counts as a failure.
  ASSERT_TRUE(c.wait_end(30s));

  EXPECT_EQ(c.count("Living Room"), 1);
  EXPECT_EQ(c.count("Office"), 1);
  EXPECT_EQ(c.count("Rogue"), 0) << "a host with only a public address is never reported";
  // Taken after the count() calls above, which lock the same mutex.
  std::lock_guard lk(c.mu);
  EXPECT_EQ(c.ends, 1);
  // The order in which services are found is not fixed, so they are looked up by name. The counts
  // above already showed that both branches have an entry to check.
  for (auto const& s : c.found) {
    if (s.instance == "Living Room") {
      EXPECT_EQ(s.name, "Living Room._tarvelconnect._tcp.local.");
      EXPECT_EQ(s.host, "tarvel-lr.local.");
      EXPECT_EQ(s.port, 8843);
      EXPECT_EQ(s.ipv4, std::vector{make_address_v4("127.0.0.1")});
      EXPECT_TRUE(s.ipv6.empty());
      // Sorted in a copy so that the check does not depend on the order in which the responder
      // writes the TXT strings.
      auto txt = s.txt;
      std::sort(txt.begin(), txt.end());
      EXPECT_EQ(txt, (std::vector<std::string>{"model=T1", "v=2"}));
    } else if (s.instance == "Office") {
      EXPECT_EQ(s.host, "tarvel-of.local.");
      EXPECT_EQ(s.port, 9000);
      EXPECT_EQ(s.ipv4, std::vector{make_address_v4("10.77.0.5")});
    }
  }
}

TEST(MdnsBrowser, LeavesLoopbackOutUnlessAllowedAndReportsBareHostNames) {
  REQUIRE_SEALED_NAMESPACE();
  std::string type = "_tarvelloop._tcp.local.";
  Responder responder({
      {type, "Here", "here.local.", 8843, "127.0.0.1", {}},
      {type, "There", "there.local.", 8843, "192.168.7.7", {}},
      {type, "Attic", "attic.local.", 8844, "", {}},  // no address record at all
  });
  ASSERT_TRUE(responder.ready());

  Collector c;
  mdns::Browser browser;
  // With loopback off, "Here" has no address left that may be reported, while "There" keeps its
  // private one.
  auto started = browser.start(type, loopback_options(2500ms, false), c.on_found(), c.on_end());
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(c.wait_end(30s));
  EXPECT_EQ(c.count("There"), 1);
  EXPECT_EQ(c.count("Here"), 0);
  // An ASSERT, because the find_if below is dereferenced without a check and needs the entry to
  // exist.
  ASSERT_EQ(c.count("Attic"), 1) << "a host without addresses is reported by name after the wait";
  std::lock_guard lk(c.mu);
  auto attic = std::find_if(c.found.begin(), c.found.end(), [](auto const& s) { return s.instance == "Attic"; });
  EXPECT_EQ(attic->host, "attic.local.");
  EXPECT_EQ(attic->port, 8844);
  EXPECT_TRUE(attic->ipv4.empty() && attic->ipv6.empty());
}

TEST(MdnsBrowser, DeliversIntoAChannelAndStopsPromptly) {
  REQUIRE_SEALED_NAMESPACE();
  std::string type = "_tarvelstop._tcp.local.";
  Responder responder({{type, "Den", "den.local.", 8843, "10.9.9.9", {}}});
  ASSERT_TRUE(responder.ready());

  auto channel = std::make_shared<runtime::Channel<mdns::ServiceInstance>>();
  mdns::Browser browser;
  // The 60 s browse is longer than the 30 s race below, so the first receive cannot end merely
  // because the browse ran out.
  auto started = browser.start(type, loopback_options(60s, false), channel);
  ASSERT_TRUE(started) << started.error().text();

  runtime::Runtime rt{1};
  // The lambda captures by reference and is called at once. Its closure lives until the end of the
  // full expression, which includes block_on, so the captures stay valid while the coroutine runs.
  auto first = runtime::block_on(rt, [&]() -> runtime::Task<runtime::Raced<std::optional<mdns::ServiceInstance>>> {
    co_return co_await runtime::race(channel->receive(), 30s);
  }());
  ASSERT_EQ(first.end, runtime::RaceEnd::done);
  // Two layers are checked: the outer one says the race produced a result, the inner one that the
  // channel gave an item and not its closing.
  ASSERT_TRUE(first.value && *first.value);
  EXPECT_EQ((*first.value)->instance, "Den");

  auto before = std::chrono::steady_clock::now();
  browser.stop();
  // Almost the whole 60 s is still left at this point, so a stop() that waited for the browse to
  // run out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  auto rest = runtime::block_on(rt, [&]() -> runtime::Task<runtime::Raced<std::optional<mdns::ServiceInstance>>> {
    co_return co_await runtime::race(channel->receive(), 10s);
  }());
  // A channel left open would make the receive run into the 10 s limit and fail here; an item
  // still delivered would fail the next check.
  ASSERT_EQ(rest.end, runtime::RaceEnd::done);
  EXPECT_FALSE(rest.value && *rest.value) << "the channel closes when the browser ends";

  // A browser is good for one start: even after stop() and the end of the channel, a second start
  // is refused with the kind running.
  auto again = browser.start(type, loopback_options(1s, false), channel);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, mdns::BrowseErrorKind::running);
}

TEST(MdnsBrowser, RefusesWhatItCannotBrowse) {
  REQUIRE_SEALED_NAMESPACE();
  struct Case {
    std::string type;
    std::vector<boost::asio::ip::address_v4> interfaces;
    mdns::BrowseErrorKind kind;
  };
  Case cases[] = {
      {"_bad..type.local.", {make_address_v4("127.0.0.1")}, mdns::BrowseErrorKind::bad_service_type},
      {".", {make_address_v4("127.0.0.1")}, mdns::BrowseErrorKind::bad_service_type},
      {"_tarvelconnect._tcp.local.", {make_address_v4("192.0.2.1")}, mdns::BrowseErrorKind::no_interface},
  };
  for (auto const& c : cases) {
    // A new browser for each case, so that an earlier start cannot influence the error of the next
    // one.
    mdns::Browser browser;
    mdns::BrowseOptions o;
    o.interfaces = c.interfaces;
    // No end callback is given: these failures come back from start() itself.
    auto r = browser.start(c.type, o, [](mdns::ServiceInstance) {});
    ASSERT_FALSE(r) << c.type;
    EXPECT_EQ(r.error().kind, c.kind) << c.type << ": " << r.error().text();
  }
}
