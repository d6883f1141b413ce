/*
 * Builds the application's errors and their JSON form, answers the capability and ULID checks, and
 * gives a page call its single answer. A failed outcome becomes JSON through page_json, a
 * successful one is passed on as it is, and both reach the sink behind one atomic flag.
 */
#include "handle/errors.hpp"

#include "handle/call.hpp"
#include "json/writer.hpp"

namespace corvelle::commands {

std::string page_json(core::CoreError const& e) {
  json::Writer w;
  w.begin_object();
  w.key("code").string(e.code.text());
  // A new field belongs at its alphabetical place among these calls, to keep the key order.
  if (e.httpStatus) w.key("httpStatus").unsigned_integer(*e.httpStatus);
  w.key("message").string(e.message);
  if (e.tarvelMessage) w.key("tarvelMessage").string(*e.tarvelMessage);
  w.end_object();
  return w.take();
}

core::CoreError command_error(core::ErrorCode code, std::string message) {
  return core::CoreError::make(code, std::move(message));
}

core::CoreError invalid_args(std::string_view detail) {
  std::string m = "That request was not understood: ";
  m += detail;
  m += '.';
  return command_error(core::codes::invalid_args, std::move(m));
}

core::CoreError unsupported() { return command_error(codes::unsupported, std::string(unsupported_message)); }

std::vector<std::string> platform_capabilities(lib::BuildSettings const& build) {
  std::vector<std::string> caps{"settings", "open_external"};
  if (build.self_update) caps.emplace_back("self_update");
  return caps;
}

// Checks against the same list that is reported, so the two cannot disagree: with self_update off,
// "self_update" is refused here too.
boost::system::result<void, core::CoreError> require_capability(lib::BuildSettings const& build,
                                                                std::string_view name) {
  for (auto const& c : platform_capabilities(build)) {
    if (c == name) return {};
  }
  return unsupported();
}

bool is_ulid(std::string_view text) {
  if (text.size() != 26) return false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    // Leaving out I, L, O and U gives 22 letters, which with 10 digits make the 32 symbols. Lower
    // case fails.
    bool upper = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
    if (!digit && !upper) return false;
  }
  return true;
}

Reply::~Reply() {
  // Every path answers: a call dropped without an answer would leave the page's promise hanging.
  if (!done_.load()) answer(false, page_json(command_error(core::codes::error, "Corvelle dropped this request.")));
}

void Reply::answer(Answer const& a) {
  if (a) answer(true, *a);
  else answer(false, page_json(a.error()));
}

void Reply::answer(bool ok, std::string json) {
  // Reading and setting the flag in one step lets only one of two racing threads reach the sink.
  if (done_.exchange(true)) return;
  if (sink_) sink_(ok, std::move(json));
}

}  // namespace corvelle::commands
