/*
 * Decides, for one ask offered by the service, which runners to start and until when. Cheap checks
 * on the ask itself come first, then the shared state: an ask already recorded only gains new
 * targets, while a new one must pass both caps before it is counted and recorded. An ask stopped
 * by a cap leaves no entry, so a later call can still take it up.
 */
#include "rings/poller.hpp"

#include "rings/match.hpp"
#include "runtime/sync.hpp"
#include "util/saturate.hpp"
#include "util/utf8.hpp"

#include <algorithm>

namespace corvelle::rings {

using runtime::Task;

std::vector<RunnerStart> take_up(agent::RingsState::Inner& inner, cloud::UpdateRing const& ring,
                                 std::map<std::string, KnownTarget> const& known, agent::TimePoint now,
                                 std::int64_t now_unix_ms, RingTimings const& t, std::vector<std::string>& lines) {
  if (ring.purpose == cloud::RingPurpose::other) return {};
  if (!is_ask_code(ring.code)) return {};
  // With the default margin of 1500 ms, an ask ending in 10 s gives a wait of 8.5 s; one ending in
  // 60 s leaves 58.5 s, which the next step cuts to 30 s. Saturating subtraction keeps an extreme
  // `until` from overflowing.
  std::int64_t window_ms = util::saturating_sub(util::saturating_sub(ring.until, now_unix_ms), t.margin.count());
  if (window_ms <= 0) return {};
  Duration wait = std::min<Duration>(std::chrono::milliseconds(window_ms), t.longest_wait);
  agent::TimePoint deadline = now + wait;

  std::vector<std::string> targets;
  for (auto const& id : ring.tarvels)
    if (known.count(id) && std::find(targets.begin(), targets.end(), id) == targets.end()) targets.push_back(id);
  if (targets.empty()) return {};

  std::erase_if(inner.asks, [&](auto const& entry) { return entry.second.expires_at <= now; });

  std::vector<RunnerStart> out;
  if (auto it = inner.asks.find(ring.ask); it != inner.asks.end()) {
    auto& entry = it->second;
    if (entry.answered) return {};
    // The insert succeeds only for a target not yet recorded, so repeated passes over the same ask
    // never start a second runner for it. Late targets share the entry's cancel signal.
    for (auto const& id : targets) {
      if (entry.targets.insert(id).second) out.push_back({id, deadline, entry.cancel});
    }
    return out;
  }

  while (!inner.window.empty() && inner.window.front().first <= now - t.window) inner.window.pop_front();
  if (inner.window.size() >= t.cap) {
    if (!inner.cap_logged) {
      lines.push_back("update and feedback asks: " + std::to_string(t.cap) +
                      " taken up in the last minute; the rest are let go");
    }
    // Stays set while asks are being turned away, so the line is written once per stretch; the
    // next ask taken up clears it.
    inner.cap_logged = true;
    return {};
  }
  const bool feedback = ring.purpose == cloud::RingPurpose::feedback;
  if (feedback) {
    auto taken = std::count_if(inner.window.begin(), inner.window.end(),
                               [](auto const& e) { return e.second == cloud::RingPurpose::feedback; });
    if (static_cast<std::size_t>(taken) >= t.feedback_cap) {
      if (!inner.feedback_cap_logged) {
        lines.push_back("feedback asks: " + std::to_string(t.feedback_cap) +
                        " taken up in the last minute; the rest are let go");
      }
      inner.feedback_cap_logged = true;
      return {};
    }
    inner.feedback_cap_logged = false;
  }
  inner.cap_logged = false;
  inner.window.emplace_back(now, ring.purpose);

  agent::AskEntry entry;
  entry.expires_at = deadline + t.keep_entry;
  entry.targets.insert(targets.begin(), targets.end());
  // One signal for the whole ask, so whichever runner answers can stop the others.
  entry.cancel = std::make_shared<runtime::Signal>();
  for (auto const& id : targets) out.push_back({id, deadline, entry.cancel});
  inner.asks.emplace(ring.ask, std::move(entry));
  return out;
}

}  // namespace corvelle::rings
