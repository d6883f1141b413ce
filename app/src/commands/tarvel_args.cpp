/*
 * Checks the arguments that several Tarvel commands share, so that a bad id or address is refused
 * before a command starts its work.
 */
#include "commands/tarvel_args.hpp"

#include "util/utf8.hpp"

namespace corvelle::commands {

boost::system::result<TarvelArgs, core::CoreError> read_tarvel_args(std::string_view args_json) {
  auto read = read_args<TarvelArgs>(args_json);
  if (!read) return read.error();
  if (!is_ulid(read->tarvel_id)) return invalid_args("tarvelId must be a ULID");
  return std::move(*read);
}

boost::system::result<std::string, core::CoreError> checked_address(std::string_view typed) {
  auto text = util::utf8::trim(typed);
  std::size_t chars = 0;
  // Counts code points, not bytes: "é" is two bytes but one character. A byte that does not decode
  // gives length 0 and is stepped over as one character, otherwise the loop would never end.
  for (std::size_t i = 0; i < text.size(); ++chars) {
    char32_t cp = 0;
    auto len = util::utf8::decode_at(text, i, cp);
    i += len ? len : 1;
  }
  if (chars < 1 || chars > 255) return invalid_args("address must be between 1 and 255 characters");
  return std::string(text);
}

}  // namespace corvelle::commands
