// What proxies and redirects hand the client: a resolver's answer (one proxy URL a line), the first bytes of a
// proxy's answer to CONNECT or SOCKS5, and a redirect's Location. Routes name a usable proxy or none; failure
// texts and reasons stay printable; redirect targets are https URLs without a fragment.
#include "check.hpp"

#include "cloud/redirect.hpp"
#include "net/proxy.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool printable(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace corvelle;
  std::string_view input(reinterpret_cast<char const*>(data), size);

  std::vector<std::string> answer;
  for (std::size_t at = 0; at <= input.size();) {
    auto nl = input.find('\n', at);
    if (nl == std::string_view::npos) nl = input.size();
    answer.emplace_back(input.substr(at, nl - at));
    at = nl + 1;
  }
  auto route = net::choose_route(answer);
  if (route && *route) {
    FUZZ_CHECK(!(*route)->host.empty());
    FUZZ_CHECK((*route)->port != 0);
    FUZZ_CHECK(printable((*route)->display()));
  } else if (!route) {
    FUZZ_CHECK(printable(route.error().cause));
  }

  if (auto reply = net::parse_connect_reply(input)) {
    FUZZ_CHECK(reply->status <= 999);
    FUZZ_CHECK(reply->reason.size() <= 80 && printable(reply->reason));
  }
  if (size >= 5) {
    auto rest = net::socks5_reply_rest(std::span<const unsigned char, 5>(data, 5));
    if (rest) FUZZ_CHECK(*rest <= 257);
  }

  if (auto next = cloud::https_redirect_target("https://api.example/v1/builds/B/download", input)) {
    FUZZ_CHECK(next->size() >= 8);
    std::string scheme = next->substr(0, 8);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(scheme == "https://");
    FUZZ_CHECK(next->find('#') == std::string::npos);
  }
  return 0;
}
