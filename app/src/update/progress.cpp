/*
 * Thins received chunks out to a few progress events and writes events as JSON. The byte total and
 * last percentage persist between calls, so one DownloadProgress serves one download.
 */
#include "update/progress.hpp"

#include "json/writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace corvelle::update {
namespace {

std::string_view phase_text(Phase p) {
  switch (p) {
    case Phase::downloading: return "downloading";
    case Phase::installing: return "installing";
    case Phase::failed: return "failed";
    case Phase::restarting: break;
  }
  return "restarting";
}

}  // namespace

std::string write_event(UpdateEvent const& event) {
  json::Writer w;
  w.begin_object();
  w.key("phase");
  w.string(phase_text(event.phase));
  w.key("progress");
  // JSON has no form for NaN or infinity.
  if (event.progress && std::isfinite(*event.progress)) {
    w.number(*event.progress);
  } else {
    w.null();
  }
  w.key("reason");
  if (event.reason) {
    w.string(reason_text(*event.reason));
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

std::optional<UpdateEvent> DownloadProgress::on_chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
  downloaded_ = length > UINT64_MAX - downloaded_ ? UINT64_MAX : downloaded_ + length;
  if (total && *total != 0) {
    double fraction = std::min(1.0, static_cast<double>(downloaded_) / static_cast<double>(*total));
    // The cast truncates: 199 of 200 bytes give 99. A first chunk below one percent gives 0, the
    // starting value, and reports nothing.
    auto percent = static_cast<std::uint64_t>(fraction * 100.0);
    if (percent == last_percent_) return std::nullopt;
    last_percent_ = percent;
    return UpdateEvent{Phase::downloading, fraction, std::nullopt};
  }
  // Zero also marks that the null event was sent, so further chunks without a total stay silent.
  if (last_percent_ == 0) return std::nullopt;
  last_percent_ = 0;
  return UpdateEvent{Phase::downloading, std::nullopt, std::nullopt};
}

}  // namespace corvelle::update
