#pragma once
// The account's game library as the service gives it (`v1/me/library`, optionally for one Tarvel). Read-only
// data: read from a reply, never written. The reply's `realtime` member is read separately
// (`LibraryRealtime`, records_jobs.hpp).
#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::cloud {

// One build of a game; also the `build` of a claim.
struct LibraryBuild {
  std::string id;
  std::string version_name;
  std::int64_t version_code = 0;
  std::int64_t size = 0;  // bytes of the package
  std::string sha256;     // hexadecimal
  std::optional<std::string> signing_cert_sha256;
  std::optional<std::string> piece_model;

  static constexpr auto json_spec() {
    return json::record<LibraryBuild>(
        "LibraryBuild", json::required("id", &LibraryBuild::id),
        json::required("versionName", &LibraryBuild::version_name),
        json::required("versionCode", &LibraryBuild::version_code), json::required("size", &LibraryBuild::size),
        json::required("sha256", &LibraryBuild::sha256),
        json::optional("signingCertSha256", &LibraryBuild::signing_cert_sha256),
        json::optional("pieceModel", &LibraryBuild::piece_model));
  }
};

struct LibraryChannel {
  std::string slug;
  std::string name;
  bool is_default = false;
  std::optional<LibraryBuild> latest_build;
  std::optional<std::vector<LibraryBuild>> model_builds;  // absent and empty are told apart

  static constexpr auto json_spec() {
    return json::record<LibraryChannel>(
        "LibraryChannel", json::required("slug", &LibraryChannel::slug),
        json::defaulted("name", &LibraryChannel::name), json::defaulted("isDefault", &LibraryChannel::is_default),
        json::optional("latestBuild", &LibraryChannel::latest_build),
        json::optional("modelBuilds", &LibraryChannel::model_builds));
  }
};

struct TarvelGameStatus {
  std::string status;  // "installed", "update_available", ...

  static constexpr auto json_spec() {
    return json::record<TarvelGameStatus>("TarvelGameStatus", json::required("status", &TarvelGameStatus::status));
  }
};

// A game's state on the Tarvel named in the library request.
struct TarvelGame {
  std::optional<std::string> channel_slug;
  TarvelGameStatus status;
  std::optional<std::string> head_build_id;

  static constexpr auto json_spec() {
    return json::record<TarvelGame>("TarvelGame", json::optional("channelSlug", &TarvelGame::channel_slug),
                                    json::required("status", &TarvelGame::status),
                                    json::optional("headBuildId", &TarvelGame::head_build_id));
  }
};

struct LibraryApp {
  std::string id;
  std::string slug;
  std::string name;
  std::string platform;  // "web" for a packaged web app
  std::string package_name;
  std::vector<LibraryChannel> channels;
  std::optional<TarvelGame> tarvel;

  static constexpr auto json_spec() {
    return json::record<LibraryApp>(
        "LibraryApp", json::required("id", &LibraryApp::id), json::defaulted("slug", &LibraryApp::slug),
        json::defaulted("name", &LibraryApp::name), json::required("platform", &LibraryApp::platform),
        json::required("packageName", &LibraryApp::package_name),
        json::defaulted("channels", &LibraryApp::channels), json::optional("tarvel", &LibraryApp::tarvel));
  }
};

struct LibraryTeam {
  std::vector<LibraryApp> apps;

  static constexpr auto json_spec() {
    return json::record<LibraryTeam>("LibraryTeam", json::defaulted("apps", &LibraryTeam::apps));
  }
};

struct Library {
  std::vector<LibraryTeam> teams;

  static constexpr auto json_spec() {
    return json::record<Library>("Library", json::defaulted("teams", &Library::teams));
  }
};

// The body of a 2xx library reply.
json::Read<Library> read_library(std::string_view body);

}  // namespace corvelle::cloud
