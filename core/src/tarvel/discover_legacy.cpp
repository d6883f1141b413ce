#include "tarvel/discover_legacy.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace corvelle::tarvel::discover {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

std::optional<boost::json::value> read_json(fs::path const& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  if (ec) return std::nullopt;
  return v;
}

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

std::vector<TarvelAddress> legacy_addresses(tokens::LegacyDirs const& dirs) {
  std::vector<TarvelAddress> out;
  if (dirs.config) {
    if (auto v = read_json(*dirs.config / "config.json"); v && v->is_object()) {
      auto const& o = v->get_object();
      if (auto it = o.find("defaultTarvel"); it != o.end() && it->value().is_string()) {
        auto const& s = it->value().get_string();
        add(out, std::string_view(s.data(), s.size()));
      }
    }
    if (auto v = read_json(*dirs.config / "tokens.json"); v && v->is_object()) {
      std::vector<std::string> keys;
      for (auto const& kv : v->get_object()) keys.emplace_back(kv.key());
      std::sort(keys.begin(), keys.end());
      for (auto const& k : keys) add(out, k);
    }
  }
  if (dirs.roaming) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(*dirs.roaming / "tarvel-tokens", ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (auto const& n : names) {
      if (auto a = address_of_token_file(n); a && std::find(out.begin(), out.end(), *a) == out.end()) {
        out.push_back(std::move(*a));
      }
    }
  }
  return out;
}

}  // namespace corvelle::tarvel::discover
