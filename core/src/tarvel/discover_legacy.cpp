/*
 * Gathers the Tarvel addresses that earlier tools left on disk into one list without repeats.
 * legacy_addresses does the file and folder reading and passes plain texts and names to
 * addresses_from, which touches no files and fixes the order of the result. A source that is
 * absent, malformed or of the wrong JSON type adds nothing, so the caller sees a shorter or empty
 * list and no error.
 */
#include "tarvel/discover_legacy.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

namespace corvelle::tarvel::discover {

namespace fs = std::filesystem;

namespace {

std::optional<boost::json::value> parse_json(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text->data(), text->size()), ec);
  if (ec) return std::nullopt;
  return v;
}

// Compares parsed addresses, not texts. An address found again keeps its earlier position, so the
// order of the calls decides priority.
void add(std::vector<TarvelAddress>& out, std::string_view text) {
  auto a = TarvelAddress::parse(text);
  if (!a) return;
  if (std::find(out.begin(), out.end(), *a) != out.end()) return;
  out.push_back(std::move(*a));
}

}  // namespace

std::optional<TarvelAddress> address_of_token_file(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto cut = name.find('_', start);
    parts.push_back(name.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  if (parts.size() != 5) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i) text += '.';
    text += parts[i];
  }
  text += ':';
  text += parts[4];
  auto a = TarvelAddress::parse(text);
  if (!a) return std::nullopt;
  return std::move(*a);
}

std::vector<TarvelAddress> addresses_from(std::optional<std::string_view> config_json,
                                          std::optional<std::string_view> tokens_json,
                                          std::vector<std::string> token_file_names) {
  std::vector<TarvelAddress> out;
  if (auto v = parse_json(config_json); v && v->is_object()) {
    auto const& o = v->get_object();
    if (auto it = o.find("defaultTarvel"); it != o.end() && it->value().is_string()) {
      auto const& s = it->value().get_string();
      add(out, std::string_view(s.data(), s.size()));
    }
  }
  if (auto v = parse_json(tokens_json); v && v->is_object()) {
    // Only the keys matter here; the values are never looked at. They are copied out because the
    // object iterates in file order and cannot be sorted in place.
    std::vector<std::string> keys;
    for (auto const& kv : v->get_object()) keys.emplace_back(kv.key());
    std::sort(keys.begin(), keys.end());
    for (auto const& k : keys) add(out, k);
  }
  std::sort(token_file_names.begin(), token_file_names.end());
  for (auto const& n : token_file_names) {
    if (auto a = address_of_token_file(n); a && std::find(out.begin(), out.end(), *a) == out.end()) {
      out.push_back(std::move(*a));
    }
  }
  return out;
}

std::vector<TarvelAddress> legacy_addresses(tokens::LegacyDirs const& dirs) {
  std::optional<std::string> config_json, tokens_json;
  if (dirs.config) {
    config_json = tokens::read_legacy_file(*dirs.config / "config.json");
    tokens_json = tokens::read_legacy_file(*dirs.config / "tokens.json");
  }
  std::vector<std::string> names;
  if (dirs.roaming) {
    // With the error code, a missing folder ends the loop at once instead of throwing. An error
    // midway stops the listing but keeps the names gathered so far.
    std::error_code ec;
    for (fs::directory_iterator it(*dirs.roaming / "tarvel-tokens", ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
  }
  // The views point into config_json and tokens_json, which must therefore stay alive until
  // addresses_from returns.
  std::optional<std::string_view> config_view, tokens_view;
  if (config_json) config_view = *config_json;
  if (tokens_json) tokens_view = *tokens_json;
  return addresses_from(config_view, tokens_view, std::move(names));
}

}  // namespace corvelle::tarvel::discover
