/*
 * Turns service failures into the core's own record, and that record into text, JSON or an
 * exception. The exception carries the text of display_error, while the stream operator writes the
 * JSON form, which value_from builds through tag_invoke.
 */
#include "error/error.hpp"

#include "cloud/error.hpp"
#include "util/utf8.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <ostream>
#include <stdexcept>

namespace corvelle::core {

std::ostream& operator<<(std::ostream& os, ErrorCode code) { return os << code.text(); }

CoreError from_cloud_error(cloud::CloudError e) {
  using C = cloud::CloudError;
  // Kept for each failure that is neither SignedOut nor Store, an Api failure included.
  ErrorCode code = codes::api_unreachable;
  if (e.is<C::SignedOut>()) {
    code = codes::signed_out;
  } else if (e.is<C::Store>()) {
    code = codes::error;
  }
  // An Api failure's status is the service's, not a Tarvel's: it is not carried over.
  return CoreError::make(code, e.text());
}

std::string display_error(CoreError const& e) {
  // Presence decides, not content: an empty but present tarvelMessage still adds the separator.
  if (!e.tarvelMessage) return e.message;
  return e.message + " \u2014 the Tarvel said: " + *e.tarvelMessage;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, CoreError const& e) {
  // boost::json::object keeps insertion order, which is the order the page relies on.
  boost::json::object o;
  o.reserve(4);
  o.emplace("code", e.code.text());
  o.emplace("message", e.message);
  if (e.tarvelMessage) o.emplace("tarvelMessage", *e.tarvelMessage);
  if (e.httpStatus) o.emplace("httpStatus", static_cast<std::uint64_t>(*e.httpStatus));
  out = std::move(o);
}

std::string to_json(CoreError const& e) { return boost::json::serialize(boost::json::value_from(e)); }

std::string as_sentence(std::string_view phrase) {
  std::string out = util::utf8::upper_first(phrase);
  out += '.';
  return out;
}

std::ostream& operator<<(std::ostream& os, CoreError const& e) { return os << to_json(e); }

// The hook Boost's result calls when value() is asked of a failure. Only the display text reaches
// the exception; the code and httpStatus do not.
void throw_exception_from_error(CoreError const& e, boost::source_location const&) {
  throw std::runtime_error(display_error(e));
}

}  // namespace corvelle::core
