// The pairing reply's reading, apart from the calls so that it builds without the coroutine runtime.
#include "tarvel/pair.hpp"

#include "util/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cmath>

namespace corvelle::tarvel::api {

std::optional<PairReply> parse_pair_reply(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  auto const& o = v.get_object();
  auto t = o.find("token");
  if (t == o.end() || !t->value().is_string()) return std::nullopt;
  auto const& token = t->value().get_string();
  std::string_view token_text(token.data(), token.size());
  if (util::utf8::is_blank(token_text)) return std::nullopt;
  PairReply reply{std::string(token_text), 0};
  if (auto i = o.find("id"); i != o.end()) {
    auto const& id = i->value();
    if (id.is_int64()) {
      reply.id = id.get_int64();
    } else if (id.is_uint64()) {
      // Beyond the signed range: not a number this reply can carry.
    } else if (id.is_double()) {
      double d = id.get_double();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0) {
        reply.id = static_cast<std::int64_t>(d);
      }
    }
  }
  return reply;
}

}  // namespace corvelle::tarvel::api
