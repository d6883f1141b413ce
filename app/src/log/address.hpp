#pragma once
// The log's address rule and its query-pair rule.
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::log {

// One pair of the remaining query text, rewritten: "key=value" for the keys limit, sort, channel, active and
// tarvel (ASCII case ignored), "key=<redacted>" for every other; both decoded as form data. `rest` is advanced
// past the pair; none when no pair is left (empty pieces are skipped).
std::optional<std::string> redact_query_pair(std::string_view& rest);

}  // namespace corvelle::log
