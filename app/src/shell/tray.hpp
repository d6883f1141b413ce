#pragma once
// The notification-area icon (a StatusNotifierItem through libayatana-appindicator): "Open Corvelle" and
// "Quit Corvelle"; visible (status Active) only while the background setting is on. A desktop without a
// notification area is no failure: the icon simply shows nowhere.
#include <filesystem>
#include <memory>
#include <string>

typedef struct _AppIndicator AppIndicator;

namespace corvelle::lib {

class App;

class Tray {
 public:
  // Null when the menu or the icon cannot be made. `icon_folder` receives the icon's picture when the icon
  // theme lacks its name.
  static std::unique_ptr<Tray> create(App& app, std::filesystem::path const& icon_folder);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_visible(bool visible);
  bool visible() const { return visible_; }

  // Once the desktop's notification area (its StatusNotifierWatcher) is there, the icon must have registered
  // with it within this time; an icon that has not is made again, a few times at most.
  static constexpr unsigned settle_seconds = 2;
  static constexpr int max_remakes = 3;

 private:
  friend struct TrayEvents;
  explicit Tray(App& app) : app_(app) {}
  bool make_indicator();
  void drop_indicator();

  App& app_;
  std::string icon_name_;    // a name of the icon theme, or of the picture in icon_folder_, or none
  std::string icon_folder_;  // set only when the picture was written there
  AppIndicator* indicator_ = nullptr;
  void* menu_ = nullptr;
  bool visible_ = false;
  bool registered_ = false;  // the watcher took the present icon
  unsigned watch_ = 0;       // our own watch of the desktop's StatusNotifierWatcher
  unsigned check_ = 0;       // the check pending after it appeared
  int remakes_ = 0;
};

}  // namespace corvelle::lib
