#pragma once
// Failures of the HTTP and WebSocket clients. Each carries the innermost cause's text, never the URL,
// so that it can go into a log line or a user-facing text unchanged.
#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <string>
#include <string_view>

namespace corvelle::net {

enum class ErrorKind {
  build,    // the request could not be built (bad URL, unreadable body file, ...)
  connect,  // name resolution or TCP connect failed
  timeout,  // a connect, read or total time-out ran out
  send,     // failed while sending the request (or a WebSocket message)
  body,     // failed while reading the response (status line, headers or body), or the body broke a limit
  tls,      // TLS handshake or certificate check failed
  closed,   // a WebSocket was closed (by the peer or by us) where a message was expected
};

struct Error {
  ErrorKind kind;
  std::string cause;  // innermost cause, lower-case phrase without the URL
  // When that cause is an operating-system error: its message and code as the system gives them, e.g.
  // "Connection reset by peer (os error 104)"; empty otherwise.
  std::string os_cause = {};
  int os_code = 0;  // that error's number (errno), 0 when the cause is no operating-system error

  std::string text() const;  // "timed out: ..." style one-line description
};

template <class T>
using Result = boost::system::result<T, Error>;

std::string_view kind_name(ErrorKind kind);

// "{message} ({os error code})" for an operating-system error code; empty for any other error.
std::string os_error_text(boost::system::error_code const& ec);
// The errno of an operating-system error code; 0 for any other error.
int os_error_code(boost::system::error_code const& ec);

// Lets boost::system::result<T, Error>::value() throw on an error, as the result type requires.
[[noreturn]] void throw_exception_from_error(Error const& e, boost::source_location const& loc);

}  // namespace corvelle::net
