#pragma once
// The service's records about jobs, claims, desktops, Tarvels, update and feedback asks, and the realtime
// channel. All are read under the strict rules of json/record.hpp; `TarvelJob` is also written, in the form
// the page receives.
#include "cloud/records_library.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::cloud {

// An install job as the service keeps it. Members the record does not name are kept in `extra` (ordered by
// key, a repeated name keeping its last value) and written back after the named ones, numbers exactly as
// read. Object form only. Absent optional members are written as null.
struct TarvelJob {
  std::string id;
  std::string tarvel_id;
  std::string app_id;
  std::optional<std::string> build_id;
  std::string status;  // a JobStatus text as the service gives it; unknown states read
  std::optional<double> progress;
  std::optional<std::string> tarvel_message;
  json::Value::Object extra;

  // An entry of `extra` when it holds a text / an integer within signed 64 bits; otherwise none.
  std::optional<std::string_view> extra_text(std::string_view key) const;
  std::optional<std::int64_t> extra_integer(std::string_view key) const;

  static constexpr auto json_spec() {
    return json::record<TarvelJob>(
               "TarvelJob", json::required("id", &TarvelJob::id), json::required("tarvelId", &TarvelJob::tarvel_id),
               json::required("appId", &TarvelJob::app_id), json::optional("buildId", &TarvelJob::build_id),
               json::required("status", &TarvelJob::status), json::optional("progress", &TarvelJob::progress),
               json::optional("tarvelMessage", &TarvelJob::tarvel_message), json::extra(&TarvelJob::extra))
        .with_absent_as_null();
  }
};

// One job at a value position of a reply (single-job replies, list elements, the `job` of a claim).
json::Read<TarvelJob> read_job(json::NodeRef at);
// The job's written form: one compact object.
std::string write_job(TarvelJob const& job);

// The game of a claim.
struct ClaimedApp {
  std::string id;
  std::string slug;  // may be empty
  std::string name;
  std::string platform;
  std::string package_name;

  static constexpr auto json_spec() {
    return json::record<ClaimedApp>(
        "ClaimedApp", json::required("id", &ClaimedApp::id), json::defaulted("slug", &ClaimedApp::slug),
        json::defaulted("name", &ClaimedApp::name), json::required("platform", &ClaimedApp::platform),
        json::required("packageName", &ClaimedApp::package_name));
  }
};

struct TarvelJobClaim {
  TarvelJob job;
  std::string tarvel_fingerprint;
  ClaimedApp app;
  LibraryBuild build;
  std::optional<std::string> installed_certificate;

  static constexpr auto json_spec() {
    return json::record<TarvelJobClaim>(
        "TarvelJobClaim", json::required("job", &TarvelJobClaim::job),
        json::required("tarvelFingerprint", &TarvelJobClaim::tarvel_fingerprint),
        json::required("app", &TarvelJobClaim::app), json::required("build", &TarvelJobClaim::build),
        json::optional("installedCertificate", &TarvelJobClaim::installed_certificate));
  }
};

// The wrapper of a list reply (`Items<TarvelJob>`, `Items<UpdateRing>`); one bad element fails the whole list.
template <class T>
struct Items {
  std::vector<T> items;

  static constexpr auto json_spec() { return json::record<Items>("Items", json::required("items", &Items::items)); }
};

// The service's answer to a desktop registration.
struct Desktop {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> platform;
  std::optional<std::string> version;
  std::optional<std::int64_t> bridge;
  bool background = false;
  std::optional<std::int64_t> last_seen_at;
  bool online = false;

  static constexpr auto json_spec() {
    return json::record<Desktop>(
        "Desktop", json::required("id", &Desktop::id), json::optional("name", &Desktop::name),
        json::optional("platform", &Desktop::platform), json::optional("version", &Desktop::version),
        json::optional("bridge", &Desktop::bridge), json::defaulted("background", &Desktop::background),
        json::optional("lastSeenAt", &Desktop::last_seen_at), json::defaulted("online", &Desktop::online));
  }
};

// The service's record of one Tarvel.
struct Tarvel {
  std::string id;
  std::string fingerprint;
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> os;
  bool auto_update = false;
  std::optional<std::int64_t> last_synced_at;
  std::int64_t created_at = 0;
  std::vector<json::Value> reach;  // kept as read, null elements included

  static constexpr auto json_spec() {
    return json::record<Tarvel>(
        "Tarvel", json::required("id", &Tarvel::id), json::required("fingerprint", &Tarvel::fingerprint),
        json::required("name", &Tarvel::name), json::optional("model", &Tarvel::model),
        json::optional("os", &Tarvel::os), json::defaulted("autoUpdate", &Tarvel::auto_update),
        json::optional("lastSyncedAt", &Tarvel::last_synced_at), json::defaulted("createdAt", &Tarvel::created_at),
        json::defaulted("reach", &Tarvel::reach));
  }
};

struct TarvelUpdateDue {
  std::string app_id;
  std::string build_id;
  std::string version_name;
  std::int64_t version_code = 0;
  std::string channel_slug;

  static constexpr auto json_spec() {
    return json::record<TarvelUpdateDue>(
        "TarvelUpdateDue", json::required("appId", &TarvelUpdateDue::app_id),
        json::required("buildId", &TarvelUpdateDue::build_id),
        json::required("versionName", &TarvelUpdateDue::version_name),
        json::required("versionCode", &TarvelUpdateDue::version_code),
        json::required("channelSlug", &TarvelUpdateDue::channel_slug));
  }
};

struct TarvelSyncResponse {
  Tarvel tarvel;
  std::vector<TarvelUpdateDue> due;

  static constexpr auto json_spec() {
    return json::record<TarvelSyncResponse>("TarvelSyncResponse",
                                            json::required("tarvel", &TarvelSyncResponse::tarvel),
                                            json::defaulted("due", &TarvelSyncResponse::due));
  }
};

// The body of a 2xx Tarvel sync reply.
json::Read<TarvelSyncResponse> read_sync_response(std::string_view body);

// What an ask asks for. Read from any JSON value: the texts "update" and "feedback" name their purpose,
// every other value (null included) is `other`.
enum class RingPurpose { update, feedback, other };

// "update", "feedback" or "other"; the first two are also the values of the ask list's `purposes` query.
std::string_view purpose_text(RingPurpose p);

}  // namespace corvelle::cloud

template <>
struct corvelle::json::Codec<corvelle::cloud::RingPurpose> {
  static std::string expected() { return "a purpose"; }
  static Fault read(NodeRef n, cloud::RingPurpose& out);
  static void write(Writer& w, cloud::RingPurpose p) { w.string(cloud::purpose_text(p)); }
};

namespace corvelle::cloud {

// One update or feedback ask.
struct UpdateRing {
  std::string ask;
  RingPurpose purpose = RingPurpose::update;
  std::string app_id;
  std::string package_name;
  std::string code;  // the proof text; its form is checked by the ask poller, not here
  std::vector<std::string> tarvels;
  std::int64_t until = 0;  // Unix ms

  static constexpr auto json_spec() {
    return json::record<UpdateRing>(
        "UpdateRing", json::required("ask", &UpdateRing::ask), json::defaulted("purpose", &UpdateRing::purpose),
        json::required("appId", &UpdateRing::app_id), json::required("packageName", &UpdateRing::package_name),
        json::required("code", &UpdateRing::code), json::required("tarvels", &UpdateRing::tarvels),
        json::required("until", &UpdateRing::until));
  }
};

struct RealtimeConfig {
  std::string key;
  std::string ws_url;

  static constexpr auto json_spec() {
    return json::record<RealtimeConfig>("RealtimeConfig", json::required("key", &RealtimeConfig::key),
                                        json::required("wsUrl", &RealtimeConfig::ws_url));
  }
};

// The realtime part of the library reply.
struct LibraryRealtime {
  std::optional<RealtimeConfig> realtime;

  static constexpr auto json_spec() {
    return json::record<LibraryRealtime>("LibraryRealtime", json::optional("realtime", &LibraryRealtime::realtime));
  }
};

struct RealtimeAuthResponse {
  std::map<std::string, std::string> auth;  // channel name -> signature; a repeated name keeps the last value

  static constexpr auto json_spec() {
    return json::record<RealtimeAuthResponse>("RealtimeAuthResponse",
                                              json::defaulted("auth", &RealtimeAuthResponse::auth));
  }
};

}  // namespace corvelle::cloud
