#pragma once
// Page events: native code hands an event over from any thread; the main loop evaluates the queued events in
// the main window, coalesced into few script evaluations, in the order they were handed over.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace corvelle::lib {
class App;
}

namespace corvelle::bridge {

// window.__CORVELLE_DELIVER__&&window.__CORVELLE_DELIVER__("event",JSON.parse("payload"));
// The event name and the payload text are written as JSON string literals (RFC 8259: quotation mark and
// reverse solidus escaped, control characters as \b \t \n \f \r or \u00xx in lower-case hexadecimal, every
// other character, "/" and non-ASCII included, as it stands).
std::string delivery_script(std::string_view event, std::string_view payload_json);

// Whom an event may reach, judged by the page the main window shows when the queue is drained (when the event
// reaches the web view), never by the page shown when it was queued.
enum class Gate {
  app_page,         // a storefront page: every event but fallback:state
  builtin_or_none,  // the built-in page, or no page yet (fallback:state)
};

// Queues one event; drops it later when there is no main window or the gate refuses the page shown then.
// Any thread; never waits for the page.
void deliver(lib::App& app, std::string_view event, std::string payload_json, Gate gate = Gate::app_page);

// Main thread only: hands every event queued so far to the page at once and calls `then` once the page has run
// every event it was handed and none of its requests is in flight any more (at once when so), and after
// `patience` at the latest: a page that does not answer, or keeps a request open, must not hold up what comes
// next. For the end of the process, when work queued on the main loop would never run.
void deliver_now(lib::App& app, std::chrono::milliseconds patience, std::function<void()> then);

void deliver_tarvels(lib::App& app);
void deliver_tarvel_apps(lib::App& app, std::string_view tarvel_id);

// About how much script one evaluation carries.
inline constexpr std::size_t batch_bytes = 256 * 1024;

}  // namespace corvelle::bridge
