/*
 * Pairs with a Tarvel over HTTP, either by asking for approval there or by sending a six-digit
 * code. Both ways fetch the client id, check their input, build a JSON body and pass the POST to
 * send_pair_request, which reads the reply. Failures become a PairError, mostly through
 * pair_error; code() and to_core_error() later translate it for the rest of the program.
 */
#include "tarvel/pair.hpp"

#include "shared/core.hpp"
#include "util/utf8.hpp"
#include "tarvel/pair_client_id.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/throw_exception.hpp>

#include <cmath>
#include <stdexcept>

namespace corvelle::tarvel::api {

namespace {

// Goes through pair_error so that input refused locally carries the invalid flag that code() looks
// at first.
PairError invalid(std::string_view sentence) { return pair_error(TarvelError::invalid(std::string(sentence))); }

net::Request json_post(TarvelClient const& client, std::string_view path, boost::json::object body) {
  auto request = client.request("POST", path);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = boost::json::serialize(body);
  return request;
}

}  // namespace

// The order matters: pair_error files a 409 "not_pairing" answer under refused, so it has to be
// recognised before the switch on kind.
core::ErrorCode PairError::code() const {
  if (invalid) return core::codes::invalid_args;
  if (refusal && refusal->status == 409 && refusal->code == std::optional<std::string>("not_pairing")) {
    return core::codes::not_pairing;
  }
  switch (kind) {
    case PairKind::refused: return core::codes::pair_refused;
    case PairKind::timeout: return core::codes::pair_timeout;
    case PairKind::unreachable: return core::codes::tarvel_unreachable;
    case PairKind::error: break;
  }
  return core::codes::error;
}

core::CoreError PairError::to_core_error() && {
  // Taken first, because code() reads the refusal whose message is moved out below.
  auto c = code();
  std::string text;
  if (c == core::codes::pair_timeout.text()) {
    text = "Nobody approved the request in time. The prompt on the Tarvel can be dismissed.";
  } else if (c == core::codes::not_pairing.text()) {
    text = "The pairing window is not open on the Tarvel.";
  } else {
    text = std::move(message);
  }
  std::optional<std::string> words;
  std::optional<std::uint16_t> status;
  // A timeout that came from a 408 answer keeps its refusal and passes on status and words; one
  // without an answer has neither.
  if (refusal) {
    words = std::move(refusal->message);
    status = refusal->status;
  }
  return core::CoreError{c, std::move(text), std::move(words), status};
}

void throw_exception_from_error(PairError const& e, boost::source_location const& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

PairError pair_error(TarvelError e) {
  using K = TarvelError::Kind;
  switch (e.kind) {
    case K::Unreachable:
      return PairError{"The Tarvel could not be reached (" + e.reason + ").", std::nullopt, false,
                       PairKind::unreachable};
    case K::TimedOut: return PairError{"Nobody approved the request in time.", std::nullopt, false, PairKind::timeout};
    case K::Refused: {
      // Status 408 means the Tarvel itself stopped waiting, so it counts as a timeout and not as a
      // refusal.
      if (e.status == 408) return PairError{"Nobody approved the request in time.", std::move(e), false, PairKind::timeout};
      // Built before e is moved into the result. Status 403 with the message "busy" ends in "(HTTP
      // 403): busy"; without a message it ends in "(HTTP 403)."
      std::string text = "The Tarvel refused to pair (HTTP " + std::to_string(e.status) + ")";
      text += e.message ? ": " + *e.message : std::string(".");
      return PairError{std::move(text), std::move(e), false, PairKind::refused};
    }
    case K::Invalid: return PairError{e.reason, std::nullopt, true, PairKind::error};
    case K::Broken:
    case K::File: break;
  }
  return PairError{e.display(), std::nullopt, false, PairKind::error};
}

// Accepts exactly six ASCII digits; leading zeros count, so "004213" passes.
bool is_pairing_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

runtime::Task<std::string> pairing_client_id(core::Core const& core) {
  // The two directories are captured by value, so the blocking read does not reach into core.
  auto read = [data = core.data_dir, legacy = core.legacy_roaming_dir] { return client_id_from_files(data, legacy); };
  auto id = co_await runtime::run_blocking(std::move(read));
  // A missing id becomes an empty string, which both callers refuse as blank.
  co_return id ? std::move(*id) : std::string();
}

// Client and request are taken by value so that they live in the coroutine while it is suspended.
// A reply that cannot be parsed is an error even though sending succeeded.
runtime::Task<PairResult<PairReply>> send_pair_request(TarvelClient client, net::Request request,
                                                       std::chrono::milliseconds timeout) {
  auto sent = co_await client.send(std::move(request), timeout);
  if (!sent) co_return pair_error(sent.error());
  auto reply = parse_pair_reply(sent->body);
  if (!reply) co_return PairError{std::string(no_token), std::nullopt, false, PairKind::error};
  co_return std::move(*reply);
}

runtime::Task<PairResult<PairReply>> request_pairing(TarvelClient client, core::Core const& core) {
  auto id = co_await pairing_client_id(core);
  if (util::utf8::is_blank(id)) co_return invalid(client_id_missing);
  boost::json::object body;
  body["clientId"] = id;
  body["clientName"] = core.product_name;
  auto request = json_post(client, "v1/pair/request", std::move(body));
  // Waits for pair_timeout, since someone has to approve the request; pair_with_code needs no
  // approval and uses request_timeout.
  co_return co_await send_pair_request(client, std::move(request), client.pair_timeout);
}

runtime::Task<PairResult<PairReply>> pair_with_code(TarvelClient client, core::Core const& core, std::string code) {
  auto id = co_await pairing_client_id(core);
  // Tested before the id, so a malformed code is what gets reported when both are wrong. Neither
  // case sends anything.
  if (!is_pairing_code(code)) co_return invalid(code_invalid);
  if (util::utf8::is_blank(id)) co_return invalid(client_id_missing);
  boost::json::object body;
  body["clientId"] = id;
  body["code"] = code;
  body["label"] = core.product_name;
  auto request = json_post(client, "v1/pair", std::move(body));
  co_return co_await send_pair_request(client, std::move(request), client.request_timeout);
}

}  // namespace corvelle::tarvel::api
