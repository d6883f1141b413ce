#include "tarvel/tokens.hpp"

#include "util/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fstream>
#include <iterator>

namespace corvelle::tarvel::tokens {

namespace fs = std::filesystem;

namespace {

bool is_fingerprint(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

boost::system::result<std::string, store::StoreError> entry_name(std::string_view fingerprint) {
  if (!is_fingerprint(fingerprint)) return store::StoreError::invalid_name();
  std::string name = "tarvel-token.";
  name += fingerprint;
  return name;
}

runtime::Task<store::Result<std::optional<std::string>>> stored_token(store::SecretStoreHandle store,
                                                                     std::string fingerprint) {
  auto name = entry_name(fingerprint);
  if (!name) co_return name.error();
  co_return co_await store::get(std::move(store), std::move(*name));
}

runtime::Task<store::Result<void>> save_token(store::SecretStoreHandle store, std::string fingerprint,
                                              std::string token) {
  auto name = entry_name(fingerprint);
  if (!name) co_return name.error();
  co_return co_await store::set(std::move(store), std::move(*name), std::move(token));
}

runtime::Task<store::Result<void>> delete_token(store::SecretStoreHandle store, std::string fingerprint) {
  auto name = entry_name(fingerprint);
  if (!name) co_return name.error();
  co_return co_await store::remove(std::move(store), std::move(*name));
}

core::CoreError store_error(store::StoreError const& e) {
  return core::CoreError::make(core::codes::error, core::as_sentence(e.text()));
}

std::string legacy_file_name(std::string_view address_display) {
  std::string name(address_display);
  for (char& c : name) {
    if (c == '.' || c == ':') c = '_';
  }
  return name;
}

void push_candidate(std::vector<std::string>& candidates, std::string_view candidate) {
  auto t = util::utf8::trim(candidate);
  if (t.empty()) return;
  for (auto const& c : candidates) {
    if (c == t) return;
  }
  candidates.emplace_back(t);
}

std::vector<std::string> legacy_candidates(LegacyDirs const& dirs, std::string_view address_display) {
  std::vector<std::string> out;
  if (dirs.roaming) {
    auto text = read_file(*dirs.roaming / "tarvel-tokens" / legacy_file_name(address_display));
    if (text && util::utf8::is_valid(*text)) push_candidate(out, *text);
  }
  if (dirs.config) {
    if (auto text = read_file(*dirs.config / "tokens.json")) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(*text, ec);
      if (!ec && v.is_object()) {
        auto const& o = v.get_object();
        if (auto it = o.find(address_display); it != o.end() && it->value().is_string()) {
          auto const& s = it->value().get_string();
          push_candidate(out, std::string_view(s.data(), s.size()));
        }
      }
    }
  }
  return out;
}

runtime::Task<boost::system::result<std::optional<std::string>, core::CoreError>> usable_token(
    store::SecretStoreHandle store, LegacyDirs dirs, std::string fingerprint, std::string address_display,
    TokenChecker check) {
  auto stored = co_await stored_token(store, fingerprint);
  if (!stored) co_return store_error(stored.error());
  if (*stored) co_return std::move(*stored);

  for (auto& candidate : legacy_candidates(dirs, address_display)) {
    if (co_await check(candidate) != TokenCheck::Accepted) continue;
    auto saved = co_await save_token(store, fingerprint, candidate);
    if (!saved) co_return store_error(saved.error());
    co_return std::optional<std::string>(std::move(candidate));
  }
  co_return std::optional<std::string>{};
}

}  // namespace corvelle::tarvel::tokens
