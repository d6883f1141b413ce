/*
 * Holds the agent's decisions as functions over plain values: names, quiet hours, retry delays,
 * heartbeats, which jobs to claim or treat as left over, and what a link shows. The time, the
 * entries and the sets of job ids come in as arguments, so the caller must pass a consistent
 * picture of them. Only desktop_name_from_system reads from the system itself.
 */
#include "agent/policy.hpp"

#include "util/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace corvelle::agent {

namespace {

// Keeps what stands before the first dot, so "desk.lan" gives "desk" and ".lan" gives none. The
// cut to 120 characters comes after trimming, so outer blanks do not use up the length.
std::optional<std::string> name_from(std::string_view raw) {
  auto dot = raw.find('.');
  if (dot != std::string_view::npos) raw = raw.substr(0, dot);
  auto name = util::utf8::cut_chars(util::utf8::trim(raw), 120);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::optional<std::string> desktop_name(std::optional<std::string_view> computername,
                                        std::optional<std::string_view> host_name) {
  if (computername) {
    // A COMPUTERNAME that yields no name falls through to the host name.
    if (auto name = name_from(*computername)) return name;
  }
  if (host_name) return name_from(*host_name);
  return std::nullopt;
}

std::optional<std::string> desktop_name_from_system() {
  std::optional<std::string_view> computername;
  if (char const* v = std::getenv("COMPUTERNAME")) computername = v;
  std::optional<std::string> host;
  char buf[HOST_NAME_MAX + 1] = {};
  // The call is told one byte less than the zeroed buffer holds, so the text ends in a zero even
  // if the name fills all of that length.
  if (::gethostname(buf, sizeof buf - 1) == 0) host = std::string(buf);
  std::optional<std::string_view> host_view;
  if (host) host_view = *host;
  return desktop_name(computername, host_view);
}

// The start belongs to the span and the end does not; equal ends give no quiet hours. From 1320 to
// 420 the span crosses midnight: 1380 passes the first test of the last line, 60 passes the
// second, and 420 passes neither.
bool in_quiet_hours(std::uint32_t start, std::uint32_t end, std::uint32_t now) {
  start %= 1440;
  end %= 1440;
  now %= 1440;
  if (start == end) return false;
  if (start < end) return start <= now && now < end;
  return now >= start || now < end;
}

// Doubles with each failure up to the cap. With a base of 5 s and a cap of 60 s, failures 1, 2 and
// 5 give 5 s, 10 s and 60 s (80 s before the cap). The shift stops at 10, a factor of 1024, so a
// large count cannot shift out of range.
Duration retry_delay(Duration base, Duration cap, std::uint32_t failures) {
  std::uint32_t shift = failures == 0 ? 0 : std::min<std::uint32_t>(failures - 1, 10);
  auto delay = base * (std::int64_t{1} << shift);
  return std::min(delay, cap);
}

std::uint32_t next_failures(std::optional<std::uint32_t> previous) {
  if (!previous) return 1;
  // Stays at the maximum, since wrapping to 0 would bring retry_delay back to its shortest wait.
  return *previous == UINT32_MAX ? UINT32_MAX : *previous + 1;
}

// A heartbeat may be skipped only while the last one is younger than the period and would say the
// same. At exactly one period it is due.
bool heartbeat_skippable(std::optional<Registration> const& last, TimePoint now, Duration period, bool background,
                         std::optional<core::UpdateFailure> const& update_failure) {
  if (!last) return false;
  if (now - last->at >= period) return false;
  if (last->background != background) return false;
  if (last->update_failure.has_value() != update_failure.has_value()) return false;
  // Both sides hold a value here, because the test above has ruled out that only one does.
  if (update_failure && (last->update_failure->reason != update_failure->reason ||
                         last->update_failure->version != update_failure->version))
    return false;
  return true;
}

std::map<std::string, ClaimTarget> claim_targets(std::vector<core::TarvelEntry> const& entries) {
  std::map<std::string, ClaimTarget> out;
  for (auto const& e : entries) {
    if (!e.here.paired || !e.tarvel_id) continue;
    // Keyed by the service's id, which is what jobs name. Of two paired entries with one id, the
    // later replaces the earlier.
    out[*e.tarvel_id] = ClaimTarget{e.fingerprint, e.name};
  }
  return out;
}

std::vector<cloud::TarvelJob> jobs_to_claim(std::vector<cloud::TarvelJob> const& jobs,
                                            std::map<std::string, ClaimTarget> const& targets,
                                            std::set<std::string> const& never_claim,
                                            std::set<std::string> const& running_jobs) {
  std::vector<cloud::TarvelJob> out;
  for (auto const& job : jobs) {
    if (job.status != "queued" || !targets.contains(job.tarvel_id)) continue;
    if (never_claim.contains(job.id) || running_jobs.contains(job.id)) continue;
    out.push_back(job);
  }
  // std::string's ordering compares bytes as unsigned chars, shorter first on a common prefix.
  std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.id < b.id; });
  return out;
}

// Finds a job that the service shows as in progress under this desktop though nothing here is
// running it. Finished and queued jobs do not count.
bool left_over(cloud::TarvelJob const& job, std::string_view desktop_id, std::set<std::string> const& running_jobs) {
  auto by = job.extra_text("claimedBy");
  if (!by || *by != desktop_id) return false;
  if (job.status != "claimed" && job.status != "downloading" && job.status != "installing") return false;
  return !running_jobs.contains(job.id);
}

bool tarvel_has_build(cloud::TarvelJob const& job, std::vector<core::SyncedApp> const& items) {
  auto code = job.extra_integer("versionCode");
  auto kind = job.extra_text("kind");
  bool was_moving = job.status == "downloading" || job.status == "installing";
  for (auto const& item : items) {
    if (item.app_id != job.app_id) continue;
    // A known version code must equal the job's: 41 on the Tarvel does not satisfy a job for 42.
    // Without a code, presence alone counts only for a first install that had got past "claimed",
    // since for other kinds it says nothing about which version is there.
    if (item.version_code) {
      if (code && *code == *item.version_code) return true;
    } else if (kind && *kind == "install" && was_moving) {
      return true;
    }
  }
  return false;
}

bool is_ulid(std::string_view text) {
  if (text.size() != 26) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    if (c >= '0' && c <= '9') return true;
    return c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
  });
}

LinkOutcome link_outcome_for_job(cloud::TarvelJob const& job) {
  LinkOutcome out;
  out.log_line = "job " + job.id + " is " + job.status;
  // The id goes into the path only when it has the ULID form, so no slash or other special
  // character can enter the page address.
  if (is_ulid(job.app_id)) out.page = "/library/game/" + job.app_id;
  return out;
}

LinkOutcome link_outcome_for_error(std::string_view link_job_id, core::CoreError const& error) {
  LinkOutcome out;
  out.log_line = "job " + std::string(link_job_id) + " was not started: " + core::display_error(error);
  if (error.code == core::codes::not_paired.text()) out.page = "/library/tarvels";
  return out;
}

}  // namespace corvelle::agent
