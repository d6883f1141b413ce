#pragma once
// The downloaded builds of this process's install jobs. One build often goes to two Tarvels at once, so two
// jobs may need the same file: getting a build's file runs under that build's lock (a second job then
// reuses the verified file instead of downloading it again), and the finished file is deleted only when no
// other live job uses it.
#include "runtime/sync.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace corvelle::core {

class BuildFiles {
 public:
  // Waits for the build's lock. None when `cancel` was set first (the wait is then given up).
  runtime::Task<std::optional<runtime::AsyncMutex::Guard>> lock(std::string build_id, runtime::Signal* cancel);

  // The job uses the build's file from now until release().
  void use(std::string const& build_id, std::string const& job_id);
  // The job no longer uses it. True when no other job does (the caller may then delete the file, holding the
  // build's lock so that no job is reusing it meanwhile).
  bool release(std::string const& build_id, std::string const& job_id);
  // Jobs that use the build's file now.
  std::size_t users(std::string const& build_id) const;

 private:
  std::shared_ptr<runtime::AsyncMutex> mutex_of(std::string const& build_id);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> locks_;
  std::map<std::string, std::set<std::string>> users_;
};

}  // namespace corvelle::core
