#include "commands/tarvel_pages.hpp"

namespace corvelle::commands {
namespace {

void optional_string(json::Writer& w, std::optional<std::string> const& v) {
  if (v) w.string(*v);
  else w.null();
}

}  // namespace

void write_tarvel_entry(json::Writer& w, core::TarvelEntry const& e) {
  w.begin_object();
  w.key("tarvelId");
  optional_string(w, e.tarvel_id);
  w.key("fingerprint").string(e.fingerprint);
  w.key("name");
  optional_string(w, e.name);
  w.key("model");
  optional_string(w, e.model);
  w.key("os");
  optional_string(w, e.os);
  w.key("here").begin_object();
  w.key("paired").boolean(e.here.paired);
  w.key("reachable").boolean(e.here.reachable);
  w.key("address");
  optional_string(w, e.here.address);
  w.key("seenAt");
  if (e.here.seen_at) w.integer(*e.here.seen_at);
  else w.null();
  w.end_object();
  w.end_object();
}

std::string tarvel_entry_json(core::TarvelEntry const& entry) {
  json::Writer w;
  write_tarvel_entry(w, entry);
  return w.take();
}

std::string tarvel_list_json(std::vector<core::TarvelEntry> const& entries) {
  json::Writer w;
  w.begin_object().key("items").begin_array();
  for (auto const& e : entries) write_tarvel_entry(w, e);
  w.end_array().end_object();
  return w.take();
}

std::string tarvel_apps_json(core::TarvelApps const& apps) {
  json::Writer w;
  w.begin_object();
  w.key("tarvelId").string(apps.tarvel_id);
  w.key("readAt").integer(apps.read_at);
  w.key("items").begin_array();
  for (auto const& a : apps.items) {
    w.begin_object();
    w.key("appId").string(a.app_id);
    w.key("versionCode");
    if (a.version_code) w.integer(*a.version_code);
    else w.null();
    w.key("versionName");
    optional_string(w, a.version_name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace corvelle::commands
