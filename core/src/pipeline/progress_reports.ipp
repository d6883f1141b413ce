#pragma once
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvelle::pipeline {

namespace detail {
// Asio's `||` flattens a variant result into its own: the work's result is boxed so it stays whole.
template <class T>
struct Boxed {
  T value;
};
template <class T>
runtime::Task<Boxed<T>> boxed(runtime::Task<T> work) {
  T value = co_await std::move(work);
  co_return Boxed<T>{std::move(value)};
}
}  // namespace detail

template <class T>
runtime::Task<T> with_progress_reports(runtime::Task<T> work, core::ReportTarget target, FractionCell fraction,
                                       core::JobStatus status, std::chrono::milliseconds interval) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto loop = progress_report_loop(std::move(target), std::move(fraction), status, interval);
  auto boxed = detail::boxed(std::move(work));
  auto r = co_await (std::move(boxed) || std::move(loop));
  co_return std::move(std::get<0>(r).value);
}

}  // namespace corvelle::pipeline
