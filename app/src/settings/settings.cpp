/*
 * Reads the settings text into a Stored and writes one back as JSON. parse accepts an object or a
 * positional array and gives none at the first fault, so a half-read result is not returned;
 * read_file turns that none, and a file it cannot open or read, into the defaults. render writes
 * the object form, which parse reads back to an equal value. background_enabled reads the live
 * copy under its mutex.
 */
#include "settings/settings.hpp"

#include "json/document.hpp"
#include "handle/app.hpp"

#include <fstream>
#include <sstream>

namespace corvelle::settings {

namespace {

// A quiet value: null (absent) or a whole number 0..65535 written without sign, fraction or exponent.
bool read_u16_or_null(json::NodeRef n, std::optional<std::uint16_t>& out) {
  if (n.kind() == json::Kind::null) {
    out.reset();
    return true;
  }
  if (n.kind() != json::Kind::number) return false;
  auto t = n.text();
  // At most five digits keep v under 100000, far from overflow, until the range check: "65535"
  // passes, "65536" does not.
  if (t.empty() || t.size() > 5) return false;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool read_bool(json::NodeRef n, bool& out) {
  if (n.kind() != json::Kind::boolean) return false;
  out = n.boolean();
  return true;
}

}  // namespace

std::optional<Stored> parse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  auto root = doc->root();
  Stored s;
  if (root.kind() == json::Kind::object) {
    bool seen[3] = {false, false, false};
    for (auto m : root) {
      auto key = m.key();
      int i = key == "background" ? 0 : key == "quietStart" ? 1 : key == "quietEnd" ? 2 : -1;
      // An unknown key is skipped, while a known key met twice refuses the whole text.
      if (i < 0) continue;
      if (seen[i]) return std::nullopt;
      seen[i] = true;
      bool ok = i == 0 ? read_bool(m, s.background) : read_u16_or_null(m, i == 1 ? s.quietStart : s.quietEnd);
      if (!ok) return std::nullopt;
    }
    return s;
  }
  if (root.kind() == json::Kind::array) {
    if (root.size() > 3) return std::nullopt;
    // The position stands for the key: [true, null, 480] sets background and quietEnd, and a
    // shorter array leaves the rest at their defaults.
    int i = 0;
    for (auto e : root) {
      bool ok = i == 0 ? read_bool(e, s.background) : read_u16_or_null(e, i == 1 ? s.quietStart : s.quietEnd);
      if (!ok) return std::nullopt;
      ++i;
    }
    return s;
  }
  return std::nullopt;
}

Stored read_file(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {};
  return parse(buf.str()).value_or(Stored{});
}

std::string render(Stored const& s) {
  std::string out = "{\n  \"background\": ";
  out += s.background ? "true" : "false";
  // An absent quiet value is left out rather than written as null; parse reads both as absent.
  if (s.quietStart) out += ",\n  \"quietStart\": " + std::to_string(*s.quietStart);
  if (s.quietEnd) out += ",\n  \"quietEnd\": " + std::to_string(*s.quietEnd);
  out += "\n}";
  return out;
}

bool background_enabled(lib::App& app) {
  auto* s = app.settings.get();
  if (!s) return false;
  std::lock_guard<std::mutex> l(s->mutex);
  return s->stored.background;
}

}  // namespace corvelle::settings
