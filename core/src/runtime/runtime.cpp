#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/crypto.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace corvelle::runtime {

namespace {

// A desktop session starts programs with a soft limit of 1024 open files and a much higher hard one: a program
// that talks to a whole subnet at once needs more, and may take them. Once per process.
void raise_open_file_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  });
}

}  // namespace

Runtime::Runtime(unsigned workers) : work_(boost::asio::make_work_guard(io_)) {
  raise_open_file_limit();
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  detail::wait_for_blocking_calls();
  io_.shutdown();
}

namespace detail {
namespace {
std::mutex blocking_calls_mutex;
std::condition_variable blocking_calls_idle;
std::size_t blocking_calls = 0;
}  // namespace

void blocking_call_started() {
  std::lock_guard lock(blocking_calls_mutex);
  ++blocking_calls;
}

void blocking_call_done() {
  std::lock_guard lock(blocking_calls_mutex);
  if (--blocking_calls == 0) blocking_calls_idle.notify_all();
}

void wait_for_blocking_calls() {
  std::unique_lock lock(blocking_calls_mutex);
  blocking_calls_idle.wait(lock, [] { return blocking_calls == 0; });
}
}  // namespace detail

Executor Runtime::executor() { return io_.get_executor(); }

boost::asio::thread_pool& blocking_pool() {
  // Blocking calls use OpenSSL (random numbers, hashes), which tears itself down in an exit handler and keeps
  // state per thread. Starting it before the pool exists makes that handler run only after the pool's threads
  // have been joined at exit: they never meet a torn-down library, and their per-thread state is freed.
  static bool const crypto_started = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  (void)crypto_started;
  static boost::asio::thread_pool pool(8);
  return pool;
}

Executor task_executor(Executor ex) { return boost::asio::make_strand(std::move(ex)); }

void spawn(Executor ex, Task<void> task) {
  boost::asio::co_spawn(task_executor(std::move(ex)), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (std::exception const& ex) {
      std::fprintf(stderr, "task ended by an exception: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "task ended by an unknown exception\n");
    }
  });
}

void throw_exception_from_error(BlockingError const& e, boost::source_location const&) {
  throw std::runtime_error("blocking task failed: " + e.what);
}

Task<bool> sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace corvelle::runtime
