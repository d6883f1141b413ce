#pragma once
// Push registration: this device's push target registered with the account service for the signed-in
// account. This platform has no push service and never asks for notification permission, so nothing stores a
// device and the page's two commands answer "unsupported" (no "push" capability); the logic stands for
// platforms that supply both.
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvelle::lib {
class App;
}

namespace corvelle::push {

enum class PushPermission { granted, denied, not_determined, provisional };
enum class PushProvider { apns, fcm };
enum class PushPlatform { ios, android };
enum class PushEnvironment { sandbox, production };

std::string_view permission_text(PushPermission p);

struct PushDevice {
  std::string token;
  std::string appId;
  PushProvider provider = PushProvider::apns;
  PushPlatform platform = PushPlatform::ios;
  std::optional<PushEnvironment> environment;

  friend bool operator==(PushDevice const&, PushDevice const&) = default;
};

// The managed state: the device and whether its last registration succeeded, under one mutex, and the finish
// signal raised when a registration attempt ends.
class Push {
 public:
  std::optional<PushDevice> device() const;
  bool registered() const;
  void set_device(std::optional<PushDevice> device);  // a new device is not registered yet

  // Marks `sent` registered (or not) when it is still the stored device; a device replaced or removed
  // meanwhile keeps its flag.
  void finish_registration(PushDevice const& sent, bool ok);

  // Wakes the tasks waiting at this moment only: each raise swaps in a fresh signal under the lock.
  void raise_finished();
  // The signal the next raise sets; take it before starting to wait.
  std::shared_ptr<runtime::Signal> finished_signal() const;

 private:
  mutable std::mutex mutex_;
  std::optional<PushDevice> device_;
  bool registered_ = false;
  std::shared_ptr<runtime::Signal> finished_ = std::make_shared<runtime::Signal>();
};

// {"permission","registered"}, compact.
std::string write_push_state(PushPermission permission, bool registered);
// {"provider","token","environment","appId","platform"}, compact; environment null when absent.
std::string write_registration(PushDevice const& device);

// Whether this platform has a push service: it decides whether sign-in registers this device and sign-out
// removes it. Not on this desktop platform.
inline constexpr bool platform_offers_push = false;

// On this platform: not_determined, and nothing is asked.
PushPermission current_permission();
PushPermission ask_permission();

// Where the commands read the permission; tests give their own.
struct PermissionSource {
  std::function<PushPermission()> current = current_permission;
  std::function<PushPermission()> ask = ask_permission;
};

// Whether an account is signed in; a failure to read counts as signed out.
runtime::Task<bool> account_signed_in(lib::App& app);

// One registration of the stored device for the signed-in account; never fails, always raises the signal.
runtime::Task<void> register_device(lib::App& app);

// The push step before sign-out: asks the service to stop sending this device the account's notifications
// (DELETE v1/me/push-devices {"provider","token"}) within `limit`, and logs how that went. Nothing without a
// stored device. Sign-out goes on in every case.
runtime::Task<void> unregister_before_sign_out(lib::App& app,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10));

// The commands after their capability check (which fails in this build).
runtime::Task<std::string> push_state(lib::App& app, PermissionSource const& source);
runtime::Task<std::string> push_enable(lib::App& app, PermissionSource const& source,
                                       std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace corvelle::push
