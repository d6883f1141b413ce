#include "tarvel/api.hpp"

#include "core/core.hpp"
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

std::string_view view(boost::json::string const& s) { return {s.data(), s.size()}; }

boost::json::value parse_json(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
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
  for (auto k : keys) {
    auto const* v = member(o, k);
    if (v && v->is_string() && !util::utf8::is_blank(view(v->get_string()))) return std::string(view(v->get_string()));
  }
  return std::nullopt;
}

std::optional<std::int64_t> whole_number(boost::json::value const& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9007199254740992.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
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
  if (EVP_Digest(joined.data(), joined.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    throw std::runtime_error("SHA-256 is not available");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned i = 0; i < len; ++i) {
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
      if (c.is_string()) info.capabilities.emplace_back(view(c.get_string()));
    }
  }
  info.model = any_text(*o, "model");
  info.name = any_text(*o, "name");
  info.os = any_text(*o, "os");
  return info;
}

bool TarvelInfo::is_tarvel() const { return !capabilities.empty() || model || name; }

std::optional<std::string> TarvelInfo::fingerprint() const {
  std::array<std::optional<std::string>, 2> parts{model, name};
  return tarvel::fingerprint(parts);
}

known::ProbeFacts TarvelProbe::facts() const { return known::ProbeFacts{client.address, info.name, info.model, info.os}; }

void throw_exception_from_error(ProbeError const& e, boost::source_location const&) {
  throw std::runtime_error(e.error ? e.error->display() : std::string("not a Tarvel"));
}

bool TarvelApp::is_native() const { return !kind || *kind == "apk"; }

std::optional<std::string> TarvelApp::package_key() const {
  if (is_native()) return package_name ? package_name : package_id;
  return package_id;
}

bool TarvelApp::matches_package(std::string_view package) const {
  auto key = package_key();
  if (!key) return false;
  return text::lower(util::utf8::trim(*key)) == text::lower(util::utf8::trim(package));
}

namespace api {

runtime::Task<boost::system::result<TarvelProbe, ProbeError>> probe(TarvelAddress address,
                                                                    std::chrono::milliseconds probe_timeout,
                                                                    net::HttpClient client, DiscoverySource source) {
  core::Timings standard;
  TarvelClient tc(std::move(address), probe_timeout, standard.request_timeout, standard.pair_timeout,
                  standard.install_timeout, std::move(client));
  auto reply = co_await tc.send(tc.request("GET", "tarvel/info"), probe_timeout, small_reply_cap);
  if (!reply) {
    ProbeError e;
    if (!reply.error().oversized) e.error = reply.error();
    co_return e;
  }
  auto info = TarvelInfo::parse(reply->body);
  if (!info.is_tarvel()) {
    ProbeError not_a_tarvel;
    co_return not_a_tarvel;
  }
  TarvelProbe p{std::move(info), std::move(tc), source};
  co_return p;
}

core::CoreError probe_error(ProbeError e, TarvelAddress const& address) {
  std::string at = address.display();
  if (!e.error || e.error->kind == TarvelError::Kind::Refused) {
    std::string message = "Something answered at " + at + ", and it was not a Tarvel.";
    if (!e.error) return core::CoreError::make(core::codes::not_a_tarvel, std::move(message));
    return core::CoreError::from_tarvel(core::codes::not_a_tarvel, std::move(message), std::move(e.error->message),
                                        e.error->status);
  }
  return core::CoreError::make(core::codes::tarvel_unreachable, "Nothing answered at " + at + ".");
}

std::optional<TarvelApp> parse_app(boost::json::value const& element) {
  auto const* o = element.if_object();
  if (!o) return std::nullopt;
  TarvelApp app;
  app.package_name = first_text(*o, {"packageName", "package", "package_name"});
  auto id = first_text(*o, {"id", "appId", "app_id"});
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
    if (v && v->is_bool()) {
      app.running = v->get_bool();
      break;
    }
  }
  app.raw = boost::json::serialize(element);
  return app;
}

AppList parse_apps(std::string_view body) {
  AppList out;
  auto v = parse_json(body);
  boost::json::array const* list = v.if_array();
  if (auto const* o = v.if_object()) {
    for (auto k : {"apps", "data", "items"}) {
      auto const* m = member(*o, k);
      if (m && m->is_array()) {
        list = &m->get_array();
        break;
      }
    }
  }
  if (!list) return out;
  out.recognised = true;
  for (auto const& element : *list) {
    if (auto app = parse_app(element)) out.apps.push_back(std::move(*app));
  }
  return out;
}

runtime::Task<TarvelResult<AppList>> list_apps(TarvelClient client, std::string token) {
  auto request = client.request("GET", "v1/apps");
  bearer(request, token);
  auto reply = co_await client.send(std::move(request), client.request_timeout, large_reply_cap);
  if (!reply) co_return reply.error();
  auto list = parse_apps(reply->body);
  list.status = reply->status;
  co_return list;
}

runtime::Task<TarvelResult<Reply>> app_action(TarvelClient client, std::string token, std::string method,
                                              std::string app_id, std::optional<std::string> action) {
  std::optional<std::string_view> act;
  if (action) act = *action;
  auto path = encode_path_segment(app_id, act);
  if (!path) co_return TarvelError::invalid(std::string(app_id_missing));
  bool post = method == "POST";
  auto request = client.request(std::move(method), *path);
  bearer(request, token);
  if (post) request.body = std::string();  // an empty body goes out with Content-Length: 0
  co_return co_await client.send(std::move(request), client.request_timeout, small_reply_cap);
}

runtime::Task<TarvelResult<Reply>> launch(TarvelClient client, std::string token, std::string app_id) {
  std::optional<std::string> action("launch");
  co_return co_await app_action(std::move(client), std::move(token), "POST", std::move(app_id), std::move(action));
}

runtime::Task<TarvelResult<Reply>> stop(TarvelClient client, std::string token, std::string app_id) {
  std::optional<std::string> action("stop");
  co_return co_await app_action(std::move(client), std::move(token), "POST", std::move(app_id), std::move(action));
}

runtime::Task<TarvelResult<Reply>> remove_app(TarvelClient client, std::string token, std::string app_id) {
  std::optional<std::string> none;
  co_return co_await app_action(std::move(client), std::move(token), "DELETE", std::move(app_id), std::move(none));
}

runtime::Task<tokens::TokenCheck> check_token(TarvelClient client, std::string token) {
  auto r = co_await list_apps(std::move(client), std::move(token));
  if (r) co_return tokens::TokenCheck::Accepted;
  if (r.error().kind == TarvelError::Kind::Refused && r.error().status == 401) co_return tokens::TokenCheck::Rejected;
  co_return tokens::TokenCheck::Unsure;
}

}  // namespace api
}  // namespace corvelle::tarvel

namespace corvelle::core {

runtime::Task<boost::system::result<std::optional<std::string>, CoreError>> usable_tarvel_token(
    Core const& core, store::SecretStoreHandle store, std::string fingerprint, tarvel::TarvelClient client) {
  tarvel::tokens::LegacyDirs dirs{core.legacy_roaming_dir, core.legacy_config_dir};
  std::string address = client.address.display();
  tarvel::tokens::TokenChecker check = [client](std::string token) -> runtime::Task<tarvel::tokens::TokenCheck> {
    return tarvel::api::check_token(client, std::move(token));
  };
  co_return co_await tarvel::tokens::usable_token(std::move(store), std::move(dirs), std::move(fingerprint),
                                                  std::move(address), std::move(check));
}

runtime::Task<boost::system::result<std::optional<std::string>, CoreError>> usable_tarvel_token(
    Core const& core, std::string fingerprint, tarvel::TarvelClient client) {
  store::SecretStoreHandle secrets = core.secrets;
  co_return co_await usable_tarvel_token(core, std::move(secrets), std::move(fingerprint), std::move(client));
}

}  // namespace corvelle::core
