#pragma once
#include "runtime/sync.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvelle::pipeline {

template <class T>
runtime::Task<T> with_progress_reports(runtime::Task<T> work, core::ReportTarget target, FractionCell fraction,
                                       core::JobStatus status, std::chrono::milliseconds interval) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto loop = progress_report_loop(std::move(target), std::move(fraction), status, interval);
  auto whole = runtime::kept_whole(std::move(work));
  auto r = co_await (std::move(whole) || std::move(loop));
  co_return std::move(*std::get<0>(r));
}

}  // namespace corvelle::pipeline
