#include "tarvel/tokens.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>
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

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t* out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  char32_t cp;
  if (c < 0x80) {
    *out = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return n;
}

bool is_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_length(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
  char32_t cp;
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_length(s, i, &cp);
    if (n == 0) n = 1, cp = 0xFFFD;
    if (!is_white_space(cp)) {
      if (first == s.size()) first = i;
      last = i + n;
    }
    i += n;
  }
  if (first == s.size()) return {};
  return s.substr(first, last - first);
}

std::optional<std::string> read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<fs::path> env_path(char const* name) {
  char const* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

}  // namespace

LegacyDirs legacy_dirs_from_environment() {
  LegacyDirs dirs;
  auto home = env_path("HOME");
  if (auto data = env_path("XDG_DATA_HOME")) {
    dirs.roaming = *data / "corvelle";
  } else if (home) {
    dirs.roaming = *home / ".local" / "share" / "corvelle";
  }
  if (home) dirs.config = *home / ".config" / "tarvel-connect";
  return dirs;
}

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
  auto t = trim(candidate);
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
    if (text && is_utf8(*text)) push_candidate(out, *text);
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
