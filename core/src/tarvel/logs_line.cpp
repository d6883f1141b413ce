// A log line's reading, apart from the stream so that it builds without the coroutine runtime.
#include "tarvel/logs.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace corvelle::tarvel {

namespace {

// A missing key and a value of another type both give nullopt, so "level": 3 is not turned into
// text. The string is copied because the parsed value is gone once parse returns.
std::optional<std::string> text_field(boost::json::object const& o, std::string_view key) {
  auto const* v = o.if_contains(boost::json::string_view(key.data(), key.size()));
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string().data(), v->get_string().size());
}

}  // namespace

LogLine LogLine::parse(std::string text) {
  LogLine line;
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  // Text that is not JSON, or is JSON but not an object, is no error: the line keeps its text and
  // no fields.
  if (!ec) {
    if (auto const* o = v.if_object()) {
      line.tag = text_field(*o, "tag");
      line.level = text_field(*o, "level");
      line.timestamp = text_field(*o, "timestamp");
      line.message = text_field(*o, "message");
      line.raw = text_field(*o, "raw");
    }
  }
  // Moved last, since the parser above reads from text.
  line.text = std::move(text);
  return line;
}

}  // namespace corvelle::tarvel
