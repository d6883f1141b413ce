/*
 * Carries one ask on one Tarvel from waiting for a slot to the final log line. run_ask owns the
 * permits and the stream, look fills them in while it waits, and answer is reached only when the
 * line was seen. Waits in look are raced against the time left and the ask's cancel signal, so
 * another runner's answer ends them. Runners of the same ask meet in the shared rings state, where
 * the first to mark the entry answered wins.
 */
#include "rings/runner.hpp"

#include "cloud/operations.hpp"
#include "error/error.hpp"
#include "core/resolve.hpp"
#include "rings/match.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/sync.hpp"
#include "tarvel/api.hpp"
#include "tarvel/client.hpp"

namespace corvelle::rings {

using runtime::Task;

namespace {

constexpr std::string_view not_on_tarvel = "That game is not on that Tarvel.";

struct Opened {
  tarvel::LogStream stream;
  std::string tag;  // the tag the ask's line carries
};

agent::TimePoint now_of(AskAssignment const& a) { return a.clock ? a.clock() : std::chrono::steady_clock::now(); }

// Held at zero once the deadline has passed, so a race is never given a negative time.
std::optional<Duration> left_of(AskAssignment const& a) {
  auto now = now_of(a);
  return a.deadline > now ? a.deadline - now : Duration::zero();
}

// Finds the ask's game among the Tarvel's apps and opens its log.
Task<core::CoreResult<Opened>> find_and_open(AskAssignment const& a) {
  auto resolved = co_await core::resolve_tarvel(*a.core, a.fingerprint);
  if (!resolved) co_return resolved.error();
  auto read = co_await tarvel::api::list_apps(resolved->client, resolved->token);
  if (!read) co_return tarvel::api::to_core_error(read.error());
  // A reply that arrived but could not be read is reported as a refusal with its status, not as a
  // missing game.
  if (!read->recognised) {
    co_return core::CoreError::from_tarvel(core::codes::tarvel_refused,
                                           "The Tarvel answered its app list with something this app cannot read.",
                                           std::nullopt, static_cast<std::uint16_t>(read->status));
  }
  // Points into `read->apps`, so `read` has to outlive every use of it below.
  tarvel::TarvelApp const* game = nullptr;
  for (auto const& app : read->apps) {
    if (app.matches_package(a.ring->package_name)) {
      game = &app;
      break;
    }
  }
  auto missing = core::CoreError::make(core::codes::not_installed, std::string(not_on_tarvel));
  if (!game) co_return missing;
  Opened out;
  if (!game->is_native()) {
    auto opened = co_await tarvel::api::open_web_app_log(resolved->client, resolved->token, game->id);
    if (!opened) co_return tarvel::api::to_core_error(opened.error());
    out.stream = std::move(*opened);
    // A web app's lines are matched under a tag built from its id, which keeps another app's line
    // from counting.
    out.tag = "TarvelWebApp:" + game->id;
    co_return out;
  }
  // A native game writes only feedback checks, under the product's own tag.
  if (a.ring->purpose != cloud::RingPurpose::feedback) co_return missing;
  auto opened = co_await tarvel::api::open_package_log(resolved->client, resolved->token, game->id);
  if (!opened) co_return tarvel::api::to_core_error(opened.error());
  out.stream = std::move(*opened);
  out.tag = a.core->product_name;
  co_return out;
}

// Steps 1 to 3: the slots, the game and its log, the watching. Permits and the open stream are left with the
// caller, which gives them back and closes the stream.
Task<AskLook> look(AskAssignment const& a, std::optional<runtime::Semaphore::Permit>& feedback_permit,
                   std::optional<runtime::Semaphore::Permit>& log_permit, std::optional<tarvel::LogStream>& stream) {
  auto* cancel = a.cancel.get();
  // A feedback ask needs two permits, its own kind's first, so one queued behind other feedback
  // asks does not hold a general log slot meanwhile.
  if (a.ring->purpose == cloud::RingPurpose::feedback) {
    auto got = co_await runtime::race(a.rings->feedback_slots.acquire(), left_of(a), cancel);
    if (got.end == runtime::RaceEnd::cancelled) co_return AskLook{AskLook::Stopped{}};
    if (got.end == runtime::RaceEnd::timed_out || !*got.value)
      co_return AskLook{AskLook::NotLookedFor{"another feedback ask was being listened to until the ask ended"}};
    // The outer value is the race's result, the inner one the permit; both were checked above.
    feedback_permit = std::move(**got.value);
  }
  {
    auto got = co_await runtime::race(a.rings->update_slots.acquire(), left_of(a), cancel);
    if (got.end == runtime::RaceEnd::cancelled) co_return AskLook{AskLook::Stopped{}};
    if (got.end == runtime::RaceEnd::timed_out || !*got.value) {
      co_return AskLook{AskLook::NotLookedFor{std::to_string(a.rings->update_slots.permits()) +
                                              " other logs were being listened to until the ask ended"}};
    }
    log_permit = std::move(**got.value);
  }

  // Resolving, listing and opening run as one raced task, so together they share what is left of
  // the ask's time.
  auto opened = co_await runtime::race(find_and_open(a), left_of(a), cancel);
  if (opened.end == runtime::RaceEnd::cancelled) co_return AskLook{AskLook::Stopped{}};
  if (opened.end == runtime::RaceEnd::timed_out)
    co_return AskLook{AskLook::NotLookedFor{"the Tarvel was not reached before the ask ended"}};
  auto& result = *opened.value;
  if (!result) co_return AskLook{AskLook::NotLookedFor{core::display_error(result.error())}};
  std::string tag = std::move(result->tag);
  // Handed to the caller before the first read, so the stream gets closed however the watching
  // ends.
  stream.emplace(std::move(result->stream));

  for (;;) {
    // The time left is worked out anew for each item, so a busy log cannot stretch the wait past
    // the deadline.
    auto item = co_await runtime::race(stream->next(), left_of(a), cancel);
    if (item.end == runtime::RaceEnd::cancelled) co_return AskLook{AskLook::Stopped{}};
    // Running out of time here means the log was really watched, hence NotSeen; the earlier
    // timeouts give NotLookedFor with a reason.
    if (item.end == runtime::RaceEnd::timed_out) co_return AskLook{AskLook::NotSeen{}};
    if (auto* end = std::get_if<tarvel::LogEnd>(&*item.value))
      co_return AskLook{AskLook::NotLookedFor{tarvel::api::log_error_text(*end)}};
    auto const& line = std::get<tarvel::LogLine>(*item.value);
    if (matches_ask_line(line, tag, a.ring->purpose, a.ring->code)) co_return AskLook{AskLook::Seen{}};
  }
}

// Claims the ask, stops the other runners, then tells the service. The claim is made before
// sending and is not undone if sending fails, so no other runner takes over.
Task<void> answer(AskAssignment const& a, std::string const& what) {
  std::shared_ptr<runtime::Signal> cancel;
  {
    // The test and the mark happen under one lock, so of two runners that both saw the line only
    // one goes on. The scope ends before the first co_await, so the mutex is not held across a
    // suspension.
    std::lock_guard lk(a.rings->inner_mu);
    auto it = a.rings->inner.asks.find(a.ring->ask);
    if (it == a.rings->inner.asks.end() || it->second.answered) co_return;
    it->second.answered = true;
    cancel = it->second.cancel;
  }
  if (cancel) cancel->set();

  auto sent = co_await cloud::answer_ring(*a.core->cloud, a.ring->ask, a.tarvel_id);
  // One more try, only when the service was unreachable and, by default, less than 1.5 s have
  // passed since the deadline. Its result replaces the first, so the lines below report the last
  // try.
  if (!sent && sent.error().is<cloud::CloudError::Unreachable>() && now_of(a) < a.deadline + a.timings.resend_grace)
    sent = co_await cloud::answer_ring(*a.core->cloud, a.ring->ask, a.tarvel_id);

  if (sent) {
    const char* where = a.ring->purpose == cloud::RingPurpose::update ? "its card is on " : "it was asked from ";
    a.host->log(what + " answered: " + where + a.tarvel_name);
    co_return;
  }
  cloud::CloudError failure = sent.error();
  auto const* api = failure.get_if<cloud::CloudError::Api>();
  // With these statuses the service has turned the answer down, which is logged as an answer not
  // needed rather than as a failed send.
  if (api && (api->status == 403 || api->status == 404 || api->status == 409)) {
    a.host->log(what + " seen on " + a.tarvel_name + ", and needed no answer from here (" + api->code + ")");
    co_return;
  }
  a.host->log(what + " seen on " + a.tarvel_name + ", and the answer did not go: " + failure.text());
}

}  // namespace

std::string ask_name(cloud::RingPurpose purpose) { return std::string(cloud::purpose_text(purpose)) + " ask"; }

void close_log_in_background(runtime::Executor executor, tarvel::LogStream stream) {
  runtime::spawn(std::move(executor), tarvel::api::close_log_stream(std::move(stream)));
}

// The assignment is taken by value so that it lives in this coroutine's frame; look and answer
// only hold references to it across their suspensions.
Task<void> run_ask(AskAssignment a) {
  std::optional<runtime::Semaphore::Permit> feedback_permit;
  std::optional<runtime::Semaphore::Permit> log_permit;
  std::optional<tarvel::LogStream> stream;
  AskLook how = co_await look(a, feedback_permit, log_permit, stream);

  const bool seen = std::holds_alternative<AskLook::Seen>(how.how);
  if (stream) {
    if (seen) {
      // With the line seen, the answer is urgent, so closing the log must not delay it. Otherwise
      // nothing is waiting, and the close is awaited before the permits go back.
      auto ex = co_await boost::asio::this_coro::executor;
      close_log_in_background(ex, std::move(*stream));
    } else {
      co_await tarvel::api::close_log_stream(std::move(*stream));
    }
    stream.reset();
  }
  // Given back before answering, so other asks can use the slots while the request to the service
  // is under way.
  log_permit.reset();
  feedback_permit.reset();

  const std::string what = ask_name(a.ring->purpose) + " for " + a.ring->package_name;
  // Stopped matches none of these branches, so a runner cancelled by another's answer ends without
  // a line.
  if (auto* why = std::get_if<AskLook::NotLookedFor>(&how.how)) {
    a.host->log(what + " not looked for on " + a.tarvel_name + ": " + why->why);
  } else if (std::holds_alternative<AskLook::NotSeen>(how.how)) {
    a.host->log(what + ": not seen in its log on " + a.tarvel_name + " before the ask ended");
  } else if (seen) {
    co_await answer(a, what);
  }
}

}  // namespace corvelle::rings
