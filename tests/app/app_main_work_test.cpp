// Work handed to the main thread for an App: it runs there, in order, while the App lives, and what is still
// queued when the App goes is dropped (released on the main thread, never run) instead of meeting a dead App
// in a later turn of the loop.
#include "app_fixture.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace corvelle;
using namespace std::chrono_literals;

namespace {

void run_loop_for(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(1ms);
  }
}

TEST(AppMainWork, RunsOnTheMainThreadInOrderWhileTheAppLives) {
  apptest::AppFixture f;
  auto main_thread = std::this_thread::get_id();
  std::mutex mu;
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) {
      lib::on_main(*f.app, [&, i] {
        std::lock_guard lock(mu);
        ran.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
  });
  other.join();
  lib::on_main(*f.app, [&] {
    std::lock_guard lock(mu);
    ran.push_back(50);
    threads.push_back(std::this_thread::get_id());
  });
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(ran.empty()) << "nothing runs before the loop turns";
  }
  run_loop_for(100ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(ran.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(ran[i], i);
  for (auto id : threads) EXPECT_EQ(id, main_thread);
}

TEST(AppMainWork, WorkStillQueuedWhenTheAppGoesIsDroppedNotRun) {
  bool ran = false;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  {
    apptest::AppFixture f;
    std::thread other([&, held = std::move(held)]() mutable {
      lib::on_main(*f.app, [&ran, held] { ran = *held == 7; });
    });
    other.join();
    EXPECT_FALSE(watch.expired()) << "the queued work holds what it captured";
  }
  EXPECT_TRUE(watch.expired()) << "the App's end released the queued work";
  // A later App's loop never runs it.
  apptest::AppFixture next;
  run_loop_for(50ms);
  EXPECT_FALSE(ran);
}

}  // namespace
