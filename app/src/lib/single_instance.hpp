#pragma once
// One running instance per user. The first start holds an flock on a file in the instance folder (the kernel
// releases it when the process dies, so a crash never locks the user out) and listens on a Unix socket beside
// it; a later start hands its arguments and working folder over that socket and ends. A start that finds the
// lock held but nobody answering yet (the holder is still starting) retries for a while.
#include <boost/system/result.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <string>
#include <vector>

namespace corvelle::lib {

struct Handover {
  std::vector<std::string> args;  // the second start's arguments, its program path first
  std::string cwd;                // its working folder
};

struct InstanceError {
  std::string text;
};

class SingleInstance {
 public:
  // Either this process now is the one instance, or it handed `handover` to the running one.
  struct HandedOver {};
  using Acquired = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

  // $XDG_RUNTIME_DIR/{app_id} (GLib's fallback when the variable is unset).
  static std::filesystem::path default_folder(std::string const& app_id);

  // Creates the folder (0700) when missing. Fails when the folder or the lock file cannot be made, or when the
  // lock stays held and nobody answers on the socket within `patience`.
  static boost::system::result<Acquired, InstanceError> acquire(std::filesystem::path const& folder,
                                                                  Handover const& handover,
                                                                  std::chrono::milliseconds patience =
                                                                      std::chrono::milliseconds(5000));

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts taking hand-overs on the GTK main loop; `on_second` runs on the main thread once per later start.
  void listen(std::function<void(Handover)> on_second);

  // Closes and removes the socket and drops the lock; a later start then becomes the instance. Idempotent.
  void release();

  std::filesystem::path const& folder() const { return folder_; }

 private:
  SingleInstance(std::filesystem::path folder, int lock_fd, int listen_fd);
  struct Conn;
  static int on_accept(int fd, unsigned condition, void* self);
  static int on_readable(int fd, unsigned condition, void* conn);

  std::filesystem::path folder_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  std::function<void(Handover)> on_second_;
  std::vector<Conn*> conns_;
};

// The wire form of a hand-over: one compact JSON object {"args":[...],"cwd":"..."}; read back strictly.
std::string write_handover(Handover const& h);
std::optional<Handover> read_handover(std::string_view text);

}  // namespace corvelle::lib
