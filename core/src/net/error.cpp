/*
 * Puts network failures into words and picks operating system codes out of Boost error codes.
 * Error::text() joins the fixed phrase for the kind with the cause, if there is one, and that text
 * is what the thrown exception carries.
 */
#include "net/error.hpp"

#include <stdexcept>

namespace corvelle::net {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::build: return "could not build the request";
    case ErrorKind::connect: return "could not connect";
    case ErrorKind::timeout: return "timed out";
    case ErrorKind::send: return "failed while sending";
    case ErrorKind::body: return "failed while reading the reply";
    case ErrorKind::tls: return "tls failure";
    case ErrorKind::closed: return "connection closed";
  }
  return "network failure";
}

std::string Error::text() const {
  std::string out(kind_name(kind));
  if (!cause.empty()) {
    out += ": ";
    out += cause;
  }
  return out;
}

int os_error_code(boost::system::error_code const& ec) {
  if (!ec) return 0;
  auto const& cat = ec.category();
  // Numbers from other categories have their own meaning and could be mistaken for an errno, so
  // they count as 0, the same as success.
  if (cat != boost::system::system_category() && cat != boost::system::generic_category()) return 0;
  return ec.value();
}

std::string os_error_text(boost::system::error_code const& ec) {
  // Success and foreign categories both give an empty text. On Linux, a refused connection reads
  // "Connection refused (os error 111)".
  if (os_error_code(ec) == 0) return {};
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

void throw_exception_from_error(Error const& e, boost::source_location const&) {
  throw std::runtime_error(e.text());
}

}  // namespace corvelle::net
