// Reading what a Tarvel says about itself and its games, apart from the calls so that it builds without the
// coroutine runtime (the fuzz targets link it alone).
#include "tarvel/api.hpp"

#include "tarvel/api_text.hpp"
#include "util/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <stdexcept>

namespace corvelle::tarvel {

namespace {

// Borrows the characters, so the view is valid only while the JSON string lives unchanged.
std::string_view view(boost::json::string const& s) { return {s.data(), s.size()}; }

boost::json::value parse_json(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
  // A body that is not JSON becomes a JSON null. if_object() and if_array() then give null
  // pointers, and callers treat it like any other body of the wrong shape.
  if (ec) return nullptr;
  return v;
}

boost::json::value const* member(boost::json::object const& o, std::string_view key) {
  return o.if_contains(boost::json::string_view(key.data(), key.size()));
}

// A JSON text under the key, also an empty one.
std::optional<std::string> any_text(boost::json::object const& o, std::string_view key) {
  auto const* v = member(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(view(v->get_string()));
}

// The first key whose value is a text that is not blank, untrimmed.
std::optional<std::string> first_text(boost::json::object const& o, std::initializer_list<std::string_view> keys) {
  // A key with a blank text or another type does not end the search: {"id": 7, "appId": "x"} gives
  // "x".
  for (auto k : keys) {
    auto const* v = member(o, k);
    if (v && v->is_string() && !util::utf8::is_blank(view(v->get_string()))) return std::string(view(v->get_string()));
  }
  return std::nullopt;
}

std::optional<std::int64_t> whole_number(boost::json::value const& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // A larger value would not fit the signed result, so it counts as no number.
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    // Up to 2^53 a double holds every whole number exactly, and the cast stays within range. 1e3
    // is read as 1000, while 1.5 and 1e300 give none.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9007199254740992.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// The value with every number too large for a double (read as an infinity, which boost::json would write as
// "Infinity", no JSON at all) made null, as the program's own JSON writer does.
void make_finite(boost::json::value& v) {
  if (v.is_double()) {
    if (!std::isfinite(v.get_double())) v = nullptr;
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) make_finite(e);
  } else if (auto* o = v.if_object()) {
    for (auto& kv : *o) make_finite(kv.value());
  }
}

std::string compact_json(boost::json::value const& element) {
  // make_finite() changes values in place, so it works on a copy and the caller's element stays as
  // it was parsed.
  boost::json::value copy = element;
  make_finite(copy);
  return boost::json::serialize(copy);
}

}  // namespace

std::string_view source_text(DiscoverySource source) {
  switch (source) {
    case DiscoverySource::mdns: return "mdns";
    case DiscoverySource::sweep: return "sweep";
    case DiscoverySource::remembered: return "remembered";
    case DiscoverySource::typed: return "typed";
  }
  return "typed";
}

std::optional<std::string> fingerprint(std::span<const std::optional<std::string>> parts) {
  std::string joined;
  // Kept apart from joined.empty(), because an empty text that is present still counts: ("", "B")
  // gives "|B", while (none, "B") gives "B".
  bool any = false;
  for (auto const& p : parts) {
    if (!p) continue;
    if (any) joined += '|';
    joined += *p;
    any = true;
  }
  if (!any) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // The length must be 32 bytes for the result to be the 64 hexadecimal digits reserved below.
  if (EVP_Digest(joined.data(), joined.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    throw std::runtime_error("SHA-256 is not available");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xaf is written "af".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

TarvelInfo TarvelInfo::parse(std::string_view body) {
  TarvelInfo info;
  auto v = parse_json(body);
  auto const* o = v.if_object();
  if (!o) return info;
  if (auto const* caps = member(*o, "capabilities"); caps && caps->is_array()) {
    for (auto const& c : caps->get_array()) {
      // Elements that are not texts are passed over, so a list of numbers leaves capabilities
      // empty and does not by itself make a Tarvel.
      if (c.is_string()) info.capabilities.emplace_back(view(c.get_string()));
    }
  }
  // any_text() keeps empty texts, unlike first_text(). An empty model therefore satisfies
  // is_tarvel() and enters the fingerprint.
  info.model = any_text(*o, "model");
  info.name = any_text(*o, "name");
  info.os = any_text(*o, "os");
  return info;
}

bool TarvelInfo::is_tarvel() const { return !capabilities.empty() || model || name; }

std::optional<std::string> TarvelInfo::fingerprint() const {
  // The order is part of the identity: swapping model and name would give a known Tarvel a
  // different fingerprint, and what is kept under the old one would no longer be found.
  std::array<std::optional<std::string>, 2> parts{model, name};
  return tarvel::fingerprint(parts);
}

bool TarvelApp::is_native() const { return !kind || *kind == "apk"; }

std::optional<std::string> TarvelApp::package_key() const {
  if (is_native()) return package_name ? package_name : package_id;
  // A web game is known by its package id alone; a package_name it may also carry is ignored.
  return package_id;
}

bool TarvelApp::matches_package(std::string_view package) const {
  auto key = package_key();
  // An app without a key matches nothing, not even an empty package name.
  if (!key) return false;
  return text::lower(util::utf8::trim(*key)) == text::lower(util::utf8::trim(package));
}

namespace api {

std::optional<TarvelApp> parse_app(boost::json::value const& element) {
  auto const* o = element.if_object();
  if (!o) return std::nullopt;
  TarvelApp app;
  app.package_name = first_text(*o, {"packageName", "package", "package_name"});
  auto id = first_text(*o, {"id", "appId", "app_id"});
  // Copied rather than moved, because package_name is still needed for the name below and for
  // package_key(). An element with only a packageId has no id and is dropped.
  if (!id) id = app.package_name;
  if (!id) return std::nullopt;
  app.id = std::move(*id);
  if (auto name = first_text(*o, {"name", "label", "title"})) {
    app.name = std::move(*name);
  } else {
    app.name = app.package_name ? *app.package_name : app.id;
  }
  app.package_id = first_text(*o, {"packageId", "package_id"});
  app.kind = first_text(*o, {"kind", "type"});
  app.version_name = first_text(*o, {"versionName", "version", "version_name"});
  // The search goes on past a value that cannot be used: with "versionCode" as a text and
  // "version_code" as 12, the result is 12.
  for (auto k : {"versionCode", "version_code"}) {
    auto const* v = member(*o, k);
    if (!v) continue;
    if (auto n = whole_number(*v)) {
      app.version_code = n;
      break;
    }
  }
  for (auto k : {"running", "isRunning"}) {
    auto const* v = member(*o, k);
    // Only true and false count. A 1 or the text "true" leaves running absent, which is distinct
    // from false.
    if (v && v->is_bool()) {
      app.running = v->get_bool();
      break;
    }
  }
  app.raw = compact_json(element);
  return app;
}

AppList parse_apps(std::string_view body) {
  AppList out;
  auto v = parse_json(body);
  // The body may be the list itself; an object is searched for it below. list points into v, so v
  // has to outlive the loop over the elements.
  boost::json::array const* list = v.if_array();
  if (auto const* o = v.if_object()) {
    for (auto k : {"apps", "data", "items"}) {
      auto const* m = member(*o, k);
      // The first key that holds an array wins, even an empty one: {"apps": null, "data": []}
      // takes data.
      if (m && m->is_array()) {
        list = &m->get_array();
        break;
      }
    }
  }
  // Leaves recognised false, which sets an unreadable body apart from an empty list, where
  // recognised is true and apps is empty.
  if (!list) return out;
  out.recognised = true;
  for (auto const& element : *list) {
    // Elements that parse_app() refuses are left out without spoiling the rest, so apps can be
    // shorter than the list that was sent.
    if (auto app = parse_app(element)) out.apps.push_back(std::move(*app));
  }
  return out;
}

}  // namespace api
}  // namespace corvelle::tarvel
