#pragma once
// One running instance per user. The first start holds an flock on a file in the instance folder (the kernel
// releases it when the process dies, so a crash never locks the user out) and listens on a Unix socket beside
// it; a later start hands its arguments and working folder over that socket, once, and ends when the holder
// has acknowledged them. The holder acknowledges a hand-over before it acts on it, so a start that got no
// acknowledgement in time knows its arguments may still be acted on later, but never twice.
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
  enum class Kind {
    unusable,   // the instance folder, its lock or its socket cannot be used at all
    no_answer,  // another process holds the instance and did not acknowledge the hand-over in time
  };
  Kind kind;
  std::string text;
};

// How long a later start waits for the running instance to acknowledge its hand-over (a holder that is still
// starting, busy or stopped).
inline constexpr std::chrono::milliseconds handover_wait{10'000};

class SingleInstance {
 public:
  // Either this process now is the one instance, or it handed `handover` to the running one.
  struct HandedOver {};
  using Acquired = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

  // $XDG_RUNTIME_DIR/{app_id} (GLib's fallback when the variable is unset).
  static std::filesystem::path default_folder(std::string const& app_id);

  // Creates the folder (0700) when missing. While the lock is held by another process, connects to its socket
  // (again only while nobody listens there yet) and sends `handover` over exactly one connection, then waits
  // for the acknowledgement. Fails `unusable` when the folder, the lock file or the socket cannot be used;
  // `no_answer` when `wait` passes without an acknowledgement, or the holder closed the connection without
  // one.
  static boost::system::result<Acquired, InstanceError> acquire(std::filesystem::path const& folder,
                                                                  Handover const& handover,
                                                                  std::chrono::milliseconds wait = handover_wait);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts taking hand-overs on the GTK main loop. Each complete hand-over is acknowledged, then `on_second`
  // runs with it on the main thread: once per connection, whether or not the sender still waits.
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
