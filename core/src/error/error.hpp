#pragma once
// The one failure record the core hands to its callers. The page receives it unchanged as the rejection of a
// command, so its code and its JSON form are part of the page's interface.
#include <boost/assert/source_location.hpp>
#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::cloud {
struct CloudError;
}

namespace corvelle::core {

// A failure code: snake_case text fixed at compile time. Callers branch on it, so it is never built at run time.
class ErrorCode {
 public:
  // The generic code; result<T, CoreError> needs a default-constructed error.
  constexpr ErrorCode() : text_("error") {}
  template <std::size_t N>
  consteval ErrorCode(const char (&text)[N]) : text_(text, N - 1) {}

  constexpr std::string_view text() const { return text_; }
  constexpr operator std::string_view() const { return text_; }

  friend constexpr bool operator==(ErrorCode a, std::string_view b) { return a.text_ == b; }

 private:
  std::string_view text_;
};

std::ostream& operator<<(std::ostream& os, ErrorCode code);

// Every code the core produces. The application adds codes of its own for its commands.
namespace codes {
inline constexpr ErrorCode signed_out{"signed_out"};
inline constexpr ErrorCode api_unreachable{"api_unreachable"};
inline constexpr ErrorCode error{"error"};
inline constexpr ErrorCode tarvel_unknown{"tarvel_unknown"};
inline constexpr ErrorCode not_paired{"not_paired"};
inline constexpr ErrorCode tarvel_unreachable{"tarvel_unreachable"};
inline constexpr ErrorCode not_a_tarvel{"not_a_tarvel"};
inline constexpr ErrorCode tarvel_unauthorized{"tarvel_unauthorized"};
inline constexpr ErrorCode tarvel_refused{"tarvel_refused"};
inline constexpr ErrorCode invalid_args{"invalid_args"};
inline constexpr ErrorCode not_pairing{"not_pairing"};
inline constexpr ErrorCode pair_refused{"pair_refused"};
inline constexpr ErrorCode pair_timeout{"pair_timeout"};
inline constexpr ErrorCode not_installed{"not_installed"};
}  // namespace codes

struct CoreError {
  ErrorCode code;
  std::string message;                        // one English sentence for the user
  std::optional<std::string> tarvelMessage;   // the Tarvel's own words, when a Tarvel refused
  std::optional<std::uint16_t> httpStatus;    // the status with which a Tarvel refused

  // A record with only a code and a message (no Tarvel words, no status).
  static CoreError make(ErrorCode code, std::string message) { return CoreError{code, std::move(message), {}, {}}; }

  // A record about a Tarvel's answer.
  static CoreError from_tarvel(ErrorCode code, std::string message, std::optional<std::string> tarvel_message,
                               std::optional<std::uint16_t> http_status) {
    return CoreError{code, std::move(message), std::move(tarvel_message), http_status};
  }

  friend bool operator==(CoreError const& a, CoreError const& b) {
    return a.code == b.code.text() && a.message == b.message && a.tarvelMessage == b.tarvelMessage &&
           a.httpStatus == b.httpStatus;
  }
};

// A service failure as the core reports it: the failure's text, with code signed_out, api_unreachable or error.
CoreError from_cloud_error(cloud::CloudError e);

// The text form for log lines and job reports: the message, or the message, " — the Tarvel said: " and the words.
std::string display_error(CoreError const& e);

// The JSON form: {"code","message"[,"tarvelMessage"][,"httpStatus"]} in that order, absent fields left out.
std::string to_json(CoreError const& e);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, CoreError const& e);

// A lower-case failure phrase made into a sentence: first letter upper-cased, "." appended.
std::string as_sentence(std::string_view phrase);

std::ostream& operator<<(std::ostream& os, CoreError const& e);

[[noreturn]] void throw_exception_from_error(CoreError const& e, boost::source_location const& loc);

}  // namespace corvelle::core
