#pragma once
// The signature of a private-channel subscription in the Pusher protocol: "{key}:" followed by the lower-case
// hex HMAC-SHA256, keyed with the app's secret, of "{socket_id}:{channel}".
#include <string>
#include <string_view>

namespace corvelle::kit {

std::string pusher_signature(std::string_view key, std::string_view secret, std::string_view socket_id,
                             std::string_view channel);

// Lower-case hex HMAC-SHA256 of `data` keyed with `secret` (also signs the HTTP API's requests).
std::string hmac_sha256_hex(std::string_view secret, std::string_view data);
// Lower-case hex MD5 of `data` (the HTTP API's body_md5).
std::string md5_hex(std::string_view data);

}  // namespace corvelle::kit
