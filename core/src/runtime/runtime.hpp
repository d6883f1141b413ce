#pragma once
// The asynchronous runtime every module runs on: one io_context driven by a small thread pool for all
// network, file and timer work, and a separate blocking pool for calls that may block (credential store,
// hashing, notifications, dialogs). Modules use only what this header offers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvelle::runtime {

template <class T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// The io_context and its worker threads. Destroying it stops the loop and joins the workers. The first
// runtime of a process raises the soft limit of open files to the hard limit.
// stop() is for good: it also destroys every task still waiting here, each with its whole coroutine stack, while
// everything those tasks point into (other runtimes, the objects that own their sockets) still exists. Work that
// reaches the runtime after that is dropped when the runtime is destroyed.
class Runtime {
 public:
  explicit Runtime(unsigned workers = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();
  boost::asio::io_context& io() { return io_; }
  void stop();

 private:
  // Lets the runtime end its tasks before the io_context itself goes.
  struct Context : boost::asio::io_context {
    using boost::asio::execution_context::shutdown;
  };
  Context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The process-wide blocking pool (created on first use).
boost::asio::thread_pool& blocking_pool();

// Every task runs on a strand of its own: the io_context has several threads, and a task's own pieces
// (the branches of a race, their cancellation) must never run at the same time.
Executor task_executor(Executor ex);

// Starts a task on a strand of the executor; it runs to its end on its own. An exception escaping a task is a bug:
// it is reported on stderr and the task ends.
void spawn(Executor ex, Task<void> task);

// Runs a task on the runtime and waits for it from a thread that is not one of the runtime's workers
// (tests, the process entry). Exceptions are rethrown here.
template <class T>
T block_on(Runtime& rt, Task<T> task) {
  return boost::asio::co_spawn(task_executor(rt.executor()), std::move(task), boost::asio::use_future).get();
}

// A blocking task that died (threw) instead of returning.
struct BlockingError {
  std::string what;
};
[[noreturn]] void throw_exception_from_error(BlockingError const& e, boost::source_location const& loc);

template <class T>
using BlockingResult = boost::system::result<T, BlockingError>;

namespace detail {
template <class F>
using blocking_value_t = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                            std::invoke_result_t<F&>>;
}

namespace detail {
// Blocking calls whose pool side still holds its caller's executor. A runtime that stops waits for them: the
// pool side drops its copy of the caller's strand only after handing the result over, and that copy must not
// outlive the io_context it points into.
void blocking_call_started();
void blocking_call_done();
void wait_for_blocking_calls();

template <class F>
BlockingResult<blocking_value_t<F>> call_blocking(F& f) {
  using V = blocking_value_t<F>;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return BlockingResult<V>(boost::system::in_place_value);
    } else {
      return BlockingResult<V>(boost::system::in_place_value, f());
    }
  } catch (std::exception const& e) {
    return BlockingResult<V>(boost::system::in_place_error, BlockingError{e.what()});
  } catch (...) {
    return BlockingResult<V>(boost::system::in_place_error, BlockingError{"unknown failure"});
  }
}

template <class F>
Task<BlockingResult<blocking_value_t<F>>> run_blocking_on_pool(std::shared_ptr<F> fn) {
  using V = blocking_value_t<F>;
  auto start = [fn = std::move(fn)](auto handler) mutable {
    using Handler = decltype(handler);
    blocking_call_started();
    auto held = std::make_unique<Handler>(std::move(handler));
    boost::asio::post(blocking_pool(), [fn = std::move(fn), held = std::move(held)]() mutable {
      BlockingResult<V> r = call_blocking(*fn);
      {
        Handler h = std::move(*held);
        held.reset();
        auto ex = boost::asio::get_associated_executor(h);
        boost::asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
      }  // every copy of the caller's executor on this thread is gone here
      blocking_call_done();
    });
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(BlockingResult<V>)>(
      std::move(start), boost::asio::use_awaitable);
}
}  // namespace detail

// Runs f on the blocking pool and resumes the caller on its own executor with f's result, or with a
// BlockingError when f threw. A void f gives std::monostate.
// g++ 12 destroys a lambda with captures, or any brace-initialised temporary, twice when it is written
// straight into a co_await expression. Name it first:
//   auto read = [entry] { ... };
//   auto r = co_await run_blocking(std::move(read));
// The same holds for brace-initialised arguments of any coroutine (co_await f(Request{...})).
template <class F>
Task<BlockingResult<detail::blocking_value_t<std::decay_t<F>>>> run_blocking(F&& f) {
  return detail::run_blocking_on_pool(std::make_shared<std::decay_t<F>>(std::forward<F>(f)));
}

// Sleeps; ends early (returning false) when the awaiting operation is cancelled.
Task<bool> sleep(std::chrono::steady_clock::duration d);

}  // namespace corvelle::runtime
