/*
 * Reads and writes job and sync records through their `json_spec` tables, and turns the purpose of
 * an ask to and from text. Members kept in a job's `extra` stay untyped JSON values, so the two
 * lookups check the type on each call. Reading a purpose has no failing case, so an unknown one
 * does not spoil the ask that carries it.
 */
#include "cloud/records_jobs.hpp"

namespace corvelle::cloud {

std::optional<std::string_view> TarvelJob::extra_text(std::string_view key) const {
  auto it = extra.find(key);
  if (it == extra.end()) return std::nullopt;
  if (auto s = it->second.as_string()) return std::string_view(*s);
  return std::nullopt;
}

std::optional<std::int64_t> TarvelJob::extra_integer(std::string_view key) const {
  auto it = extra.find(key);
  if (it == extra.end()) return std::nullopt;
  return it->second.as_int64();
}

json::Read<TarvelJob> read_job(json::NodeRef at) { return json::read<TarvelJob>(at); }

std::string write_job(TarvelJob const& job) { return json::write(job); }

json::Read<TarvelSyncResponse> read_sync_response(std::string_view body) {
  return json::read<TarvelSyncResponse>(body);
}

std::string_view purpose_text(RingPurpose p) {
  switch (p) {
    case RingPurpose::update: return "update";
    case RingPurpose::feedback: return "feedback";
    case RingPurpose::other: return "other";
  }
  return "other";
}

}  // namespace corvelle::cloud

namespace corvelle::json {

Fault Codec<cloud::RingPurpose>::read(NodeRef n, cloud::RingPurpose& out) {
  // Set first, so that an unknown text, a number or null replaces the `update` an UpdateRing
  // starts with.
  out = cloud::RingPurpose::other;
  if (n.kind() == Kind::string) {
    if (n.text() == "update") out = cloud::RingPurpose::update;
    if (n.text() == "feedback") out = cloud::RingPurpose::feedback;
  }
  return {};
}

}  // namespace corvelle::json
