#pragma once
// Pairing: how this computer obtains a Tarvel's bearer token. Either the Tarvel shows the request on its
// screen and its owner approves it (the request is held open for up to three minutes), or the Tarvel shows a
// six-digit code that the user types. This computer names itself with its client id and the product's name.
#include "error/error.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "tarvel/client.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::core {
struct Core;
}

namespace corvelle::tarvel::api {

// The Tarvel's answer: the token exactly as sent, and its id (0 when absent or not a whole number).
struct PairReply {
  std::string token;
  std::int64_t id = 0;
};

// What went wrong, in this order.
enum class PairKind { refused, timeout, unreachable, error };

struct PairError {
  std::string message;                 // the sentence for the user
  std::optional<TarvelError> refusal;  // the Tarvel's refusal (Refused), when it refused with a status
  bool invalid = false;                // refused here before anything was sent
  PairKind kind = PairKind::error;

  // invalid_args, not_pairing (409 with the error code "not_pairing"), pair_refused, pair_timeout,
  // tarvel_unreachable or error.
  core::ErrorCode code() const;
  // The record the page sees; a refusal's words and status go along.
  core::CoreError to_core_error() &&;
};

[[noreturn]] void throw_exception_from_error(PairError const& e, boost::source_location const& loc);

template <class T>
using PairResult = boost::system::result<T, PairError>;

inline constexpr std::string_view client_id_missing = "The pairing client id is missing.";
inline constexpr std::string_view code_invalid = "Enter the six-digit pairing code.";
inline constexpr std::string_view no_token = "The Tarvel approved the pairing without returning a token.";

// This computer's client id (see pair_client_id.hpp); the file work runs on the blocking pool. Never fails.
runtime::Task<std::string> pairing_client_id(core::Core const& core);

// POST v1/pair/request {"clientId","clientName"} without a token, bounded by the client's pair time-out: the
// Tarvel holds it open until its owner answers.
runtime::Task<PairResult<PairReply>> request_pairing(TarvelClient client, core::Core const& core);

// POST v1/pair {"clientId","code","label"} with the code the Tarvel shows (exactly six ASCII digits, else
// invalid_args before anything is sent), bounded by the client's request time-out.
runtime::Task<PairResult<PairReply>> pair_with_code(TarvelClient client, core::Core const& core, std::string code);

// Sends a built pairing request and reads the reply: a JSON object with a non-blank `token`.
runtime::Task<PairResult<PairReply>> send_pair_request(TarvelClient client, net::Request request,
                                                       std::chrono::milliseconds timeout);

// Reads a successful reply's body; none when it holds no usable token.
std::optional<PairReply> parse_pair_reply(std::string_view body);

// A failed call as a pairing failure.
PairError pair_error(TarvelError e);

// Whether the code is exactly six ASCII digits.
bool is_pairing_code(std::string_view code);

}  // namespace corvelle::tarvel::api
