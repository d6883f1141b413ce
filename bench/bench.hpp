#pragma once
// What the benchmarks share: timing, medians, the process's memory figures and the machine's SHA support.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A field of a process's /proc status in KiB ("VmRSS:", "VmHWM:"); -1 when it is missing.
inline long status_kib(const std::string& status_file, const char* field) {
  std::ifstream in(status_file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
  return -1;
}
inline long status_kib(const char* field) { return status_kib("/proc/self/status", field); }
inline long status_kib(pid_t pid, const char* field) {
  return status_kib("/proc/" + std::to_string(pid) + "/status", field);
}

// The figures are of loopback traffic: the service clients follow the desktop's proxy rule, which must not send
// them through a proxy the caller's environment names (curl, the baseline, would follow it too).
inline void connect_directly() {
  for (auto const* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    ::unsetenv(name);
}

// Resets the peak RSS (VmHWM) to the current RSS, so that a later status_kib("VmHWM:") gives the peak since.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// What a shell command writes to its stdout.
inline std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// Whether the CPU has the SHA extensions (SHA-256 figures differ several times with and without them).
inline bool has_sha_instructions() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("flags", 0) == 0) return line.find(" sha_ni") != std::string::npos;
  return false;
}

// The sockets this process has open now (counted in /proc/self/fd).
inline std::size_t open_sockets() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  char target[64];
  while (auto* e = ::readdir(d)) {
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(path.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)).starts_with("socket:")) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace corvelle::bench
