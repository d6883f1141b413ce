/*
 * Runs the coroutine runtime and its synchronisation types from plain test threads. Cases build a
 * task, pass it to block_on on a four-worker runtime and check what comes back. Several waits are
 * raced against a time limit, so a lost wake-up shows up as the wrong RaceEnd instead of a hang.
 * The primitives live on the test's stack and are shared by reference with tasks and threads,
 * which works because block_on and join return before those locals go. The last case uses spawn
 * and stop instead, as its tasks never finish by themselves.
 */
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

using namespace corvelle::runtime;
using namespace std::chrono_literals;

namespace {

struct RuntimeTest : ::testing::Test {
  Runtime rt{4};
};

TEST_F(RuntimeTest, RunBlockingReturnsValueOffTheWorkers) {
  auto r = block_on(rt, []() -> Task<BlockingResult<std::thread::id>> {
    co_return co_await run_blocking([] { return std::this_thread::get_id(); });
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(*r, std::this_thread::get_id());
}

TEST_F(RuntimeTest, RunBlockingReportsADyingTask) {
  auto r = block_on(rt, []() -> Task<BlockingResult<int>> {
    // The explicit int return type is needed: a lambda that only throws would deduce void and no
    // longer match BlockingResult<int>. The exception arrives as an error carrying its what()
    // text.
    co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().what, "disk on fire");
}

TEST_F(RuntimeTest, NotifyStoresOnePermitConsumedOnce) {
  Notify n;
  n.notify();
  n.notify();  // a second notify does not add a second permit
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());
  // A permit stored before the wait is not lost.
  n.notify();
  auto woke = block_on(rt, [&]() -> Task<bool> { co_return co_await n.wait(); }());
  EXPECT_TRUE(woke);
}

TEST_F(RuntimeTest, NotifyWakesAWaiterFromAnotherThread) {
  Notify n;
  std::thread t([&] {
    // The delay lets the wait normally begin first. Should notify win anyway, its permit is stored
    // and the race still ends as done.
    std::this_thread::sleep_for(20ms);
    n.notify();
  });
  // The lambda object is a temporary that lives to the end of this full expression. block_on
  // completes the task before then, so the captured references stay usable after a suspension.
  auto raced = block_on(rt, [&]() -> Task<Raced<bool>> { co_return co_await race(n.wait(), 5s); }());
  t.join();
  EXPECT_EQ(raced.end, RaceEnd::done);
}

TEST_F(RuntimeTest, CancelledWaitsEndWithoutConsumingThePermit) {
  Notify n;
  auto raced = block_on(rt, [&]() -> Task<Raced<bool>> { co_return co_await race(n.wait(), 20ms); }());
  EXPECT_EQ(raced.end, RaceEnd::timed_out);
  n.notify();
  EXPECT_TRUE(n.try_take());  // the cancelled waiter did not swallow it
}

TEST_F(RuntimeTest, AsyncMutexIsHeldAcrossAwaitsAndExcludes) {
  AsyncMutex m;
  std::atomic<int> inside{0}, worst{0};
  auto worker = [&]() -> Task<void> {
    for (int i = 0; i < 20; ++i) {
      auto g = co_await m.lock();
      int now = ++inside;
      worst = std::max(worst.load(), now);
      // Suspending while holding the guard gives the other workers a chance to enter. The count
      // drops before g is destroyed at the end of the round, so the next holder starts from zero.
      co_await sleep(100us);
      --inside;
    }
  };
  block_on(rt, [&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (worker() && worker() && worker());
  }());
  EXPECT_EQ(worst.load(), 1);
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST_F(RuntimeTest, AsyncMutexWaitCanBeCancelled) {
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  auto raced = block_on(rt, [&]() -> Task<Raced<bool>> {
    co_return co_await race([&]() -> Task<bool> {
      auto g = co_await m.lock();
      co_return true;
    }(), 20ms);
  }());
  EXPECT_EQ(raced.end, RaceEnd::timed_out);
  // If the cancelled waiter were still queued, this unlock could hand the mutex to it and the
  // try_lock below would fail.
  held->unlock();
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST_F(RuntimeTest, SignalReleasesPresentAndLaterWaiters) {
  Signal s;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    s.set();
  });
  auto first = block_on(rt, [&]() -> Task<Raced<bool>> { co_return co_await race(s.wait(), 5s); }());
  t.join();
  EXPECT_EQ(first.end, RaceEnd::done);
  // Needs no time limit: a set signal stays set, unlike a Notify permit, which one waiter uses up.
  auto later = block_on(rt, [&]() -> Task<bool> { co_return co_await s.wait(); }());
  EXPECT_TRUE(later);
}

TEST_F(RuntimeTest, RaceEndsBySignal) {
  Signal s;
  s.set();
  // Task and limit both take 5 s, so the signal set beforehand is what can end the race early.
  auto r = block_on(rt, [&]() -> Task<Raced<bool>> { co_return co_await race(sleep(5s), 5s, &s); }());
  EXPECT_EQ(r.end, RaceEnd::cancelled);
}

// The task's own result is a variant, and its active index must not be mistaken for the way the
// race ended: int at index 0 and string at index 1 both have to give done.
TEST_F(RuntimeTest, RaceKeepsAVariantValueWhole) {
  using V = std::variant<int, std::string>;
  auto at_once = [](V v) -> Task<V> { co_return v; };
  auto late = []() -> Task<V> {
    co_await sleep(5s);
    co_return V(1);
  };
  Signal set;
  set.set();
  struct Case {
    char const* what;
    // Holds a maker instead of a task, so the task is created when the loop reaches the case and
    // goes straight to block_on.
    std::function<Task<Raced<V>>()> run;
    RaceEnd end;
    std::optional<V> value;
  };
  Case const cases[] = {
      {"second alternative", [&] { return race(at_once(V("end")), 5s); }, RaceEnd::done, V("end")},
      {"first alternative", [&] { return race(at_once(V(7)), std::nullopt); }, RaceEnd::done, V(7)},
      {"time-out", [&] { return race(late(), 20ms); }, RaceEnd::timed_out, std::nullopt},
      {"signal", [&] { return race(late(), 5s, &set); }, RaceEnd::cancelled, std::nullopt},
  };
  for (auto const& c : cases) {
    auto r = block_on(rt, c.run());
    EXPECT_EQ(r.end, c.end) << c.what;
    EXPECT_EQ(r.value, c.value) << c.what;
  }
}

TEST_F(RuntimeTest, OneShotDeliversOrReportsTheSenderGone) {
  auto [tx, rx] = OneShot<int>::make();
  EXPECT_TRUE(tx.send(7));
  EXPECT_FALSE(tx.send(8));
  EXPECT_EQ(block_on(rt, rx.receive()), std::optional<int>(7));

  // Moving tx2 into a local that dies at its brace destroys the live sender; the receiver must
  // then get nullopt instead of waiting forever.
  auto [tx2, rx2] = OneShot<int>::make();
  { auto gone = std::move(tx2); }
  EXPECT_EQ(block_on(rt, rx2.receive()), std::nullopt);
}

TEST_F(RuntimeTest, ChannelKeepsOrderAndEndsAfterClose) {
  Channel<int> ch;
  std::thread producer([&] {
    // Closing right after the last send must not drop queued values: the receiver drains all 1000
    // before its loop sees the end.
    for (int i = 0; i < 1000; ++i) ch.send(i);
    ch.close();
  });
  auto got = block_on(rt, [&]() -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await ch.receive()) out.push_back(*v);
    co_return out;
  }());
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(ch.send(1));
}

TEST_F(RuntimeTest, SemaphoreBoundsHoldersAndGivesPermitsBack) {
  Semaphore sem(3);
  std::atomic<int> inside{0}, worst{0}, done{0};
  auto worker = [&]() -> Task<void> {
    for (int i = 0; i < 10; ++i) {
      auto p = co_await sem.acquire();
      // Leaving here skips ++done, so a refused acquire makes the check for 6 fail.
      if (!p) co_return;
      int now = ++inside;
      int seen = worst.load();
      // Up to three holders raise the maximum at once. A failed exchange reloads seen: with 2 and
      // 3 competing, if 3 is stored first, the holder of 2 sees 3 and stops.
      while (now > seen && !worst.compare_exchange_weak(seen, now)) {
      }
      co_await sleep(100us);
      --inside;
    }
    ++done;
  };
  block_on(rt, [&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (worker() && worker() && worker() && worker() && worker() && worker());
  }());
  EXPECT_EQ(done, 6);
  EXPECT_LE(worst, 3);
  EXPECT_EQ(sem.available(), 3u);

  // Taking by trying, moving a permit (given back once), and a cancelled wait that takes nothing.
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  auto c = sem.try_acquire();
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(sem.try_acquire());
  auto raced = block_on(rt, [&]() -> Task<Raced<bool>> {
    co_return co_await race([&]() -> Task<bool> { co_return (co_await sem.acquire()).has_value(); }(), 20ms);
  }());
  EXPECT_EQ(raced.end, RaceEnd::timed_out);
  // The optional still holds the moved-from permit; destroying that must give nothing back, so the
  // count stays 0.
  Semaphore::Permit moved = std::move(*a);
  a.reset();
  EXPECT_EQ(sem.available(), 0u);
  moved.release();
  // A second release does nothing: available goes to 1, not 2.
  moved.release();
  EXPECT_EQ(sem.available(), 1u);
  b.reset();
  c.reset();
  EXPECT_EQ(sem.available(), 3u);
}

}  // namespace

namespace {

struct Owned {
  std::string text;
  std::vector<int> items;
  std::size_t operator()() const { return text.size() + items.size(); }
};

TEST_F(RuntimeTest, RunBlockingTakesTemporariesThatOwnMemory) {
  // Callables that own heap memory (named first, see run_blocking), and a string result.
  auto r = block_on(rt, []() -> Task<std::size_t> {
    auto count = [s = std::string(100, 'x')] { return s.size(); };
    auto a = co_await run_blocking(std::move(count));
    Owned owned{"abc", {1, 2}};
    auto b = co_await run_blocking(std::move(owned));
    auto c = co_await run_blocking([] { return std::string("a string result"); });
    co_return *a + *b + c->size();
  }());
  EXPECT_EQ(r, 100u + 5u + 15u);
}

}  // namespace

namespace {

// The task's frame owns the Holder, and the Holder owns the Notify the task may wait on. Nobody
// else keeps a reference, so `gone` turns true only when the frame is destroyed.
struct Holder {
  explicit Holder(std::atomic<bool>& gone) : gone(gone) {}
  ~Holder() { gone = true; }
  Notify wake;
  std::atomic<bool>& gone;
};

Task<void> park(std::shared_ptr<Holder> h, Notify& other, std::atomic<int>& parked) {
  ++parked;
  co_await h->wake.wait();
  co_await other.wait();
}

Task<void> park_elsewhere(std::shared_ptr<Holder> h, Notify& other, std::atomic<int>& parked) {
  ++parked;
  co_await other.wait();
}

TEST(RuntimeStop, DestroysTheTasksParkedInItsGates) {
  // Each task holds what it waits on, or waits on a notification that outlives the runtime: nothing else would
  // ever end them, and their stacks (with whatever they own) would stay for good.
  std::atomic<bool> first_gone{false}, second_gone{false};
  std::atomic<int> parked{0};
  Notify lasting;
  {
    Runtime rt{2};
    spawn(rt.executor(), park(std::make_shared<Holder>(first_gone), lasting, parked));
    spawn(rt.executor(), park_elsewhere(std::make_shared<Holder>(second_gone), lasting, parked));
    while (parked < 2) std::this_thread::sleep_for(1ms);
    // parked is raised just before each wait, so this pause gives both tasks time to really
    // suspend.
    std::this_thread::sleep_for(50ms);
    rt.stop();
    // Checked while rt still exists, so stop itself must have destroyed the frames, not the
    // Runtime destructor.
    EXPECT_TRUE(first_gone);
    EXPECT_TRUE(second_gone);
  }
  // The notification no longer lists the task: its permit is stored for a later waiter.
  lasting.notify();
  EXPECT_TRUE(lasting.try_take());
}

}  // namespace
