#pragma once
// The claim reply (FakeService::put_job's second argument) for an install of the tests' game, "A Game" (android,
// com.example.game, version 1.0, code 7), on the Tarvel with fingerprint `fp`. Members of `overrides` replace the
// reply's own; those of an overriding "build" replace the build's members one by one.
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

namespace corvelle::kit {

inline boost::json::object game_claim(std::string const& fp, std::string const& app_id, std::string const& build_id,
                                      std::uint64_t size, std::string const& sha256,
                                      boost::json::object const& overrides = {}) {
  boost::json::object claim{{"tarvelFingerprint", fp},
                            {"app", boost::json::object{{"id", app_id},
                                                        {"slug", "game"},
                                                        {"name", "A Game"},
                                                        {"platform", "android"},
                                                        {"packageName", "com.example.game"}}},
                            {"build", boost::json::object{{"id", build_id},
                                                          {"versionName", "1.0"},
                                                          {"versionCode", 7},
                                                          {"size", static_cast<std::int64_t>(size)},
                                                          {"sha256", sha256}}}};
  for (auto const& kv : overrides) {
    if (kv.key() == "build") {
      for (auto const& b : kv.value().as_object()) claim["build"].as_object()[b.key()] = b.value();
    } else {
      claim[kv.key()] = kv.value();
    }
  }
  return claim;
}

}  // namespace corvelle::kit
