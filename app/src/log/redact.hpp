#pragma once
// The log's redaction: eight fixed rules that take credentials, tokens, sign-in and pairing codes and most query
// values out of a message before it is written.
#include <string>
#include <string_view>

namespace corvelle::log {

// Applies the eight rules in order, each to the output of the one before. `text` must be valid UTF-8. A rule
// that fails while matching (a pathological input reaching the engine's limits) makes the whole message
// "<redacted>": redaction fails closed.
std::string redact(std::string_view text);

// The address rule for one matched address, read by the web's URL rules (the application's URL parser): scheme,
// host, explicit port, normalised path and the query pairs (values redacted except limit, sort, channel, active
// and tarvel); never the user info or the fragment. "<unreadable-address>" when the text is not an absolute URL
// with a host that the parser takes.
std::string redact_address(std::string_view address);

}  // namespace corvelle::log
